#include "ui/PushTarget.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace {

constexpr int HTTPS_PORT = 443;
// Shorter texts are not masked: "/" or "ok" would mask half of every answer.
constexpr std::size_t SHORTEST_SECRET = 4;

QString firstSegment(const QString& path)
{
    const QStringList segments = path.split(u'/', Qt::SkipEmptyParts);
    return segments.isEmpty() ? QString() : segments.front();
}

PushTarget::Reading problem(const QString& text)
{
    return {std::nullopt, text};
}

const char* serverName(PushTarget::Server server)
{
    switch (server) {
    case PushTarget::Server::Bark:
        return "bark";
    case PushTarget::Server::Ntfy:
        return "ntfy";
    case PushTarget::Server::Known:
        break;
    }
    return "known";
}

} // namespace

PushTarget::Reading PushTarget::read(const QString& address, Server server, const QString& chatId,
                                     const QString& secret)
{
    const QString trimmed = address.trimmed();
    if (trimmed.isEmpty())
        return problem(QStringLiteral("请填写推送地址"));
    // An address copied without its scheme is still sent over HTTPS only.
    // Tolerant: the Bark app's sample link ends in Chinese words, which are encoded here.
    const QUrl url(trimmed.contains(QStringLiteral("://")) ? trimmed : QStringLiteral("https://") + trimmed);
    if (!url.isValid() || url.host().isEmpty())
        return problem(QStringLiteral("推送地址的格式不正确，请粘贴推送服务给出的完整地址"));
    if (url.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) != 0)
        return problem(QStringLiteral("推送地址必须以 https:// 开头：推送内容只经加密连接发送"));

    PushTarget target;
    target.server_ = server;
    target.address_ = trimmed;
    target.chatId_ = chatId.trimmed();
    target.secret_ = secret.trimmed();
    target.host_ = url.host(QUrl::FullyEncoded).toLower().toStdString();
    if (const int port = url.port(HTTPS_PORT); port != HTTPS_PORT)
        target.host_ += ":" + std::to_string(port);
    return readKnown(std::move(target), url.path(QUrl::FullyEncoded), url.query(QUrl::FullyEncoded));
}

PushTarget::Reading PushTarget::readKnown(PushTarget target, const QString& path, const QString& query)
{
    const QString host = QString::fromStdString(target.host_);
    const QUrlQuery fields(query);
    QString key;
    if (target.server_ == Server::Bark || host == QStringLiteral("api.day.app")) {
        target.service_ = Service::Bark;
        key = firstSegment(path);
        if (key.isEmpty())
            return problem(QStringLiteral("Bark 地址缺少设备 Key：请粘贴 Bark App 中显示的地址"));
    } else if (target.server_ == Server::Ntfy || host == QStringLiteral("ntfy.sh")) {
        target.service_ = Service::Ntfy;
        key = firstSegment(path);
        if (key.isEmpty())
            return problem(QStringLiteral("ntfy 地址缺少主题（topic），例如 https://ntfy.sh/你的主题"));
    } else if (host == QStringLiteral("sctapi.ftqq.com")) {
        target.service_ = Service::ServerChan;
        key = firstSegment(path);
        if (key.endsWith(QStringLiteral(".send")))
            key.chop(5);
        if (key.isEmpty())
            return problem(
                QStringLiteral("Server酱地址缺少 SendKey，例如 https://sctapi.ftqq.com/SendKey.send"));
    } else if (host == QStringLiteral("www.pushplus.plus") || host == QStringLiteral("pushplus.plus")) {
        target.service_ = Service::PushPlus;
        key = fields.queryItemValue(QStringLiteral("token"), QUrl::FullyEncoded);
        const QStringList segments = path.split(u'/', Qt::SkipEmptyParts);
        if (key.isEmpty() && segments.size() == 2 && segments.front() == QStringLiteral("send"))
            key = segments.back();
        if (key.isEmpty())
            return problem(QStringLiteral(
                "PushPlus 地址缺少 token，例如 https://www.pushplus.plus/send?token=你的token"));
    } else if (host == QStringLiteral("oapi.dingtalk.com")) {
        target.service_ = Service::DingTalk;
        key = fields.queryItemValue(QStringLiteral("access_token"), QUrl::FullyEncoded);
        if (path != QStringLiteral("/robot/send") || key.isEmpty())
            return problem(
                QStringLiteral("钉钉机器人地址应为 https://oapi.dingtalk.com/robot/send?access_token=…"));
    } else if (host == QStringLiteral("qyapi.weixin.qq.com")) {
        target.service_ = Service::WeCom;
        key = fields.queryItemValue(QStringLiteral("key"), QUrl::FullyEncoded);
        if (path != QStringLiteral("/cgi-bin/webhook/send") || key.isEmpty())
            return problem(QStringLiteral(
                "企业微信机器人地址应为 https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=…"));
    } else if (host == QStringLiteral("open.feishu.cn")) {
        target.service_ = Service::Feishu;
        const QString prefix = QStringLiteral("/open-apis/bot/v2/hook/");
        if (path.startsWith(prefix))
            key = path.mid(prefix.size());
        if (key.isEmpty() || key.contains(u'/'))
            return problem(
                QStringLiteral("飞书机器人地址应为 https://open.feishu.cn/open-apis/bot/v2/hook/…"));
    } else if (host == QStringLiteral("api.telegram.org")) {
        target.service_ = Service::Telegram;
        key = firstSegment(path);
        if (!key.startsWith(QStringLiteral("bot")) || key.size() == 3)
            return problem(QStringLiteral("Telegram 地址应为 https://api.telegram.org/bot机器人令牌"));
        key = key.mid(3);
        if (target.chatId_.isEmpty())
            return problem(QStringLiteral("Telegram 推送还需要填写 chat id（接收消息的聊天）"));
    } else {
        target.service_ = Service::Webhook;
        key = path.isEmpty() ? QStringLiteral("/") : path;
        if (!query.isEmpty())
            key += u'?' + query;
    }
    target.key_ = key.toStdString();
    return {std::move(target), {}};
}

