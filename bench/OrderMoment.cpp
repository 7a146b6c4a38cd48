// Times the moment that matters, as a user's machine meets it: from the stock
// reply that finds the item in stock to the order submission reaching the shop.
//
// The real purchase worker runs against the fake shop under the shop's real
// host names on port 443, found through a fake resolver, trusting a copy of
// the system's trust store with the tests' CA added (so loading it costs what
// it costs on a user's machine). It logs in from a cookie file, polls the stock
// once a second while the item is out of stock, then finds it in stock and
// orders; later purchases on the same session follow, with the connections open.
//
// From the shop's record of when each request arrived and each reply went out,
// and of each TLS handshake, it reports for every step the gap the shop saw,
// its own share in it (its side of a handshake), the network's (the round trips
// the step needs) and the rest: the client's time between a reply and the next
// request's first byte. Also the connections opened and the name lookups made
// on that path, and the client's processor time and memory while polling.
//
// It runs in network and mount namespaces of its own (root needed): the shop
// listens on 127.0.0.1:443, the resolver on 127.0.0.1:53 in place of the
// system's. With --rtt, a relay puts that round trip between client and shop
// (and between client and resolver).
//
// With --start-in, it plays a timed start instead, as in a flash sale: the
// start time is the whole second that many seconds ahead (at least), the item
// is in stock from the first query, and the purchase waits for the start time
// in real time. It reports when the first stock query reached the shop and
// when it left the client (the first thing it sent: the name lookup, the TCP
// connection or the request itself, less the way there), when the submission
// arrived, and the connections opened and names looked up after the start time.
//
// Usage: bench_order_moment [--rtt MS, default 0] [--poll SECONDS, default 35]
//                           [--later PURCHASES, default 20] [--cookies EXTRA, default 30]
//                           [--start-in SECONDS, default 0: no timed start]
//                           [--idle-close SECONDS, default 0: never]
//
// With --idle-close, the relay closes each connection that carried nothing for
// that long, as a shop with that keepalive time-out does (Apache's is 5 s).
// Its figures say how many it closed.
#include "DelayProxy.h"
#include "FakeResolver.h"
#include "ProcessMemory.h"
#include "net/CookieJar.h"
#include "practice/CertificateAuthority.h"
#include "practice/FakeShop.h"
#include "practice/FakeShopCart.h"
#include "practice/FakeShopItem.h"
#include "shop/Session.h"
#include "tasks/BuyerThread.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;
using Time = SteadyClock::time_point;

constexpr const char* AREA = "1_72_2799_0";

struct Options
{
    double rttMs = 0;
    double pollSeconds = 35;
    int later = 20;
    int cookies = 30;
    double startIn = 0;
    double idleClose = 0;
};

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "bench_order_moment: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

