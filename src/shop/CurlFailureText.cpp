#include "shop/CurlFailureText.h"

#include "net/TransferError.h"

#include <curl/curl.h>

#include <array>
#include <utility>

namespace {

// The failures a desktop on a home or office network meets; libcurl words
// them as it is built, so the texts are matched as libcurl gives them.
const std::array<std::pair<CURLcode, const char*>, 16> WORDING = {{
    {CURLE_COULDNT_RESOLVE_HOST, "找不到服务器，请检查网络连接"},
    {CURLE_COULDNT_RESOLVE_PROXY, "找不到代理服务器，请检查代理设置"},
    {CURLE_COULDNT_CONNECT, "无法连接服务器，请检查网络连接"},
    {CURLE_OPERATION_TIMEDOUT, "网络超时，服务器没有及时回应"},
    {CURLE_SSL_CONNECT_ERROR, "无法建立安全连接"},
    {CURLE_PEER_FAILED_VERIFICATION, "服务器的证书未通过验证"},
    {CURLE_SSL_CACERT_BADFILE, "无法读取系统的受信任证书"},
    {CURLE_GOT_NOTHING, "服务器没有回复"},
    {CURLE_SEND_ERROR, "发送数据失败，连接已断开"},
    {CURLE_RECV_ERROR, "接收数据失败，连接已断开"},
    {CURLE_PARTIAL_FILE, "回复不完整，连接已断开"},
    {CURLE_HTTP2, "回复不完整，连接已断开"},
    {CURLE_HTTP2_STREAM, "回复不完整，连接已断开"},
    {CURLE_TOO_MANY_REDIRECTS, "重定向次数过多"},
    {CURLE_UNSUPPORTED_PROTOCOL, "服务器要求使用不安全的协议"},
    {CURLE_URL_MALFORMAT, "网址格式不正确"},
}};

} // namespace

std::string CurlFailureText::inChinese(const std::string& reason)
{
    for (const auto& [code, chinese] : WORDING)
        if (reason == curl_easy_strerror(code))
            return std::string(chinese) + "（" + reason + "）";
    return reason;
}

std::string CurlFailureText::inChinese(const TransferError& error)
{
    switch (error.cause()) {
    case TransferError::Cause::ReplyTooLarge:
        return "回复超过 16 MiB";
    case TransferError::Cause::Aborted:
    case TransferError::Cause::ClientStopped:
        return "网络请求已中止";
    case TransferError::Cause::NoHandle:
        return "无法创建网络请求";
    case TransferError::Cause::Curl:
        break;
    }
    return inChinese(std::string(error.what()));
}
