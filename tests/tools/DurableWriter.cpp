// The child of TestFileDurability: writes config.json and the cookie file
// through the program's own writers (SettingsFile::save, Session::saveCookies),
// the newer and the older version in turn, until a SIGKILL ends it.
//
// Usage: trovix_durable_writer PROGRAM_DIR KILL_AFTER_MICROSECONDS
// The kill comes from a timer armed once the session is set up, which sends
// SIGKILL itself at the instant the test drew: the kernel ends the process
// wherever it stands, as a kill from outside would. 0 arms none: the child
// then writes one round of each version, prints how many microseconds the
// two rounds took and ends.
#include "shop/Session.h"
#include "support/FileVersions.h"
#include "ui/SettingsFile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

// A port bound but never listened on: the session's login test at start-up is refused at once.
std::string refusingAddress()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::exit(2);
    return "::127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

void armKill(long long micros)
{
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGKILL;
    timer_t timer;
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(micros / 1000000);
    when.it_value.tv_nsec = static_cast<long>(micros % 1000000) * 1000;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 || timer_settime(timer, 0, &when, nullptr) != 0)
        std::exit(2);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PROGRAM_DIR KILL_AFTER_MICROSECONDS\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    const long long micros = std::atoll(argv[2]);

    NetworkOptions network;
    network.connectTo = {refusingAddress()};
    Session session(SessionEnvironment{dir, network, nullptr});
    SettingsFile settings(dir);
    settings.load();

    if (micros > 0)
        armKill(micros);
    // A timer that never fires must not leave the test waiting: give up after a while.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto start = std::chrono::steady_clock::now();
    for (long long round = 0; std::chrono::steady_clock::now() < giveUp; ++round) {
        const bool newer = round % 2 == 0;
        session.sess->jar().clear();
        session.sess->jar().addLines(FileVersions::cookies(newer));
        session.saveCookies();
        settings.save(FileVersions::settings(newer));
        if (micros == 0 && round == 1) {
            const auto spent = std::chrono::steady_clock::now() - start;
            std::printf("%lld\n", static_cast<long long>(
                                      std::chrono::duration_cast<std::chrono::microseconds>(spent).count()));
            return 0;
        }
    }
    return 3;
}
