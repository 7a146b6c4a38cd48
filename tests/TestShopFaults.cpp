#include "support/WindowRoad.h"
#include "tasks/BuyerThread.h"
#include "tasks/TicketThread.h"
#include "ui/KeychainCredentialStore.h"
#include "ui/TrovixUI.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <atomic>

// How the shop or the network misbehaves on one request: the purchase loop
// and the login worker must come through each with a clear text and go on.
namespace {

const std::string SKU = FakeShopItem::SKU;
const QString SKU_TEXT = QString::fromStdString(SKU);
constexpr int WAIT_MS = 20000;
constexpr const char* UNCHECK_ALL = "pcCart_jc_cartUnCheckAll";
// Redirects to itself, for ever.
constexpr const char* LOOP_URL = "https://c0.3.cn/loop";

enum class Fault
{
    CutBody,
    ResetBeforeBody,
    ResetDuringBody,
    Stall,
    Drip,
    Huge,
    InvalidUtf8,
    InvalidGbk,
    HtmlErrorPage,
    WrongTypes,
    RedirectLoop,
    RedirectToHttp,
    HandshakeAbort,
    OtherHostCertificate,
};

// Bytes put right inside the JSON object, where no decoder can make them part
// of a string (around it, JSONP unwrapping would drop them).
std::string withBytesAhead(const std::string& good, const std::string& bytes)
{
    const std::size_t at = good.find('{') + 1;
    return good.substr(0, at) + bytes + good.substr(at);
}

// A well-formed answer spoiled by the fault; `good` is what the shop meant to send.
ShopResponse spoiled(Fault fault, const std::string& good, const std::string& wrongTypes)
{
    ShopResponse response = ShopResponse::text(good, "text/html;charset=utf-8");
    switch (fault) {
    case Fault::CutBody:
        response.fault = WireFault::CutBody;
        break;
    case Fault::ResetBeforeBody:
        response.fault = WireFault::ResetBeforeBody;
        break;
    case Fault::ResetDuringBody:
        response.fault = WireFault::ResetDuringBody;
        break;
    case Fault::Stall:
        response.stall = true;
        break;
    case Fault::Drip:
        response.fault = WireFault::DripBody;
        break;
    case Fault::Huge:
        response.body = good + std::string(40 * 1024 * 1024, ' ');
        break;
    case Fault::InvalidUtf8:
        response.body = withBytesAhead(good, "\xff\xfe\xc3");
        break;
    case Fault::InvalidGbk:
        response = ShopResponse::text(withBytesAhead(good, "\x81\x20\xff"), "text/html;charset=gbk");
        break;
    case Fault::HtmlErrorPage:
        response = ShopResponse::html("<html><head><title>502 Bad Gateway</title></head><body><h1>502</h1>"
                                      "</body></html>");
        response.status = 502;
        break;
    case Fault::WrongTypes:
        response.body = wrongTypes;
        break;
    case Fault::RedirectLoop:
        response = ShopResponse::redirect(LOOP_URL);
        break;
    case Fault::RedirectToHttp:
        response = ShopResponse::redirect("http://c0.3.cn/stock");
        break;
    case Fault::HandshakeAbort:
    case Fault::OtherHostCertificate:
        break; // the connection fails before any answer
    }
    return response;
}

std::optional<FakeShop::HandshakeFault> handshakeFaultOf(Fault fault)
{
    if (fault == Fault::HandshakeAbort)
        return FakeShop::HandshakeFault::AbortMidway;
    if (fault == Fault::OtherHostCertificate)
        return FakeShop::HandshakeFault::OtherHostCert;
    return std::nullopt;
}

// The names of the threads of this process that are purchase or login workers.
int workerThreads()
{
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly))
            continue;
        const QByteArray name = comm.readAll().trimmed();
        if (name == "BuyerThread" || name == "TicketThread")
            ++count;
    }
    return count;
}

// The whole shop with a restored login, a program directory with settings for
// one purchase, and the window on them; the clock only moves when slept on.
struct PurchaseWindow : WindowRoad
{
    PurchaseWindow() : WindowRoad(wholeShop(), std::chrono::milliseconds(WAIT_MS))
    {
        offerItem();
        savePurchaseSettings();
        restoreLogin();
        shop.route("GET", "c0.3.cn", "/loop",
                   [](const ShopRequest&) { return ShopResponse::redirect(LOOP_URL); });
        cookies = dir.read(QStringLiteral("cookies/jd.cookies"));
    }

