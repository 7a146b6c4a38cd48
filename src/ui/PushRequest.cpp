#include "ui/PushRequest.h"

#include <QMessageAuthenticationCode>
#include <QUrl>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;
const char* const JSON_TYPE = "application/json; charset=utf-8";
const char* const FORM_TYPE = "application/x-www-form-urlencoded; charset=utf-8";
constexpr long OK_FIRST = 200;
constexpr long OK_LAST = 299;

std::string utf8(const QString& text)
{
    return text.toStdString();
}

// A key read from the address's query or path stays percent-encoded there;
// a field carries the text itself.
std::string decoded(const std::string& key)
{
    return QUrl::fromPercentEncoding(QByteArray::fromStdString(key)).toStdString();
}

// The services that show one text: the title on its own line above the body.
std::string oneText(const PushMessage& message)
{
    return utf8(message.title + u'\n' + message.body);
}

HttpRequest post(const PushTarget& target, std::string path, const char* type, std::string body)
{
    HttpRequest request;
    request.method = "POST";
    request.host = target.host();
    request.path = std::move(path);
    request.headers = {{"Content-Type", type}};
    request.body = std::move(body);
    // A push service that sends the request elsewhere is not followed: the
    // body would go on to an address the user never gave.
    request.followRedirects = false;
    request.purpose = "手机推送";
    return request;
}

HttpRequest postJson(const PushTarget& target, std::string path, const Json& body)
{
    return post(target, std::move(path), JSON_TYPE, body.dump());
}

std::string base64Hmac(const QByteArray& message, const QByteArray& key)
{
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256)
        .toBase64()
        .toStdString();
}

// The service's own word on the push, if its answer is JSON and has one.
struct ServiceWord
{
    std::optional<long long> code; // absent: the service gives no code
    bool ok = false;               // what the code (or "ok") says
    std::string message;
};

std::optional<long long> integer(const Json& object, const char* name)
{
    const auto found = object.find(name);
    if (found == object.end() || !found->is_number_integer())
        return std::nullopt;
    return found->get<long long>();
}

std::string text(const Json& object, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (const auto found = object.find(name); found != object.end() && found->is_string())
            return found->get<std::string>();
    return {};
}

ServiceWord wordOf(PushTarget::Service service, const Json& answer)
{
    using Service = PushTarget::Service;
    ServiceWord word;
    // Their status says it, whatever the body is.
    word.ok = service == Service::Ntfy || service == Service::Webhook;
    if (!answer.is_object())
        return word;
    switch (service) {
    case Service::Bark:
    case Service::PushPlus:
        word.code = integer(answer, "code");
        word.ok = word.code == 200;
        word.message = text(answer, {"message", "msg"});
        break;
    case Service::ServerChan:
        word.code = integer(answer, "code");
        word.ok = word.code == 0;
        word.message = text(answer, {"message", "info"});
        break;
    case Service::DingTalk:
    case Service::WeCom:
        word.code = integer(answer, "errcode");
        word.ok = word.code == 0;
        word.message = text(answer, {"errmsg"});
        break;
    case Service::Feishu:
        word.code = integer(answer, "code");
        if (!word.code)
            word.code = integer(answer, "StatusCode");
        word.ok = word.code == 0;
        word.message = text(answer, {"msg", "StatusMessage"});
        break;
    case Service::Telegram:
        word.ok = answer.value("ok", false);
        word.code = integer(answer, "error_code");
        word.message = text(answer, {"description"});
        break;
    case Service::Ntfy:
    case Service::Webhook:
        word.code = integer(answer, "code");
        word.message = text(answer, {"error", "message", "msg", "errmsg", "description"});
        break;
    }
    return word;
}

// Needs no code from a service that gives none in its answer.
bool needsCode(PushTarget::Service service)
{
    return service != PushTarget::Service::Ntfy && service != PushTarget::Service::Webhook &&
           service != PushTarget::Service::Telegram;
}

QString shortLine(const QString& text)
{
    QString line = text.simplified();
    if (line.size() > PushRequest::MESSAGE_CHARACTERS)
        line = line.left(PushRequest::MESSAGE_CHARACTERS) + QStringLiteral("…");
    return line;
}

} // namespace

