#include "net/FormFields.h"
#include "net/ReadyConnections.h"
#include "net/TransferError.h"
#include "shop/ShopError.h"
#include "shop/ShopHosts.h"
#include "support/ShopRoad.h"

#include <QtTest>

#include <functional>
#include <optional>

namespace {

constexpr const char* API = ShopHosts::api;
constexpr const char* TRADE = ShopHosts::trade;

// How the one request that changes something at the shop goes wrong.
enum class Fault
{
    NeverAcknowledged,   // the shop's side is closed before the request's bytes come: a reset, no ack
    ClosedAfterHandling, // the shop did what it asked, then closed without a reply
    ResetAfterHandling,  // the same, ended by a reset
};

// Sets the fault up for the next request to `what`.
void arrange(ShopRoad& road, Fault fault, const std::string& what)
{
    switch (fault) {
    case Fault::NeverAcknowledged:
        road.shop.failNextHandshakes(FakeShop::HandshakeFault::CloseAfterFlight);
        break;
    case Fault::ClosedAfterHandling:
        road.cart().loseReplyNext(what, WireFault::CloseWithoutReply);
        break;
    case Fault::ResetAfterHandling:
        road.cart().loseReplyNext(what, WireFault::ResetWithoutReply);
        break;
    }
}

// The order's submission as the shop accepts it after the checkout page, sent once.
HttpRequest submissionRequest()
{
    FormFields form;
    form.add("overseaPurchaseCookies", std::string())
        .add("vendorRemarks", std::string("[]"))
        .add("submitOrderParam.sopNotPutInvoice", std::string("false"))
        .add("submitOrderParam.trackID", std::string("TestTrackId"))
        .add("submitOrderParam.ignorePriceChange", std::string("0"))
        .add("submitOrderParam.btSupport", std::string("0"))
        .addList("riskControl", FakeShopCart::CheckoutInputs().riskControl)
        .add("submitOrderParam.isBestCoupon", 1LL)
        .add("submitOrderParam.jxj", 1LL)
        .addList("submitOrderParam.trackId", FakeShopCart::CheckoutInputs().trackId)
        .addList("submitOrderParam.eid", FakeShopCart::CheckoutInputs().eid)
        .addList("submitOrderParam.fp", FakeShopCart::CheckoutInputs().fp)
        .add("submitOrderParam.needCheck", 1LL);
    HttpRequest request;
    request.method = "POST";
    request.host = TRADE;
    request.path = FakeShopCart::SUBMIT_PATH;
    request.body = form.encode();
    request.sendOnce = true;
    return request;
}

// "done" when the call succeeded, "unknown" for an unknown outcome, else "not done".
QString outcomeOf(const std::function<bool()>& call)
{
    try {
        return call() ? QStringLiteral("done") : QStringLiteral("not done");
    } catch (const ShopError& error) {
        return error.kind() == ShopError::Kind::OutcomeUnknown ? QStringLiteral("unknown")
                                                               : QStringLiteral("not done");
    } catch (const TransferError& error) {
        return error.kind() == TransferError::Kind::OutcomeUnknown ? QStringLiteral("unknown")
                                                                   : QStringLiteral("not done");
    }
}

} // namespace

Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(std::function<void(ShopRoad&)>)

class TestSendOnce : public QObject
{
    Q_OBJECT

private slots:
    void sentAgainOnlyWhenItNeverArrived_data();
    void sentAgainOnlyWhenItNeverArrived();
    void submissionAttemptsPlaceOneOrderAtMost_data();
    void submissionAttemptsPlaceOneOrderAtMost();
};

void TestSendOnce::sentAgainOnlyWhenItNeverArrived_data()
{
    QTest::addColumn<bool>("submission"); // else the cart's add
    QTest::addColumn<bool>("ready");      // on a connection opened ahead, else on a new one
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("goesThrough");
    for (const bool submission : {true, false}) {
        const char* what = submission ? "submission" : "add";
        QTest::addRow("%s, never acknowledged", what)
            << submission << false << Fault::NeverAcknowledged << true;
        for (const bool ready : {false, true}) {
            const char* path = ready ? "ready connection" : "new connection";
            QTest::addRow("%s on a %s, handled then closed", what, path)
                << submission << ready << Fault::ClosedAfterHandling << false;
            QTest::addRow("%s on a %s, handled then reset", what, path)
                << submission << ready << Fault::ResetAfterHandling << false;
        }
    }
}

// Whatever happens, the shop acts on the request once; it goes again only
// when the kernel shows that none of its bytes reached the shop.
void TestSendOnce::sentAgainOnlyWhenItNeverArrived()
{
    QFETCH(bool, submission);
    QFETCH(bool, ready);
    QFETCH(Fault, fault);
    QFETCH(bool, goesThrough);
    ShopRoad f;
    f.fillCart();
    if (ready) {
        f.session().sess->readyConnections()->openNow();
        QCOMPARE(f.session().sess->readyConnections()->idleCount(submission ? TRADE : API), 1);
    }
    const std::string what = submission ? FakeShopCart::SUBMIT_PATH : "pcCart_jc_cartAdd";
    arrange(f, fault, what);
    f.shop.clearRequests();

    const QString outcome = outcomeOf([&] {
        if (!submission)
            return f.session().addCartSku("200", 1);
        return f.session().sess->perform(submissionRequest()).text().find("\"success\":true") !=
               std::string::npos;
    });

    const auto requests = f.shop.requests();
    QCOMPARE(requests.size(), std::size_t(1));
    if (submission) {
        QCOMPARE(f.cart().orders().size(), std::size_t(1));
    } else {
        QCOMPARE(f.cart().lineBySku("200").value().num, 1);
    }
    QCOMPARE(outcome, goesThrough ? QStringLiteral("done") : QStringLiteral("unknown"));
}