    // The stock service below counts on this road while the window's workers ask it.
    ~PurchaseWindow() { closeWindow(); }

    // A time-out of 1 s lets a stalled stock query end at once; the other
    // faults keep the program's 10 s, so that a slow fake shop is no stall.
    TrovixUI& openWindow(int timeout = DEFAULT_TIMEOUT)
    {
        return WindowRoad::openWindow({.timeout = timeout});
    }

    // The stock service: the first pass's queries answered by `first` (a query
    // on a connection opened ahead that gets no reply goes again on a new one),
    // those after the worker's first sleep in stock.
    void serveStock(std::function<ShopResponse(const std::string& callback)> first)
    {
        shop.route("GET", "c0.3.cn", "/stock", [this, first](const ShopRequest& request) {
            const std::string callback = request.queryValue("callback").value_or("jsonp");
            ++stockQueries;
            if (!firstPassOver && first)
                return first(callback);
            return ShopResponse::text(FakeShopItem::stockReply(callback, 1, 33), "text/html;charset=utf-8");
        });
    }

    QByteArray cookies;
    std::atomic<int> stockQueries{0};
    std::atomic<bool> firstPassOver{false};
};

} // namespace

Q_DECLARE_METATYPE(Fault)
using RoadArrangement = std::function<void(PurchaseWindow&)>;
Q_DECLARE_METATYPE(RoadArrangement)

class TestShopFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void purchaseComesThroughAFaultyStockQuery_data();
    void purchaseComesThroughAFaultyStockQuery();
    void purchaseComesThroughAFaultyCartCall_data();
    void purchaseComesThroughAFaultyCartCall();
    void closingDuringAStalledCartCallIsPrompt();
    void orderMomentComesThroughTheShopsRealReplies_data();
    void orderMomentComesThroughTheShopsRealReplies();
    void endDuringAStalledStepLetsANewStartOrder_data();
    void endDuringAStalledStepLetsANewStartOrder();
    void loginComesThroughAFaultyPoll_data();
    void loginComesThroughAFaultyPoll();
};

void TestShopFaults::initTestCase()
{
    KeychainCredentialStore store;
    store.read();
    QVERIFY2(store.remembers(),
             "no credential store: run the test inside dbus-run-session with gnome-keyring unlocked");
}

void TestShopFaults::cleanup()
{
    KeychainCredentialStore().remove();
}

void TestShopFaults::purchaseComesThroughAFaultyStockQuery_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("firstPass"); // how the first pass's text starts; empty: it is in stock

    const QString network = QStringLiteral("查询 %1 库存信息发生网络请求异常：").arg(SKU_TEXT);
    const QString unreadable = QStringLiteral("查询 %1 库存信息发生异常：库存接口").arg(SKU_TEXT);
    QTest::newRow("body cut off") << Fault::CutBody << network;
    QTest::newRow("reset before the body") << Fault::ResetBeforeBody << network;
    QTest::newRow("reset during the body") << Fault::ResetDuringBody << network;
    QTest::newRow("no data within the time-out")
        << Fault::Stall << QStringLiteral("查询 %1 库存信息超时(1s)").arg(SKU_TEXT);
    QTest::newRow("dripped a byte at a time") << Fault::Drip << QString();
    QTest::newRow("tens of MB") << Fault::Huge << network + QStringLiteral("回复超过 16 MiB");
    QTest::newRow("invalid UTF-8") << Fault::InvalidUtf8 << unreadable;
    QTest::newRow("invalid GBK") << Fault::InvalidGbk << unreadable;
    QTest::newRow("HTML error page") << Fault::HtmlErrorPage << unreadable;
    QTest::newRow("members of the wrong type") << Fault::WrongTypes << unreadable;
    QTest::newRow("redirect loop") << Fault::RedirectLoop << network;
    QTest::newRow("redirect to http") << Fault::RedirectToHttp << network;
    QTest::newRow("TLS handshake ends midway") << Fault::HandshakeAbort << network;
    QTest::newRow("certificate for another host") << Fault::OtherHostCertificate << network;
}