QString PushTarget::stored() const
{
    QJsonObject object;
    object.insert(QStringLiteral("address"), address_);
    object.insert(QStringLiteral("server"), QString::fromLatin1(serverName(server_)));
    if (!chatId_.isEmpty())
        object.insert(QStringLiteral("chatId"), chatId_);
    if (!secret_.isEmpty())
        object.insert(QStringLiteral("secret"), secret_);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<PushTarget> PushTarget::fromStored(const QString& text)
{
    const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString server = object.value(QStringLiteral("server")).toString();
    const Server kind = server == QLatin1String(serverName(Server::Bark))   ? Server::Bark
                        : server == QLatin1String(serverName(Server::Ntfy)) ? Server::Ntfy
                                                                            : Server::Known;
    return read(object.value(QStringLiteral("address")).toString(), kind,
                object.value(QStringLiteral("chatId")).toString(),
                object.value(QStringLiteral("secret")).toString())
        .target;
}

QString PushTarget::serviceName() const
{
    switch (service_) {
    case Service::Bark:
        return QStringLiteral("Bark");
    case Service::ServerChan:
        return QStringLiteral("Server酱");
    case Service::PushPlus:
        return QStringLiteral("PushPlus");
    case Service::DingTalk:
        return QStringLiteral("钉钉机器人");
    case Service::WeCom:
        return QStringLiteral("企业微信机器人");
    case Service::Feishu:
        return QStringLiteral("飞书机器人");
    case Service::Ntfy:
        return QStringLiteral("ntfy");
    case Service::Telegram:
        return QStringLiteral("Telegram");
    case Service::Webhook:
        break;
    }
    return QStringLiteral("Webhook");
}

// A server of the user's own, or a webhook, is named by its host alone: the
// host is part of what they keep to themselves.
std::vector<std::string> PushTarget::secrets() const
{
    std::vector<std::string> all{address_.toStdString(), key_, chatId_.toStdString(), secret_.toStdString()};
    const bool ownServer = service_ == Service::Webhook || server_ != Server::Known;
    if (ownServer)
        all.push_back(host_);
    if (const auto query = key_.find('?'); service_ == Service::Webhook && query != std::string::npos)
        all.push_back(key_.substr(0, query));
    std::erase_if(all, [](const std::string& secret) { return secret.size() < SHORTEST_SECRET; });
    // The longest first, so that a key inside the address leaves no part of it behind.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return all;
}

QString PushTarget::withoutSecrets(const QString& text) const
{
    QString masked = text;
    for (const std::string& secret : secrets())
        masked.replace(QString::fromStdString(secret), QStringLiteral("***"));
    return masked;
}
