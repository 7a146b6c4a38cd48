#include "support/FakePushService.h"

const std::vector<std::string>& FakePushService::hosts()
{
    static const std::vector<std::string> names{
        "api.day.app",         "sctapi.ftqq.com", "www.pushplus.plus", "oapi.dingtalk.com",
        "qyapi.weixin.qq.com", "open.feishu.cn",  "ntfy.sh",           "api.telegram.org",
        BARK_SERVER,           NTFY_SERVER,       WEBHOOK_HOST,
    };
    return names;
}

FakePushService::FakePushService() : server_(0, hosts()) {}

void FakePushService::serve(const std::string& host, const std::string& path, const ShopResponse& reply)
{
    server_.route("POST", host, path, [this, reply](const ShopRequest&) { return answer(reply); });
}

void FakePushService::failNext(int count, const ShopResponse& reply)
{
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count; ++i)
        failures_.push_back(reply);
}

void FakePushService::stall()
{
    std::lock_guard lock(mutex_);
    stalled_ = true;
}

ShopResponse FakePushService::answer(const ShopResponse& reply)
{
    std::lock_guard lock(mutex_);
    if (stalled_) {
        ShopResponse silent;
        silent.stall = true;
        return silent;
    }
    if (!failures_.empty()) {
        ShopResponse failure = failures_.front();
        failures_.pop_front();
        return failure;
    }
    return reply;
}