void TestShopFaults::purchaseComesThroughAFaultyStockQuery()
{
    QFETCH(Fault, fault);
    QFETCH(QString, firstPass);
    PurchaseWindow road;
    road.serveStock([fault](const std::string& callback) {
        return spoiled(fault, FakeShopItem::stockReply(callback, 1, 33), callback + R"(({"stock":[1,2]}))");
    });
    // Through the first pass every handshake with the stock host fails: that of
    // the connection opened ahead as the purchase starts, and that of the
    // query's own; once the pass is over (the worker sleeps) the shop is well again.
    if (const auto handshake = handshakeFaultOf(fault))
        road.shop.failHandshakesFor("c0.3.cn", *handshake);
    road.clock.onSleep([&road](int, double) {
        road.firstPassOver = true;
        road.shop.failHandshakesFor("c0.3.cn", std::nullopt);
    });
    road.openWindow(fault == Fault::Stall ? 1 : DEFAULT_TIMEOUT);
    road.start();
    const QByteArray config = road.dir.read(QStringLiteral("config.json"));
    road.recordPurchaseTexts();

    QVERIFY(road.waitForStatus(QStringLiteral("下单成功")));
    QVERIFY(road.waitForPurchaseEnd());
    const QStringList texts = road.purchaseTexts;
    QVERIFY2(texts.size() >= 3, qPrintable(texts.join(QLatin1Char('|'))));
    if (firstPass.isEmpty()) {
        QCOMPARE(texts.at(1), SKU_TEXT + QStringLiteral(" 满足下单条件，开始执行"));
    } else {
        QVERIFY2(texts.at(1).startsWith(firstPass), qPrintable(texts.at(1).left(200)));
        // The next pass runs normally.
        QCOMPARE(texts.at(2), SKU_TEXT + QStringLiteral(" 满足下单条件，开始执行"));
    }
    QCOMPARE(road.cart().orders().size(), size_t(1));
    QCOMPARE(road.dir.read(QStringLiteral("cookies/jd.cookies")), road.cookies);
    QCOMPARE(road.dir.read(QStringLiteral("config.json")), config);
    road.closeWindow();
    // QThread::wait returns as run() ends, a moment before the thread itself is gone.
    QTRY_COMPARE_WITH_TIMEOUT(workerThreads(), 0, 2000);
}

void TestShopFaults::purchaseComesThroughAFaultyCartCall_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("failure"); // how the failed pass's text starts; empty: no failure

    const QString network = QStringLiteral("购物车取消勾选请求失败：");
    const QString unreadable = QStringLiteral("购物车回复不是有效的 JSON");
    QTest::newRow("body cut off") << Fault::CutBody << network;
    QTest::newRow("reset before the body") << Fault::ResetBeforeBody << network;
    QTest::newRow("reset during the body") << Fault::ResetDuringBody << network;
    QTest::newRow("dripped a byte at a time") << Fault::Drip << QString();
    QTest::newRow("tens of MB") << Fault::Huge << network + QStringLiteral("回复超过 16 MiB");
    QTest::newRow("invalid UTF-8") << Fault::InvalidUtf8 << unreadable;
    QTest::newRow("HTML error page") << Fault::HtmlErrorPage << unreadable;
    QTest::newRow("members of the wrong type")
        << Fault::WrongTypes << QStringLiteral("购物车回复中 resultData");
    QTest::newRow("TLS handshake ends midway") << Fault::HandshakeAbort << network;
    QTest::newRow("certificate for another host") << Fault::OtherHostCertificate << network;
}