double ms(SteadyClock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Own network and mount namespaces: loopback up, and a resolv.conf that sends
// every lookup to the fake resolver.
void isolate(const std::string& resolvConf)
{
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        die("unshare (run as root)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        die("mount --make-rprivate /");
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        die("SIOCGIFFLAGS lo");
    request.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0)
        die("SIOCSIFFLAGS lo");
    ::close(fd);
    std::ofstream(resolvConf) << "nameserver 127.0.0.1\n";
    if (::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        die("bind-mount /etc/resolv.conf");
}

void writeBundle(const std::string& path)
{
    std::ifstream system("/etc/ssl/certs/ca-certificates.crt");
    std::ifstream test(CertificateAuthority::shop().caFile());
    if (!system || !test)
        die("reading the trust store or the test CA");
    std::ofstream out(path);
    out << system.rdbuf() << test.rdbuf();
}

// One line each way over a pipe pair.
struct Channel
{
    int in = -1, out = -1;
    void send(const std::string& line) const
    {
        const std::string text = line + "\n";
        if (::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            die("pipe write");
    }
    std::string receive() const
    {
        std::string line;
        char c;
        while (::read(in, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
};

// ---- The shop's side ------------------------------------------------------

struct Step
{
    const char* name;
    double gap = 0; // from the reply before to this request's first bytes, as the shop saw it
    bool newConnection = false;
    double shop = 0;    // the shop's side of the handshake
    double network = 0; // the round trips the step needs
    double client = 0;  // the rest
};

struct Moment
{
    std::vector<Step> steps;
    double total = 0; // in-stock reply written → submission's first bytes read
    int connections = 0;
    int lookups = 0;
    double relayLateness = 0;
};

bool isCartCall(const ShopRequest& r, const char* function)
{
    return r.host == "api.m.jd.com" && r.formValue("functionId") == std::string(function);
}

std::vector<Moment> findMoments(const std::vector<ShopRequest>& requests,
                                const std::vector<ShopConnectionTimes>& connections,
                                const std::vector<FakeResolver::Query>& queries, const DelayProxy* relay,
                                double rttMs)
{
    static const char* names[] = {"stock reply -> uncheck-all", "uncheck-all -> add/change",
                                  "add/change -> checkout page", "checkout page -> submission"};
    std::vector<Moment> moments;
    for (std::size_t i = 1; i + 3 < requests.size(); ++i) {
        if (!isCartCall(requests[i], "pcCart_jc_cartUnCheckAll"))
            continue;
        const ShopRequest& stock = requests[i - 1];
        if (stock.host != "c0.3.cn" || requests[i + 3].path != FakeShopCart::SUBMIT_PATH)
            continue;
        const ShopRequest* chain[] = {&stock, &requests[i], &requests[i + 1], &requests[i + 2],
                                      &requests[i + 3]};
        Moment moment;
        for (int k = 1; k <= 4; ++k) {
            Step step{names[k - 1]};
            const ShopRequest& before = *chain[k - 1];
            const ShopRequest& request = *chain[k];
            step.gap = ms(request.arrived - before.answered);
            // Opened on the path: the shop took the connection after the reply before
            // this request. One opened ahead, while the purchase polled or in the
            // background in place of one the shop closed, costs the path nothing.
            for (const auto& c : connections) {
                if (c.connection != request.connection || c.accepted < before.answered)
                    continue;
                step.newConnection = true;
                step.shop = ms(c.flightSent - c.helloReceived) + ms(c.established - c.finishedReceived);
            }
            step.network = rttMs * (step.newConnection ? 3 : 1);
            if (step.newConnection)
                ++moment.connections;
            const double late = relay ? ms(relay->lateness(before.answered, request.arrived)) : 0;
            moment.relayLateness += late;
            step.client = step.gap - step.shop - step.network - late;
            moment.steps.push_back(step);
        }
        moment.total = ms(chain[4]->arrived - stock.answered);
        for (const auto& q : queries)
            if (q.received >= stock.answered && q.received <= chain[4]->arrived)
                ++moment.lookups;
        moments.push_back(moment);
    }
    return moments;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void printMoment(const char* title, const std::vector<Moment>& moments, double rttMs)
{
    if (moments.empty()) {
        std::printf("%s: no order moment found\n", title);
        return;
    }
    // One moment as it is, several as the median of each figure.
    auto pick = [&](auto get) {
        std::vector<double> values;
        for (const auto& m : moments)
            values.push_back(get(m));
        return median(values);
    };
    const double total = pick([](const Moment& m) { return m.total; });
    double clientTotal = 0;
    std::printf("%s%s\n", title, moments.size() > 1 ? " (median of each figure)" : "");
    std::printf("  %-30s %9s %5s %9s %9s %9s\n", "step", "gap ms", "new", "shop ms", "net ms", "client ms");
    for (std::size_t k = 0; k < moments.front().steps.size(); ++k) {
        const Step& first = moments.front().steps[k];
        const double gap = pick([k](const Moment& m) { return m.steps[k].gap; });
        const double shop = pick([k](const Moment& m) { return m.steps[k].shop; });
        const double net = pick([k](const Moment& m) { return m.steps[k].network; });
        const double client = pick([k](const Moment& m) { return m.steps[k].client; });
        const double fresh = pick([k](const Moment& m) { return m.steps[k].newConnection ? 1.0 : 0.0; });
        clientTotal += client;
        std::printf("  %-30s %9.3f %5s %9.3f %9.3f %9.3f\n", first.name, gap, fresh > 0 ? "yes" : "no", shop,
                    net, client);
    }
    std::printf("  client time on the path: %.3f ms; connections opened: %.0f; name lookups: %.0f\n",
                clientTotal, pick([](const Moment& m) { return double(m.connections); }),
                pick([](const Moment& m) { return double(m.lookups); }));
    std::printf("  in-stock reply -> submission at the shop: %.3f ms", total);
    if (rttMs > 0)
        std::printf(" = %.2f round trips of %.0f ms (the relay itself ran %.3f ms late on the way)",
                    total / rttMs, rttMs, pick([](const Moment& m) { return m.relayLateness; }));
    std::printf("\n");
    std::fflush(stdout);
}

// The timed start, as the shop saw it from the start time on.
void printStart(const std::vector<ShopRequest>& requests, const std::vector<ShopConnectionTimes>& connections,
                const std::vector<FakeResolver::Query>& queries, Time start, double rttMs)
{
    const ShopRequest* stock = nullptr;
    const ShopRequest* submission = nullptr;
    int before = 0;
    for (const auto& r : requests) {
        if (r.arrived < start) {
            ++before;
            continue;
        }
        if (!stock && r.host == "c0.3.cn" && r.path == "/stock")
            stock = &r;
        if (!submission && r.path == FakeShopCart::SUBMIT_PATH)
            submission = &r;
    }
    if (!stock || !submission) {
        std::printf("timed start: no stock query or no submission after the start time\n");
        return;
    }
    // Which host each connection carried, from the requests it carried.
    auto hostOf = [&requests](int connection) {
        for (const auto& r : requests)
            if (r.connection == connection)
                return r.host;
        return std::string("?");
    };
    std::string opened;
    int openedCount = 0;
    std::optional<Time> stockConnected;
    for (const auto& c : connections) {
        if (c.accepted < start)
            continue;
        ++openedCount;
        opened += (opened.empty() ? "" : ", ") + hostOf(c.connection);
        if (c.connection == stock->connection)
            stockConnected = c.accepted;
    }
    int lookups = 0;
    std::optional<Time> stockLookup;
    for (const auto& q : queries) {
        if (q.received < start)
            continue;
        ++lookups;
        if (!stockLookup && q.name.rfind("c0.3.cn", 0) == 0)
            stockLookup = q.received;
    }
    // The first thing the query sent: the lookup and the TCP connection reach
    // the resolver and the shop as they leave (the relay delays data only); the
    // request itself half a round trip later.
    Time left = stock->arrived - std::chrono::microseconds(static_cast<long long>(rttMs * 500));
    if (stockConnected)
        left = std::min(left, *stockConnected);
    if (stockLookup)
        left = std::min(left, *stockLookup);

    std::printf("timed start (requests before the start time: %d)\n", before);
    std::printf("  first stock query left the client %.3f ms after the start time, reached the shop %.3f ms "
                "after it\n",
                ms(left - start), ms(stock->arrived - start));
    std::printf("  start time -> submission at the shop: %.3f ms", ms(submission->arrived - start));
    if (rttMs > 0)
        std::printf(" = %.2f round trips of %.0f ms", ms(submission->arrived - start) / rttMs, rttMs);
    std::printf("\n  after the start time: %d connections opened (%s), %d name lookups\n", openedCount,
                opened.c_str(), lookups);
    std::fflush(stdout);
}

int shopSide(const Options& options, const Channel& channel)
{
    const auto oneWay = std::chrono::microseconds(static_cast<long long>(options.rttMs * 500));
    FakeShop shop(options.rttMs > 0 || options.idleClose > 0 ? 0 : 443);
    std::unique_ptr<DelayProxy> relay;
    if (options.rttMs > 0 || options.idleClose > 0)
        relay = std::make_unique<DelayProxy>(
            443, shop.port(), oneWay,
            std::chrono::milliseconds(static_cast<long long>(options.idleClose * 1000)));
    FakeResolver resolver(2 * oneWay);
    FakeShopItem item(shop);
    FakeShopCart cart(shop);
    item.setItemPage(FakeShopItem::SKU);
    item.setStock(1, 34);
    shop.route("GET", "order.jd.com", "/center/list.action",
               [](const ShopRequest&) { return ShopResponse::html("<html>orders</html>"); });
    channel.send("ready");

    std::size_t reported = 0; // moments already reported
    Time start;
    for (std::string command; (command = channel.receive()) != "quit" && !command.empty();) {
        if (command == "in-stock") {
            item.setStock(1, 33);
        } else if (command.rfind("start-at ", 0) == 0) {
            // The start time on the steady clock the shop's records use.
            using namespace std::chrono;
            // To the nanosecond: a now cut to the millisecond would put the
            // start up to a millisecond late and every figure after it short.
            const auto epoch = milliseconds(std::stoll(command.substr(9)));
            const auto now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
            start = SteadyClock::now() + (epoch - now);
            item.setStock(1, 33);
        } else if (command == "report-start") {
            printStart(shop.requests(), shop.connectionTimes(), resolver.queries(), start, options.rttMs);
        } else if (command.rfind("report ", 0) == 0) {
            const auto moments = findMoments(shop.requests(), shop.connectionTimes(), resolver.queries(),
                                             relay.get(), options.rttMs);
            const std::vector<Moment> fresh(moments.begin() + static_cast<long>(reported), moments.end());
            reported = moments.size();
            printMoment(command.substr(7).c_str(), fresh, options.rttMs);
            if (relay && options.idleClose > 0)
                std::printf("  connections the relay closed for being idle %.1f s, so far: %d\n",
                            options.idleClose, relay->idleCloses());
            std::fflush(stdout);
        }
        channel.send("ok");
    }
    return 0;
}

// ---- The client's side ----------------------------------------------------

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void writeCookieFile(const QString& dir, int extra)
{
    std::vector<std::string> jar{FakeShopCart::loginCookieLine()};
    for (int i = 0; i < extra; ++i)
        jar.push_back(".jd.com\tTRUE\t/\tFALSE\t2000000000\tcookie" + std::to_string(i) + "\tvalue-" +
                      std::string(40, 'x'));
    QDir(dir).mkpath(QStringLiteral("cookies"));
    QFile file(QDir(dir).filePath(QStringLiteral("cookies/jd.cookies")));
    if (!file.open(QIODevice::WriteOnly))
        die("writing the cookie file");
    const std::string bytes = CookieJar::serialize(jar);
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

double threadCpuMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Processor time the client spent from the in-stock verdict to the order's
// success, read on the purchase worker's own thread: unlike the shop's view of
// the gaps, it does not grow when other programs keep the processors busy.
struct PathCpu
{
    double worker = 0;  // the purchase worker's thread
    double process = 0; // every thread of the client
};

// Runs one purchase to its end; `whilePolling` is called once a second until it returns false.
PathCpu purchase(Session& session, const std::function<bool(double seconds)>& whilePolling = {},
                 const QString& buyTime = QStringLiteral("2000-01-01 00:00:00"))
{
    nlohmann::ordered_json config = {{"skuId", FakeShopItem::SKU},
                                     {"areaId", AREA},
                                     {"count", 1},
                                     {"stockInterval", 1},
                                     {"buyTime", buyTime.toStdString()}};
    BuyerThread buyer(session, config);
    QEventLoop loop;
    QString last;
    PathCpu cpu;
    QObject::connect(&buyer, &BuyerThread::infoSignal, &loop, [&last](const QString& text) { last = text; });
    // Direct: runs on the worker's thread, as the signal is emitted.
    QObject::connect(
        &buyer, &BuyerThread::infoSignal, &buyer,
        [&cpu](const QString& text) {
            const double sign = text.endsWith(QStringLiteral(" 满足下单条件，开始执行")) ? -1
                                : text == QStringLiteral("下单成功")                     ? 1
                                                                                         : 0;
            cpu.worker += sign * threadCpuMs();
            cpu.process += sign * cpuSeconds() * 1e3;
        },
        Qt::DirectConnection);
    QObject::connect(&buyer, &QThread::finished, &loop, &QEventLoop::quit);
    QTimer tick;
    const auto start = SteadyClock::now();
    if (whilePolling) {
        QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
            if (!whilePolling(std::chrono::duration<double>(SteadyClock::now() - start).count()))
                tick.stop();
        });
        tick.start(1000);
    }
    buyer.start();
    loop.exec();
    buyer.wait();
    if (last != QStringLiteral("下单成功")) {
        std::fprintf(stderr, "the purchase ended with: %s\n", last.toStdString().c_str());
        std::exit(1);
    }
    return cpu;
}

void printCpu(const char* what, const std::vector<PathCpu>& runs)
{
    std::vector<double> worker, process;
    for (const auto& run : runs) {
        worker.push_back(run.worker);
        process.push_back(run.process);
    }
    std::printf("  client processor time, in-stock verdict -> order placed (%s): purchase worker %.3f ms, "
                "whole client %.3f ms\n",
                what, median(worker), median(process));
}

// A start time the whole second at least `startIn` seconds ahead, in stock from the first query.
int timedStart(Session& session, const Options& options, const Channel& channel)
{
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    const qint64 startMs = (nowMs / 1000 + static_cast<qint64>(std::ceil(options.startIn)) + 1) * 1000;
    channel.send("start-at " + std::to_string(startMs));
    channel.receive();
    const QString buyTime =
        QDateTime::fromMSecsSinceEpoch(startMs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    std::printf("start time %s, %.1f s ahead\n", buyTime.toStdString().c_str(), (startMs - nowMs) / 1000.0);
    std::fflush(stdout);
    const PathCpu cpu = purchase(session, {}, buyTime);
    channel.send("report-start");
    channel.receive();
    channel.send("report the start's in-stock pass");
    channel.receive();
    printCpu("this pass", {cpu});
    channel.send("quit");
    return 0;
}

int clientSide(int argc, char** argv, const Options& options, const std::string& bundle,
               const Channel& channel)
{
    QCoreApplication app(argc, argv);
    if (channel.receive() != "ready")
        die("the shop did not start");
    QTemporaryDir dir;
    writeCookieFile(dir.path(), options.cookies);
    NetworkOptions network;
    network.caFile = bundle;

    const auto started = SteadyClock::now();
    Session session(SessionEnvironment{dir.path(), network, nullptr});
    std::printf("session made, login test done: %.1f ms (logged in: %s)\n", ms(SteadyClock::now() - started),
                session.isLogin ? "yes" : "no");
    if (options.startIn > 0)
        return timedStart(session, options, channel);

    // Polling: processor time and memory from the fifth second on, until the item comes in stock.
    double cpuFrom = 0, wallFrom = 0;
    std::vector<long> rss;
    ProcessMemory atEnd;
    const PathCpu first = purchase(session, [&](double seconds) {
        if (seconds >= 5 && wallFrom == 0) {
            cpuFrom = cpuSeconds();
            wallFrom = seconds;
        }
        rss.push_back(ProcessMemory::now().residentKiB);
        if (seconds + 0.5 < options.pollSeconds)
            return true;
        const double cpu = cpuSeconds() - cpuFrom;
        atEnd = ProcessMemory::now();
        std::printf("polling once a second for %.0f s: %.3f %% of a core from the 5th second on; "
                    "resident %ld KiB after 1 s, %ld KiB at the end, peak %ld KiB\n",
                    seconds, 100 * cpu / (seconds - wallFrom), rss.front(), atEnd.residentKiB, atEnd.peakKiB);
        std::fflush(stdout);
        channel.send("in-stock");
        channel.receive();
        return false;
    });
    channel.send("report first in-stock pass");
    channel.receive();
    printCpu("this pass", {first});

    std::vector<PathCpu> later;
    for (int i = 0; i < options.later; ++i)
        later.push_back(purchase(session));
    channel.send("report later purchases, connections open");
    channel.receive();
    printCpu("median", later);
    channel.send("quit");
    return 0;
}

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const double value = std::strtod(argv[i + 1], nullptr);
        if (name == "--rtt")
            options.rttMs = value;
        else if (name == "--poll")
            options.pollSeconds = value;
        else if (name == "--later")
            options.later = static_cast<int>(value);
        else if (name == "--cookies")
            options.cookies = static_cast<int>(value);
        else if (name == "--start-in")
            options.startIn = value;
        else if (name == "--idle-close")
            options.idleClose = value;
        else
            die("unknown option " + name);
    }
    return options;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    char scratch[] = "/tmp/trovix-bench-XXXXXX";
    if (!::mkdtemp(scratch))
        die("mkdtemp");
    const std::string bundle = std::string(scratch) + "/ca-bundle.crt";
    writeBundle(bundle);
    isolate(std::string(scratch) + "/resolv.conf");

    int toShop[2], toClient[2];
    if (::pipe(toShop) != 0 || ::pipe(toClient) != 0)
        die("pipe");
    const pid_t child = ::fork();
    if (child < 0)
        die("fork");
    if (child == 0)
        return shopSide(options, Channel{toShop[0], toClient[1]});

    const int result = clientSide(argc, argv, options, bundle, Channel{toClient[0], toShop[1]});
    int status = 0;
    ::waitpid(child, &status, 0);
    std::remove(bundle.c_str());
    std::remove((std::string(scratch) + "/resolv.conf").c_str());
    ::rmdir(scratch);
    return result;
}
