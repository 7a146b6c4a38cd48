// The whole window while a purchase polls an item that is out of stock: the
// real TrovixUI and BuyerThread against the fake shop, the run record open,
// the clock fake so that passes follow each other at once. Prints the
// resident memory, now and at its peak, along the way.
// Run it where the credential store answers (scripts/with-keyring.sh).
// Usage: bench_window_polling [passes, default 20000]
#include "CookieJar.h"
#include "FakeClock.h"
#include "FakeShop.h"
#include "FakeShopCart.h"
#include "FakeShopItem.h"
#include "ProcessMemory.h"
#include "RunRecord.h"
#include "TestProgramDir.h"
#include "TrovixUI.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <memory>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const long passes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
    if (passes <= 0) {
        std::fprintf(stderr, "usage: %s [passes]\n", argv[0]);
        return 2;
    }
    std::unique_ptr<TrovixUI> window;
    std::unique_ptr<FakeShop> shopHolder = std::make_unique<FakeShop>();
    FakeShop& shop = *shopHolder;
    const auto report = [&window, &shop](const char* moment) {
        const ProcessMemory memory = ProcessMemory::now();
        const struct mallinfo2 heap = mallinfo2();
        std::printf("%-24s %8ld KiB resident, peak %8ld KiB, heap %8zu KiB, record %5lld lines, view %5d blocks, %d connections\n",
                    moment, memory.residentKiB, memory.peakKiB, heap.uordblks / 1024,
                    window ? static_cast<long long>(window->runRecord->lines().size()) : 0LL,
                    window ? window->recordView->blockCount() : 0, shop.connectionCount());
        std::fflush(stdout);
    };
    report("started");

    FakeShopItem item(shop);
    FakeShopCart cart(shop);
    FakeClock clock;
    shop.setClock(&clock);
    item.setItemPage(FakeShopItem::SKU);
    item.setStock(33, 34); // not to be had in the area
    shop.route("GET", "order.jd.com", "/center/list.action",
               [](const ShopRequest&) { return ShopResponse::html("<html>我的订单</html>"); });
    TestProgramDir dir;
    dir.write(QStringLiteral("config.json"),
              R"({"skuId": "100012043978", "areaId": "1_72_2799_0", "count": 1, "stockInterval": 1})");
    dir.write(QStringLiteral("cookies/jd.cookies"),
              QByteArray::fromStdString(CookieJar::serialize({FakeShopCart::loginCookieLine()})));
    std::atomic<long> sleeps{0};
    clock.onSleep([&sleeps](int, double) { ++sleeps; });

    TrovixEnvironment environment;
    environment.session = SessionEnvironment{dir.path(), shop.network(), &clock};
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
            shop.clearRequests();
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
    return 0;
}