void TestShopFaults::purchaseComesThroughAFaultyCartCall()
{
    QFETCH(Fault, fault);
    QFETCH(QString, failure);
    PurchaseWindow road;
    const auto handshake = handshakeFaultOf(fault);
    road.serveStock([](const std::string& callback) {
        return ShopResponse::text(FakeShopItem::stockReply(callback, 1, 33), "text/html;charset=utf-8");
    });
    // Through the first pass every handshake with the cart's host fails: that of
    // the connection opened ahead while the purchase polls, and that of the cart
    // call's own; once the pass is over (the worker sleeps) the shop is well again.
    road.clock.onSleep([&road](int, double) {
        if (road.stockQueries > 0)
            road.shop.failHandshakesFor(FakeShopCart::API_HOST, std::nullopt);
    });
    if (handshake)
        road.shop.failHandshakesFor(FakeShopCart::API_HOST, *handshake);
    const std::string emptyCart = R"({"success":true,"resultData":{"cartInfo":null}})";
    if (!handshake)
        road.cart().answerNext(UNCHECK_ALL,
                               spoiled(fault, emptyCart, R"({"success":true,"resultData":[1]})"));
    road.openWindow();
    road.start();
    const QByteArray config = road.dir.read(QStringLiteral("config.json"));
    road.recordPurchaseTexts();

    QVERIFY(road.waitForStatus(QStringLiteral("下单成功")));
    QVERIFY(road.waitForPurchaseEnd());
    const QStringList texts = road.purchaseTexts;
    const QString ready = SKU_TEXT + QStringLiteral(" 满足下单条件，开始执行");
    if (failure.isEmpty()) {
        QCOMPARE(texts.mid(1), QStringList({ready, QStringLiteral("下单成功")}));
    } else {
        QCOMPARE(texts.size(), 5);
        QCOMPARE(texts.at(1), ready);
        QVERIFY2(texts.at(2).startsWith(failure), qPrintable(texts.at(2).left(200)));
        QCOMPARE(texts.mid(3), QStringList({ready, QStringLiteral("下单成功")}));
    }
    QCOMPARE(road.cart().orders().size(), size_t(1));
    QCOMPARE(road.dir.read(QStringLiteral("cookies/jd.cookies")), road.cookies);
    QCOMPARE(road.dir.read(QStringLiteral("config.json")), config);
    road.closeWindow();
    // QThread::wait returns as run() ends, a moment before the thread itself is gone.
    QTRY_COMPARE_WITH_TIMEOUT(workerThreads(), 0, 2000);
}

// Closing the window does not wait out a cart call that never answers.
void TestShopFaults::closingDuringAStalledCartCallIsPrompt()
{
    PurchaseWindow road;
    road.serveStock({});
    ShopResponse stalled;
    stalled.stall = true;
    road.cart().answerNext(UNCHECK_ALL, stalled);
    TrovixUI& ui = road.openWindow();
    road.start();
    road.recordPurchaseTexts();
    QTRY_VERIFY_WITH_TIMEOUT(!road.shop.requestsTo(FakeShopCart::API_HOST, "/api").empty(), WAIT_MS);
    road.end();
    QVERIFY(ui.startButton->isEnabled());

    QElapsedTimer closing;
    closing.start();
    road.ui().close();
    road.closeWindow();
    QVERIFY2(closing.elapsed() < 2000, qPrintable(QString::number(closing.elapsed())));
    // QThread::wait returns as run() ends, a moment before the thread itself is gone.
    QTRY_COMPARE_WITH_TIMEOUT(workerThreads(), 0, 2000);
    QCOMPARE(road.dir.read(QStringLiteral("cookies/jd.cookies")), road.cookies);
}

void TestShopFaults::orderMomentComesThroughTheShopsRealReplies_data()
{
    QTest::addColumn<RoadArrangement>("arrange");
    QTest::addColumn<QStringList>("texts"); // of the purchase, after its start
    const QString ready = SKU_TEXT + QStringLiteral(" 满足下单条件，开始执行");
    const QString placed = BuyerThread::ORDER_PLACED;
    const QString unknown = BuyerThread::ORDER_OUTCOME_UNKNOWN;
    QTest::newRow("a 300 KB checkout page in 100-byte chunks")
        << RoadArrangement([](PurchaseWindow& road) { road.cart().setCheckoutPageSize(300 * 1024, 100); })
        << QStringList({ready, placed});
    QTest::newRow("the submission arrives, its reply never comes")
        << RoadArrangement([](PurchaseWindow& road) {
               road.cart().loseReplyNext(FakeShopCart::SUBMIT_PATH, WireFault::StallWithoutReply);
           })
        << QStringList({ready, unknown});
    QTest::newRow("the submission's reply stalls in its body") << RoadArrangement([](PurchaseWindow& road) {
        road.cart().loseReplyNext(FakeShopCart::SUBMIT_PATH, WireFault::StallDuringBody);
    }) << QStringList({ready, unknown});
    // On the connection kept open, and again on a new one, as for a path that died while idle.
    QTest::newRow("uncheck-all never answered")
        << RoadArrangement([](PurchaseWindow& road) {
               ShopResponse stalled;
               stalled.stall = true;
               road.cart().answerNext(UNCHECK_ALL, stalled);
               road.cart().answerNext(UNCHECK_ALL, stalled);
           })
        << QStringList(
               {ready,
                QStringLiteral("购物车取消勾选请求失败：网络超时，服务器没有及时回应（Timeout was reached）"),
                ready, placed});
}

