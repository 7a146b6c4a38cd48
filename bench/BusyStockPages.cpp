// A stock service that answers with its busy page, pass after pass: the real
// stock query against the fake shop, its failure text shown as the window
// shows it (the status line, the run record with its log file and its view).
// Prints the resident memory before the first pass, after 100 and after the
// last, and the longest status text.
// Usage: bench_busy_stock_pages [page size in KiB, default 200] [passes, default 1000]
#include "ProcessMemory.h"
#include "practice/FakeShop.h"
#include "practice/FakeShopItem.h"
#include "shop/Session.h"
#include "shop/ShopError.h"
#include "ui/RunRecord.h"
#include "ui/StatusLine.h"

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

long residentKiB()
{
    return ProcessMemory::now().residentKiB;
}

// The shape of a shop's busy page: a head with its styles, a line of text, filler.
std::string busyPage(std::size_t bytes)
{
    std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>京东</title>"
                       "<style>body{margin:0;font:14px sans-serif}.busy{color:#c00}</style></head>"
                       "<body><p class=\"busy\">系统繁忙，请稍后再试</p><!-- ";
    const std::string tail = " --></body></html>";
    while (page.size() + tail.size() < bytes)
        page += "0123456789abcdef";
    page.resize(bytes - tail.size());
    return page + tail;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const long pageKiB = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200;
    const long passes = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1000;
    if (pageKiB <= 0 || passes <= 0) {
        std::fprintf(stderr, "usage: %s [page KiB] [passes]\n", argv[0]);
        return 2;
    }

    FakeShop shop;
    FakeShopItem item(shop);
    item.setItemPage(FakeShopItem::SKU);
    QTemporaryDir dir;
    Session session(SessionEnvironment{dir.path(), shop.network(), nullptr});
    session.fetchItemDetail(FakeShopItem::SKU);
    // The page is ASCII but for a few words, which the shop sends in GBK.
    item.setStockBody(busyPage(static_cast<std::size_t>(pageKiB) * 1024));

    // The window's parts that the texts pass through.
    QLabel label;
    label.setWordWrap(true);
    StatusLine statusLine(&label);
    RunRecord record(dir.filePath(QStringLiteral("trovix.log")));
    QPlainTextEdit view;
    view.setReadOnly(true);
    record.attachView(&view);
    label.show();
    view.show();
    QApplication::processEvents();

    std::printf("busy page of %ld KiB, %ld passes\n", pageKiB, passes);
    std::printf("%8s %12s %14s %13s %13s %12s\n", "passes", "VmRSS", "longest text", "record lines",
                "view blocks", "log bytes");
    const auto report = [&](long pass, long longest) {
        std::printf("%8ld %8ld KiB %9ld chars %13lld %13d %12lld\n", pass, residentKiB(), longest,
                    static_cast<long long>(record.lines().size()), view.blockCount(),
                    static_cast<long long>(QFileInfo(dir.filePath(QStringLiteral("trovix.log"))).size()));
        std::fflush(stdout);
    };
    report(0, 0);

    long longest = 0;
    const auto start = std::chrono::steady_clock::now();
    for (long pass = 1; pass <= passes; ++pass) {
        QString text;
        try {
            session.getItemStock(FakeShopItem::SKU, 1, "1_72_2799_0");
            text = QStringLiteral("(the page was read as stock data)");
        } catch (const ShopError& e) {
            text = QString::fromUtf8(e.what());
        }
        statusLine.setText(text);
        record.add(QStringLiteral("2026-12-16 10:00:00"), text);
        QApplication::processEvents();
        longest = std::max<long>(longest, static_cast<long>(text.size()));
        if (pass == 1)
            std::printf("status text: %s\n", text.toUtf8().constData());
        if (pass % 100 == 0) {
            shop.clearRequests(); // the fake shop's record of requests is not the program's memory
        }
        if (pass == 1 || pass == 100 || pass == passes)
            report(pass, longest);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.2f ms a pass, query and texts\n", seconds * 1000.0 / static_cast<double>(passes));
    return 0;
}
