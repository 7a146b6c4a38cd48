// The whole window while a purchase polls an item that is out of stock: the
// real TrovixUI and BuyerThread against the fake shop, the run record open,
// the clock fake so that passes follow each other at once. Prints the
// resident memory, now and at its peak, along the way.
// Run it where the credential store answers (scripts/with-keyring.sh).
// Usage: bench_window_polling [passes, default 20000] [--shop-apart]
// With --shop-apart the fake shop runs in a process of its own, so that the
// figures are the program's alone: in the same process, the shop's threads
// and their memory pools count too (one thread per connection).
#include "ProcessMemory.h"
#include "net/CookieJar.h"
#include "practice/FakeShop.h"
#include "practice/FakeShopCart.h"
#include "practice/FakeShopItem.h"
#include "support/FakeClock.h"
#include "support/TestProgramDir.h"
#include "ui/RunRecord.h"
#include "ui/TrovixUI.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The fake shop the window polls: an item out of stock where the form's area is.
struct PolledShop
{
    FakeShop shop;
    FakeShopItem item{shop};
    FakeShopCart cart{shop};

    explicit PolledShop(const Clock* clock)
    {
        shop.setClock(clock);
        item.setItemPage(FakeShopItem::SKU);
        item.setStock(33, 34); // not to be had in the area
        shop.route("GET", "order.jd.com", "/center/list.action",
                   [](const ShopRequest&) { return ShopResponse::html("<html>我的订单</html>"); });
    }
};

// The child's side of --shop-apart: serves until the bench goes (its end of
// `held` closes), forgetting the record of requests as it goes. Its clock
// stays at the bench clock's start; the shop's Date only has to be plausible.
[[noreturn]] void serveApart(int report, int held)
{
    FakeClock clock;
    PolledShop polled(&clock);
    const NetworkOptions network = polled.shop.network();
    std::string lines = network.caFile + "\n";
    for (const std::string& entry : network.connectTo)
        lines += entry + "\n";
    lines += "\n";
    if (::write(report, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size()))
        ::_exit(1);
    ::close(report);
    pollfd gone{held, POLLIN, 0};
    while (::poll(&gone, 1, 100) == 0)
        polled.shop.clearRequests();
    ::_exit(0);
}

// Forks the shop off before anything else of the bench runs (no thread yet)
// and reads back how to reach it.
NetworkOptions shopApart(pid_t& child, int& held)
{
    int report[2];
    int hold[2];
    if (::pipe(report) != 0 || ::pipe(hold) != 0)
        std::abort();
    child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::close(hold[1]);
        serveApart(report[1], hold[0]);
    }
    ::close(report[1]);
    ::close(hold[0]);
    held = hold[1];
    std::string text;
    char buffer[4096];
    for (ssize_t got;
         text.find("\n\n") == std::string::npos && (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(report[0]);
    NetworkOptions network;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos && end > from; from = end + 1) {
        const std::string line = text.substr(from, end - from);
        if (from == 0)
            network.caFile = line;
        else
            network.connectTo.push_back(line);
    }
    return network;
}

} // namespace

int main(int argc, char** argv)
{
    const long passes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
    const bool apart = argc > 2 && std::strcmp(argv[2], "--shop-apart") == 0;
    if (passes <= 0 || (argc > 2 && !apart)) {
        std::fprintf(stderr, "usage: %s [passes] [--shop-apart]\n", argv[0]);
        return 2;
    }
    pid_t child = -1;
    int held = -1;
    NetworkOptions network;
    if (apart)
        network = shopApart(child, held);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::unique_ptr<TrovixUI> window;
    FakeClock clock;
    std::unique_ptr<PolledShop> inProcess;
    const auto report = [&window, &inProcess](const char* moment) {
        const ProcessMemory memory = ProcessMemory::now();
        const struct mallinfo2 heap = mallinfo2();
        std::printf("%-24s %8ld KiB resident, peak %8ld KiB, heap %8zu KiB, record %5lld lines, view %5d "
                    "blocks, %d connections\n",
                    moment, memory.residentKiB, memory.peakKiB, heap.uordblks / 1024,
                    window ? static_cast<long long>(window->runRecord->lines().size()) : 0LL,
                    window ? window->recordView->blockCount() : 0,
                    inProcess ? inProcess->shop.connectionCount() : -1);
        std::fflush(stdout);
    };
    if (!apart) {
        inProcess = std::make_unique<PolledShop>(&clock);
        network = inProcess->shop.network();
    }
    report("started");

    TestProgramDir dir;
    dir.write(QStringLiteral("config.json"),
              R"({"skuId": "100012043978", "areaId": "1_72_2799_0", "count": 1, "stockInterval": 1})");
    dir.write(QStringLiteral("cookies/jd.cookies"),
              QByteArray::fromStdString(CookieJar::serialize({FakeShopCart::loginCookieLine()})));
    std::atomic<long> sleeps{0};
    clock.onSleep([&sleeps](int, double) { ++sleeps; });

    TrovixEnvironment environment;
    environment.session = SessionEnvironment{dir.path(), network, &clock};
    environment.recordFile = dir.filePath(QStringLiteral("trovix.log"));
    window = std::make_unique<TrovixUI>(environment);
    window->show();
    window->findChild<QToolButton*>(QStringLiteral("runRecordToggle"))->click();
    QApplication::processEvents();
    report("window open");

    window->startButton->click();
    long next = 100;
    long forgotten = 0;
    while (sleeps < passes) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (sleeps - forgotten >= 100) {
            // The fake shop's record of requests, and the clock's of sleeps, are not the program's memory.
            if (inProcess)
                inProcess->shop.clearRequests();
            clock.forgetSleeps();
            forgotten = sleeps;
        }
        if (sleeps >= next) {
            const std::string moment = "after " + std::to_string(next) + " passes";
            report(moment.c_str());
            next *= 10;
        }
    }
    report("at the end");
    if (std::getenv("BENCH_MALLOC_STATS"))
        malloc_stats();
    window.reset();
    if (apart) {
        ::close(held);
        ::waitpid(child, nullptr, 0);
    }
    return 0;
}