// Each step of the order is bounded by the session's time-out (1 s here): a
// stall ends as the step's failure, or as an unknown outcome once the
// submission may have arrived, and never holds the purchase.
void TestShopFaults::orderMomentComesThroughTheShopsRealReplies()
{
    QFETCH(RoadArrangement, arrange);
    QFETCH(QStringList, texts);
    PurchaseWindow road;
    road.serveStock({});
    arrange(road);
    road.openWindow(1);
    road.start();
    road.recordPurchaseTexts();

    QVERIFY(road.waitForStatusStartingWith(texts.last()));
    QVERIFY(road.waitForPurchaseEnd());
    QCOMPARE(road.purchaseTexts.mid(1), texts);
    QCOMPARE(road.cart().orders().size(), size_t(1));
    QCOMPARE(road.shop.requestsTo(FakeShopCart::TRADE_HOST, FakeShopCart::SUBMIT_PATH).size(), size_t(1));
}

void TestShopFaults::endDuringAStalledStepLetsANewStartOrder_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("uncheck-all") << QString::fromLatin1(UNCHECK_ALL);
    QTest::newRow("the checkout page") << QString::fromLatin1(FakeShopCart::CHECKOUT_PATH);
}

// End during a step that never answers, then Start at once: the stopped
// purchase's step gives up within its bound, the new purchase is not held
// for longer, and one order is placed.
void TestShopFaults::endDuringAStalledStepLetsANewStartOrder()
{
    QFETCH(QString, what);
    PurchaseWindow road;
    road.serveStock({});
    ShopResponse stalled;
    stalled.stall = true;
    road.cart().answerNext(what.toStdString(), stalled);
    TrovixUI& ui = road.openWindow(1);
    road.start();
    const std::string path = what.startsWith(QLatin1Char('/')) ? what.toStdString() : std::string("/api");
    const std::string host =
        what.startsWith(QLatin1Char('/')) ? FakeShopCart::TRADE_HOST : FakeShopCart::API_HOST;
    QTRY_VERIFY_WITH_TIMEOUT(!road.shop.requestsTo(host, path).empty(), WAIT_MS);
    BuyerThread* stopped = ui.buyerThread;
    road.end();
    road.start();

    // The stopped purchase's pass goes on once its step gave up, and may be the one that orders.
    QVERIFY(stopped->wait(WAIT_MS));
    QTRY_VERIFY_WITH_TIMEOUT(ui.statusText() == BuyerThread::ORDER_PLACED ||
                                 ui.statusText().startsWith(BuyerThread::ALREADY_ORDERED),
                             WAIT_MS);
    QVERIFY(ui.buyerThread->wait(WAIT_MS));
    QCOMPARE(road.cart().orders().size(), size_t(1));
}

void TestShopFaults::loginComesThroughAFaultyPoll_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::newRow("body cut off") << Fault::CutBody;
    QTest::newRow("reset during the body") << Fault::ResetDuringBody;
    QTest::newRow("tens of MB") << Fault::Huge;
    QTest::newRow("members of the wrong type") << Fault::WrongTypes;
    QTest::newRow("dripped a byte at a time") << Fault::Drip;
    QTest::newRow("HTML error page (502)") << Fault::HtmlErrorPage;
}

// A poll that fails is tried again at the next tick of the same run, which
// logs in with the code on screen. A poll the shop refused by its status is
// only a poll without a ticket.
void TestShopFaults::loginComesThroughAFaultyPoll()
{
    QFETCH(Fault, fault);
    PurchaseWindow road;
    QFile::remove(road.dir.filePath(QStringLiteral("cookies/jd.cookies"))); // no login to restore
    road.serveStock({});
    road.acceptScannedLogins();
    road.login().setPolls({FakeShopLogin::Poll::reply(spoiled(fault, R"(jQuery1({"code":201,"msg":"wait"}))",
                                                              R"(jQuery1({"code":200,"ticket":[1]}))")),
                           FakeShopLogin::Poll::confirmed()});
    road.openWindow();
    road.start();
    QVERIFY(road.waitForPurchase());
    road.recordPurchaseTexts();
    QVERIFY(road.waitForStatus(QStringLiteral("下单成功")));
    QCOMPARE(road.login().tokens().size(), size_t(1));
    road.closeWindow();
    // QThread::wait returns as run() ends, a moment before the thread itself is gone.
    QTRY_COMPARE_WITH_TIMEOUT(workerThreads(), 0, 2000);
}

QTEST_MAIN(TestShopFaults)
#include "TestShopFaults.moc"