std::string PushRequest::dingTalkSign(std::int64_t timestamp, const std::string& secret)
{
    const QByteArray key = QByteArray::fromStdString(secret);
    return base64Hmac(QByteArray::number(static_cast<qint64>(timestamp)) + '\n' + key, key);
}

std::string PushRequest::feishuSign(std::int64_t timestamp, const std::string& secret)
{
    return base64Hmac(QByteArray(), QByteArray::number(static_cast<qint64>(timestamp)) + '\n' +
                                        QByteArray::fromStdString(secret));
}

HttpRequest PushRequest::make(const PushTarget& target, const PushMessage& message,
                              std::int64_t epochMilliseconds)
{
    using Service = PushTarget::Service;
    const std::string& key = target.key();
    switch (target.service()) {
    case Service::Bark:
        // Bark's JSON API: the device key in the body, never in a path a proxy logs.
        return postJson(
            target, "/push",
            Json{{"title", utf8(message.title)}, {"body", utf8(message.body)}, {"device_key", decoded(key)}});
    case Service::ServerChan:
        return post(target, "/" + key + ".send", FORM_TYPE,
                    FormFields{{"title", utf8(message.title)}, {"desp", utf8(message.body)}}.encode());
    case Service::PushPlus:
        return postJson(target, "/send",
                        Json{{"token", decoded(key)},
                             {"title", utf8(message.title)},
                             {"content", utf8(message.body)},
                             {"template", "txt"}});
    case Service::DingTalk: {
        HttpRequest request = postJson(
            target, "/robot/send", Json{{"msgtype", "text"}, {"text", Json{{"content", oneText(message)}}}});
        request.query.add("access_token", decoded(key));
        if (!target.secret().isEmpty()) {
            request.query.add("timestamp", static_cast<long long>(epochMilliseconds));
            request.query.add("sign", dingTalkSign(epochMilliseconds, utf8(target.secret())));
        }
        return request;
    }
    case Service::WeCom: {
        HttpRequest request =
            postJson(target, "/cgi-bin/webhook/send",
                     Json{{"msgtype", "text"}, {"text", Json{{"content", oneText(message)}}}});
        request.query.add("key", decoded(key));
        return request;
    }
    case Service::Feishu: {
        Json body;
        if (!target.secret().isEmpty()) {
            const std::int64_t seconds = epochMilliseconds / 1000;
            body["timestamp"] = std::to_string(seconds);
            body["sign"] = feishuSign(seconds, utf8(target.secret()));
        }
        body["msg_type"] = "text";
        body["content"] = Json{{"text", oneText(message)}};
        return postJson(target, "/open-apis/bot/v2/hook/" + key, body);
    }
    case Service::Ntfy:
        // Published as JSON to the server's root: a title in any script goes
        // in the body, where a header could carry ASCII only.
        return postJson(
            target, "/",
            Json{{"topic", decoded(key)}, {"title", utf8(message.title)}, {"message", utf8(message.body)}});
    case Service::Telegram:
        return postJson(target, "/bot" + key + "/sendMessage",
                        Json{{"chat_id", utf8(target.chatId())}, {"text", oneText(message)}});
    case Service::Webhook:
        break;
    }
    // The path as pasted, its query included.
    return postJson(target, key, Json{{"title", utf8(message.title)}, {"body", utf8(message.body)}});
}

PushRequest::Answer PushRequest::read(const PushTarget& target, const HttpReply& reply)
{
    const Json answer = Json::parse(reply.body, nullptr, false);
    const ServiceWord word = wordOf(target.service(), answer);
    const bool statusOk = reply.status >= OK_FIRST && reply.status <= OK_LAST;
    const bool codeOk = word.ok && (word.code || !needsCode(target.service()));
    Answer result;
    result.delivered = statusOk && codeOk;
    QString detail = QStringLiteral("HTTP %1").arg(reply.status);
    if (!result.delivered) {
        if (word.code)
            detail += QStringLiteral("，代码 %1").arg(*word.code);
        if (!word.message.empty())
            detail += QStringLiteral("，") + shortLine(QString::fromStdString(word.message));
    }
    result.text = target.withoutSecrets(
        result.delivered ? QStringLiteral("%1 已收到推送（%2）").arg(target.serviceName(), detail)
                         : QStringLiteral("%1 没有接受推送（%2）").arg(target.serviceName(), detail));
    return result;
}