// How the shop's side goes wrong for one submission, set up before the attempts.
using Arrangement = std::function<void(ShopRoad&)>;

void TestSendOnce::submissionAttemptsPlaceOneOrderAtMost_data()
{
    QTest::addColumn<Arrangement>("arrange");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<int>("submissionsArrived");
    QTest::addColumn<int>("ordersPlaced");
    const std::string submit = FakeShopCart::SUBMIT_PATH;
    const std::string again = "https://trade.jd.com" + submit;
    for (const bool ready : {false, true}) {
        const char* path = ready ? "ready connection" : "new connection";
        const auto on = [ready](Arrangement arrange) -> Arrangement {
            return [ready, arrange](ShopRoad& f) {
                if (ready)
                    f.session().sess->readyConnections()->openNow();
                arrange(f);
            };
        };
        for (const int status : {307, 308})
            QTest::addRow("%s: %d, then the repeat's reply lost", path, status) << on([=](ShopRoad& f) {
                f.cart().answerNext(submit, ShopResponse::redirect(again, status));
                f.cart().onSubmission([&f, submit, arrived = 0]() mutable {
                    if (++arrived == 2)
                        f.cart().loseReplyNext(submit, WireFault::CloseWithoutReply);
                });
            }) << "unknown" << 2 << 1;
        QTest::addRow("%s: 307, then placed", path)
            << on([=](ShopRoad& f) { f.cart().answerNext(submit, ShopResponse::redirect(again, 307)); })
            << "done" << 2 << 1;
        QTest::addRow("%s: 302, then the page it names is lost", path) << on([](ShopRoad& f) {
            f.cart().answerNext(FakeShopCart::SUBMIT_PATH,
                                ShopResponse::redirect("/shopping/order/done.action", 302));
            ShopResponse hangUp;
            hangUp.hangUp = true;
            f.shop.route("GET", TRADE, "/shopping/order/done.action",
                         [hangUp](const ShopRequest&) { return hangUp; });
        }) << "unknown" << 1 << 0;
        QTest::addRow("%s: a gateway's 504", path) << on([](ShopRoad& f) {
            ShopResponse gateway = ShopResponse::html("<html>504 Gateway Time-out</html>");
            gateway.status = 504;
            f.cart().answerNext(FakeShopCart::SUBMIT_PATH, gateway);
        }) << "unknown" << 1 << 0;
        QTest::addRow("%s: placed, the reply broken off", path)
            << on([](ShopRoad& f) { f.cart().loseReplyNext(FakeShopCart::SUBMIT_PATH, WireFault::CutBody); })
            << "unknown" << 1 << 1;
        QTest::addRow("%s: placed, the body stalled", path) << on([](ShopRoad& f) {
            f.cart().loseReplyNext(FakeShopCart::SUBMIT_PATH, WireFault::StallDuringBody);
        }) << "unknown" << 1 << 1;
        QTest::addRow("%s: placed, no reply ever", path) << on([](ShopRoad& f) {
            f.cart().loseReplyNext(FakeShopCart::SUBMIT_PATH, WireFault::StallWithoutReply);
        }) << "unknown" << 1 << 1;
    }
    QTest::newRow("the trade host's handshake never answered")
        << Arrangement([](ShopRoad& f) { f.shop.failHandshakesFor(TRADE, FakeShop::HandshakeFault::Stall); })
        << "not done" << 0 << 0;
}

// Three attempts, whatever the shop's side does: a submission that may have
// arrived is never sent again, and ends them as an unknown outcome; one that
// never left is an ordinary failure. Each stall ends within the session's bound.
void TestSendOnce::submissionAttemptsPlaceOneOrderAtMost()
{
    QFETCH(Arrangement, arrange);
    QFETCH(QString, outcome);
    QFETCH(int, submissionsArrived);
    QFETCH(int, ordersPlaced);
    ShopRoad f{{.timeout = 1}};
    f.fillCart();
    arrange(f);
    f.shop.clearRequests();

    const QString got = outcomeOf([&] { return f.session().submitOrderWitchTry(3, 5); });

    QCOMPARE(got, outcome);
    QCOMPARE(int(f.shop.requestsTo(TRADE, FakeShopCart::SUBMIT_PATH).size()), submissionsArrived);
    QCOMPARE(int(f.cart().orders().size()), ordersPlaced);
    QVERIFY(f.shop.requestsTo(TRADE, "/shopping/order/done.action").size() <= 1);
}

QTEST_GUILESS_MAIN(TestSendOnce)
#include "TestSendOnce.moc"
