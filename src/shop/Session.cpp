#include "shop/Session.h"

#include "shop/Clock.h"
#include "shop/CurlFailureText.h"
#include "shop/DirectorySync.h"
#include "shop/ProgramDirectory.h"
#include "shop/ShopError.h"
#include "shop/ShopHosts.h"
#include "shop/WireFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <unistd.h>

Session::Session(SessionEnvironment environment)
    : userAgent(DEFAULT_USER_AGENT), headers{{"User-Agent", userAgent}}, timeout(environment.timeout),
      username("jd"), environment_(std::move(environment)),
      ownClock_(environment_.clock ? nullptr : Clock::makeSystem()),
      clock_(environment_.clock ? *environment_.clock : *ownClock_),
      programDir_(environment_.programDir.isEmpty() ? ProgramDirectory::path() : environment_.programDir),
      // The stock host's connection is opened ahead too: at a start time the
      // first query finds it open, and so does every poll after it.
      outside_(environment_.network, nullptr, {ShopHosts::stock}, std::chrono::seconds(timeout)),
      orderHosts_(environment_.network, {ShopHosts::stock, ShopHosts::api, ShopHosts::trade})
{
    sess = newHttpSession();
    try {
        loadCookies();
    } catch (const ShopError&) {
        // No cookie file, or one that does not decode: start logged out.
    }
}

Session::~Session() = default;

std::unique_ptr<HttpSession> Session::newHttpSession() const
{
    // The cart and checkout hosts: their connections are opened while a purchase polls.
    return std::make_unique<HttpSession>(environment_.network,
                                         std::vector<std::string>{ShopHosts::api, ShopHosts::trade},
                                         std::chrono::seconds(timeout));
}

void Session::prepareOrderHosts()
{
    orderHosts_.keepWarm();
    outside_.keepReady();
    sess->keepReady();
}

void Session::closeOrderHosts()
{
    outside_.closeIdleConnections();
    sess->closeIdleConnections();
}

QString Session::cookieFilePath() const
{
    return QDir(programDir_)
        .filePath(QStringLiteral("cookies/%1.cookies").arg(QString::fromStdString(username)));
}

void Session::saveCookies()
{
    const QString path = cookieFilePath();
    const QString dir = QFileInfo(path).absolutePath();
    const auto failure = [&path](const QString& reason) {
        return ShopError(ShopError::Kind::File,
                         "无法写入 " + path.toStdString() + ": " + reason.toStdString());
    };
    if (!ProgramDirectory::makeOwnerOnly(dir))
        throw ShopError(ShopError::Kind::File, "无法创建目录 " + dir.toStdString());
    // The jar holds the user's login: owner-only, like any other credential.
    // A folder someone else owns, or one that stays open to others, could let
    // them read the login or swap the file: nothing is written into it. Its
    // mode is not touched before its owner is known (root could change anyone's).
    constexpr auto OWNER_ONLY_FOLDER =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    if (!QFileInfo(dir).isDir() || QFileInfo(dir).ownerId() != ::geteuid() ||
        !QFile::setPermissions(dir, OWNER_ONLY_FOLDER) || !ProgramDirectory::isUsersAlone(dir))
        throw failure(QStringLiteral("cookies 文件夹属于其他用户，或无法设为仅自己可用"));

    const std::string bytes = CookieJar::serialize(sess->jar().lines());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw failure(file.errorString());
    // QSaveFile gives a new file the mode the umask leaves, and a replacement
    // the mode of the file it replaces.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        throw failure(file.errorString());
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    if (!file.commit())
        throw failure(file.errorString());
    DirectorySync::syncParentOf(path);
    DirectorySync::syncParentOf(dir); // the entry of a cookies directory made just now
}

void Session::loadCookies()
{
    const QString path = cookieFilePath();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ShopError(ShopError::Kind::File, "无法读取 " + path.toStdString());
    const QByteArray bytes = file.readAll();
    const auto lines = CookieJar::deserialize(bytes.toStdString());
    // Checked before the jar is touched: a file that does not decode adds no cookies and leaves
    // `isLogin` as it was.
    if (!lines)
        throw ShopError(ShopError::Kind::File, "无法解析 " + path.toStdString());
    sess->jar().addLines(*lines);
    isLogin = _validateCookies();
}

bool Session::_validateCookies()
{
    const HttpRequest request = loginTestRequest();
    HttpReply reply;
    try {
        reply = performInSession(request);
    } catch (const ShopError&) {
        return false; // unreachable shop: keep the restored cookies for a later login
    }
    if (respStatus(reply))
        return true;
    sess = newHttpSession();
    return false;
}

nlohmann::json Session::parseJson(const std::string& text)
{
    return WireFormat::parseJson(text);
}

bool Session::respStatus(const HttpReply& reply)
{
    return reply.status == 200;
}

void Session::setPassword(const std::optional<std::string>& password)
{
    std::lock_guard lock(mutex_);
    password_ = password;
}

std::optional<std::string> Session::passwordCopy() const
{
    std::lock_guard lock(mutex_);
    return password_;
}

std::optional<ItemDetails> Session::itemDetail(const std::string& skuId) const
{
    std::lock_guard lock(mutex_);
    const auto it = itemDetails_.find(skuId);
    if (it == itemDetails_.end())
        return std::nullopt;
    return it->second;
}

// The clients go first, so a thread woken from a retry sleep finds its next request failing.
void Session::abort()
{
    sess->abort();
    outside_.abort();
    clock_.interrupt();
}

ShopError Session::failureOf(const HttpRequest& request, const TransferError& error)
{
    const ShopError::Kind kind = error.kind() == TransferError::Kind::OutcomeUnknown
                                     ? ShopError::Kind::OutcomeUnknown
                                 : error.kind() == TransferError::Kind::TimedOut ? ShopError::Kind::Timeout
                                                                                 : ShopError::Kind::Network;
    const std::string text = CurlFailureText::inChinese(error);
    // A client that could not begin the request says so for every request alike.
    const bool begun = error.cause() != TransferError::Cause::ClientStopped &&
                       error.cause() != TransferError::Cause::NoHandle;
    if (request.purpose.empty() || !begun)
        return ShopError(kind, text);
    return ShopError(kind, request.purpose + "请求失败：" + text);
}

HttpReply Session::send(const HttpRequest& request)
{
    try {
        return sess->perform(request);
    } catch (const TransferError& e) {
        throw failureOf(request, e);
    }
}

HttpReply Session::performOutside(const HttpRequest& request)
{
    const std::int64_t sent = clock_.epochMilliseconds();
    HttpReply reply;
    try {
        reply = outside_.perform(request);
    } catch (const TransferError& e) {
        throw failureOf(request, e);
    }
    shopClock_.add(sent, clock_.epochMilliseconds(), reply);
    return reply;
}

HttpReply Session::performInSession(const HttpRequest& request)
{
    const std::int64_t sent = clock_.epochMilliseconds();
    HttpReply reply = send(request);
    shopClock_.add(sent, clock_.epochMilliseconds(), reply);
    return reply;
}
