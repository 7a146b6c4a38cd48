// The cookie file, read as at start-up by Session::loadCookies: the file's
// decoding, the jar's merge and libcurl's cookie engine, which every stored
// line is handed to before the login test. The login test goes to a loopback
// port that refuses it, as a shop that cannot be reached would.
#include "FuzzInput.h"
#include "shop/Session.h"
#include "shop/ShopError.h"

#include <QDir>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace {

// A port bound for the whole run but never listened on: a connection to it is refused.
int refusingPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    return ntohs(address.sin_port);
}

struct Fixture
{
    Fixture()
    {
        network.connectTo = {"::127.0.0.1:" + std::to_string(refusingPort())};
        session = new Session(SessionEnvironment{dir.path(), network, nullptr});
        QDir(dir.path()).mkpath(QStringLiteral("cookies"));
    }

    QTemporaryDir dir;
    NetworkOptions network;
    Session* session; // kept to the end of the process, like the program's
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Fixture fixture;
    Session& session = *fixture.session;
    if (!FuzzInput::writeFile(session.cookieFilePath(), reinterpret_cast<const char*>(data), size))
        std::abort();
    // Each input starts from the empty jar of a fresh start.
    session.sess = std::make_unique<HttpSession>(fixture.network);
    try {
        session.loadCookies();
    } catch (const ShopError&) {
        return 0;
    }
    // A shop that cannot be reached leaves the login unproven and the cookies kept.
    if (session.isLogin)
        std::abort();
    // What was loaded is what the next save writes: it must read back the same.
    const std::vector<std::string> lines = session.sess->jar().lines();
    const auto again = CookieJar::deserialize(CookieJar::serialize(lines));
    if (!again || *again != lines)
        std::abort();
    return 0;
}
