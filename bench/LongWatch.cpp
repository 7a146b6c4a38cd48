// A long watch: the real purchase worker polls the fake shop for an item that
// stays out of stock, as it would for hours, on a fake clock so that nothing
// really sleeps. Every 1,000 passes it prints the process's resident memory,
// open file descriptors and threads, and the CPU time one pass cost.
// Usage: bench_long_watch [passes, default 10000]
//
// The worker's texts go to a receiver on the main thread through the queued
// connection the window uses, so that their delivery is measured too. The
// fake shop and the fake clock keep records of their own (requests, sleeps),
// which are not the program's memory: both are cleared on the way.
#include "ProcessMemory.h"
#include "practice/FakeShop.h"
#include "practice/FakeShopItem.h"
#include "shop/Session.h"
#include "support/FakeClock.h"
#include "tasks/BuyerThread.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr int INTERVAL_SECONDS = 1;

long residentKiB()
{
    return ProcessMemory::now().residentKiB;
}

long entriesIn(const char* dir)
{
    // Less the directory's own descriptor while it is being listed.
    const long count =
        static_cast<long>(QDir(QString::fromLatin1(dir))
                              .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                              .size());
    return dir == std::string_view("/proc/self/fd") ? count - 1 : count;
}

double seconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const long passes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
    if (passes <= 0) {
        std::fprintf(stderr, "usage: %s [passes]\n", argv[0]);
        return 2;
    }

    FakeShop shop;
    FakeShopItem item(shop);
    item.setItemPage(FakeShopItem::SKU);
    item.setStock(1, 34); // out of stock, every pass
    QTemporaryDir dir;
    FakeClock clock;
    Session session(SessionEnvironment{dir.path(), shop.network(), &clock});

    const nlohmann::ordered_json config = {{"skuId", FakeShopItem::SKU},
                                           {"areaId", "1_72_2799_0"},
                                           {"count", 1},
                                           {"stockInterval", INTERVAL_SECONDS},
                                           {"buyTime", "2026-12-16 09:59:00"}};
    BuyerThread worker(session, config);
    std::atomic<long> texts{0};
    QObject::connect(&worker, &BuyerThread::infoSignal, &app, [&texts](const QString&) { ++texts; });
    QObject::connect(&worker, &QThread::finished, &app, &QCoreApplication::quit);

    std::printf("%8s %10s %5s %8s %14s %16s %11s\n", "passes", "VmRSS", "fds", "threads", "worker CPU",
                "process CPU", "texts shown");
    std::printf("%8s %10s %5s %8s %14s %16s %11s\n", "", "", "", "", "per pass", "per pass", "");
    double lastThread = 0, lastProcess = 0, firstThread = 0, firstProcess = 0;
    long lastPass = 0;
    long pass = 0;
    // Each sleep of the clock ends one pass, on the worker's own thread.
    clock.onSleep([&](int, double) {
        ++pass;
        if (pass != 1 && pass % 1000 != 0 && pass != passes)
            return;
        shop.clearRequests();
        clock.forgetSleeps();
        const double thread = seconds(CLOCK_THREAD_CPUTIME_ID);
        const double process = processCpuSeconds();
        if (pass == 1) {
            firstThread = thread;
            firstProcess = process;
            std::printf("%8ld %6ld KiB %5ld %8ld %14s %16s %11ld\n", pass, residentKiB(),
                        entriesIn("/proc/self/fd"), entriesIn("/proc/self/task"), "-", "-", texts.load());
        } else {
            const double span = static_cast<double>(pass - lastPass);
            std::printf("%8ld %6ld KiB %5ld %8ld %11.1f us %13.1f us %11ld\n", pass, residentKiB(),
                        entriesIn("/proc/self/fd"), entriesIn("/proc/self/task"),
                        (thread - lastThread) / span * 1e6, (process - lastProcess) / span * 1e6,
                        texts.load());
        }
        std::fflush(stdout);
        lastThread = thread;
        lastProcess = process;
        lastPass = pass;
        if (pass == passes)
            worker.pause();
    });

    worker.start();
    app.exec();
    worker.wait();

    const double span = static_cast<double>(passes - 1);
    const double perPass = (lastThread - firstThread) / span;
    std::printf(
        "%ld passes: the worker's thread spent %.1f us of CPU a pass (%.4f %% of a core at a %d s "
        "interval); the whole process, fake shop included, %.1f us; %d connection(s) opened; %ld texts "
        "shown\n",
        passes, perPass * 1e6, perPass / INTERVAL_SECONDS * 100.0, INTERVAL_SECONDS,
        (lastProcess - firstProcess) / span * 1e6, shop.connectionCount(), texts.load());
    return 0;
}
