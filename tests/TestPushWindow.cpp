#include "practice/FakeShopCart.h"
#include "practice/FakeShopItem.h"
#include "support/FakeClock.h"
#include "support/FakePushService.h"
#include "support/WindowRoad.h"
#include "ui/KeychainCredentialStore.h"
#include "ui/PushDialog.h"
#include "ui/PushTarget.h"
#include "ui/TrovixUI.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using ShopSetUp = std::function<void(FakeShopItem&, FakeShopCart&)>;
Q_DECLARE_METATYPE(ShopSetUp)

namespace {

constexpr int WAIT_MS = 15000;
const std::string SKU = FakeShopItem::SKU;
const QString BARK_KEY = QStringLiteral("BarkKeyOfTheWindow42");
const QString ADDRESS = QStringLiteral("https://api.day.app/") + BARK_KEY;
const std::string BARK_OK = R"({"code":200,"message":"success"})";

KeychainCredentialStore pushStore()
{
    return KeychainCredentialStore(KeychainCredentialStore::DEFAULT_WAIT, KeychainCredentialStore::PUSH_KEY);
}

// The shop with a login the window restores, the push services, and the window on them.
struct Road : WindowRoad
{
    Road()
    {
        offerItem();
        item().setStock(1, 33);
        dir.write(QStringLiteral("config.json"),
                  R"({"skuId": "100012043978", "areaId": "1_72_2799_0", "count": 2, "stockInterval": 4})");
        restoreLogin();
        push.serve("api.day.app", "/push", ShopResponse::json(BARK_OK));
    }

    // The push service and its clock below serve the window until it is gone.
    ~Road() { closeWindow(); }

    void openWindow(bool practice = false)
    {
        WindowRoad::openWindow({.credentials = &memoryStore,
                                .practice = practice,
                                .pushNetwork = push.network(),
                                .pushClock = &pushClock});
        QVERIFY(
            waitFor([this] { return ui().pushStoreAnswered(); }, QStringLiteral("the push store's answer")));
    }

    // The pushes as the phone shows them: title and body.
    QList<QPair<QString, QString>> pushes() const
    {
        QList<QPair<QString, QString>> shown;
        for (const ShopRequest& request : push.requests()) {
            const auto body = nlohmann::json::parse(request.body);
            shown.append({QString::fromStdString(body["title"].get<std::string>()),
                          QString::fromStdString(body["body"].get<std::string>())});
        }
        return shown;
    }

    FakePushService push;
    FakeClock pushClock;
};

} // namespace

class TestPushWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void dialogKeepsTheAddressInTheCredentialStore();
    void dialogRefusesWhatIsNoTarget();
    void momentsGoToThePhone_data();
    void momentsGoToThePhone();
    void deadPushServiceHoldsNothingUp();
};

void TestPushWindow::init()
{
    pushStore().remove();
}

void TestPushWindow::cleanup()
{
    pushStore().remove();
    KeychainCredentialStore().remove();
}

// Set in the dialog, tested, saved: the address goes to the credential store
// and nowhere else, and the next window finds it there.
void TestPushWindow::dialogKeepsTheAddressInTheCredentialStore()
{
    KeychainCredentialStore().write(QStringLiteral("135790")); // the payment password's entry, beside it
    Road road;
    road.openWindow();
    TrovixUI& ui = road.ui();
    QVERIFY(!ui.pushTarget());
    QCOMPARE(ui.pushButton->text(), QStringLiteral("手机推送"));
    road.click(ui.pushButton);
    PushDialog* dialog = ui.pushDialog();
    QVERIFY(dialog);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), WAIT_MS);
    for (QWidget* field :
         QList<QWidget*>{dialog->serverBox, dialog->addressEdit, dialog->chatIdEdit, dialog->secretEdit})
        QVERIFY2(!field->accessibleName().isEmpty(), field->metaObject()->className());
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        QVERIFY2(!button->accessibleDescription().isEmpty(), qPrintable(button->text()));
    QCOMPARE(dialog->findChild<QLabel*>()->wordWrap(), true);

    dialog->addressEdit->setText(ADDRESS);
    road.click(dialog->testButton);
    QTRY_COMPARE_WITH_TIMEOUT(dialog->answerText(), QStringLiteral("Bark 已收到推送（HTTP 200）"), WAIT_MS);
    QCOMPARE(road.pushes(),
             (QList<QPair<QString, QString>>{
                 {QStringLiteral("Trovix 测试推送"),
                  QStringLiteral("推送设置正确：下单成功、订单结果不明、京东登录失效或下单中止时，"
                                 "Trovix 会在这里提醒你。")}}));
    QVERIFY(!ui.pushTarget()); // tried, not yet saved

    road.click(dialog->saveButton);
    QTRY_VERIFY_WITH_TIMEOUT(!ui.pushDialog(), WAIT_MS);
    QVERIFY(ui.pushTarget());
    QCOMPARE(ui.pushTarget()->address(), ADDRESS);
    QTRY_COMPARE_WITH_TIMEOUT(pushStore().read().value_or(QString()), ui.pushTarget()->stored(), WAIT_MS);
    QCOMPARE(KeychainCredentialStore().read(), std::optional<QString>(QStringLiteral("135790")));

    // A purchase writes config.json and the log: neither holds the address.
    road.start();
    QVERIFY(road.waitForStatus(QStringLiteral("下单成功")));
    QTRY_COMPARE_WITH_TIMEOUT(road.push.requests().size(), std::size_t(2), WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(!ui.pushing(), WAIT_MS);
    QCoreApplication::processEvents();
    const PushTarget target = *ui.pushTarget();
    road.closeWindow();
    for (const QString& file : {QStringLiteral("config.json"), QStringLiteral("trovix.log")}) {
        const QByteArray bytes = road.dir.read(file);
        QVERIFY2(!bytes.isEmpty(), qPrintable(file));
        for (const std::string& secret : target.secrets())
            QVERIFY2(!bytes.contains(QByteArray::fromStdString(secret)), qPrintable(file));
    }
    const QString log = QString::fromUtf8(road.dir.read(QStringLiteral("trovix.log")));
    QVERIFY2(log.contains(QStringLiteral("提醒将推送到手机（Bark）")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("手机推送“下单成功”已送达：Bark 已收到推送（HTTP 200）")),
             qPrintable(log));

    road.openWindow();
    QCOMPARE(road.ui().pushTarget(), std::optional<PushTarget>(target));
}

void TestPushWindow::dialogRefusesWhatIsNoTarget()
{
    Road road;
    road.openWindow();
    TrovixUI& ui = road.ui();
    road.click(ui.pushButton);
    PushDialog* dialog = ui.pushDialog();
    QVERIFY(dialog);
    dialog->addressEdit->setText(QStringLiteral("http://api.day.app/") + BARK_KEY);
    road.click(dialog->saveButton);
    QCOMPARE(dialog->answerText(), QStringLiteral("推送地址必须以 https:// 开头：推送内容只经加密连接发送"));
    QVERIFY(dialog->isVisible());
    road.click(dialog->testButton);
    QCOMPARE(dialog->answerText(), QStringLiteral("推送地址必须以 https:// 开头：推送内容只经加密连接发送"));
    QVERIFY(!ui.pushTarget());
    road.click(dialog->closeButton);
    QTRY_VERIFY_WITH_TIMEOUT(!ui.pushDialog(), WAIT_MS);
    QVERIFY(road.push.requests().empty());
    QCOMPARE(pushStore().read(), std::optional<QString>());
}

// Each moment the user has to act on reaches the phone, once the submission's
// reply (if any) has been handled, and practice says it is practice.
void TestPushWindow::momentsGoToThePhone_data()
{
    QTest::addColumn<ShopSetUp>("setUp");
    QTest::addColumn<bool>("practice");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("bodyPart");
    const ShopSetUp asItIs = [](FakeShopItem&, FakeShopCart&) {};
    QTest::newRow("order placed")
        << asItIs << false << QStringLiteral("下单成功") << QStringLiteral("下单成功")
        << QStringLiteral("请尽快在京东App中付款。订单超时未付款会被京东自动取消，请尽快付款。");
    QTest::newRow("practice order") << asItIs << true << QStringLiteral("下单成功")
                                    << QStringLiteral("练习下单成功（未真正购买）")
                                    << QStringLiteral("这只是练习，没有购买任何商品，无需付款。");
    QTest::newRow("outcome unknown") << ShopSetUp([](FakeShopItem&, FakeShopCart& cart) {
        cart.loseReplyNext(FakeShopCart::SUBMIT_PATH, WireFault::ResetWithoutReply);
    }) << false << QStringLiteral("提交订单后未收到回复，订单可能已经提交，请在京东App的订单列表中查看")
                                     << QStringLiteral("订单可能已经提交") << QStringLiteral("不要重复下单");
    QTest::newRow("login expired") << ShopSetUp([](FakeShopItem&, FakeShopCart& cart) {
        cart.expireLogins();
    }) << false << QString() << QStringLiteral("京东登录已失效")
                                   << QStringLiteral("京东要求重新登录");
    QTest::newRow("purchase ended on a failure")
        << ShopSetUp([](FakeShopItem& item, FakeShopCart&) {
               item.setItemReply(SKU, ShopResponse::html("<html><body>商品已下柜</body></html>"));
           })
        << false << QStringLiteral("获取商品信息失败，请检查SKU是否正确") << QStringLiteral("下单已中止")
        << QStringLiteral("获取商品信息失败，请检查SKU是否正确。程序没有下单");
}

void TestPushWindow::momentsGoToThePhone()
{
    QFETCH(ShopSetUp, setUp);
    QFETCH(bool, practice);
    QFETCH(QString, status);
    QFETCH(QString, title);
    QFETCH(QString, bodyPart);
    Road road;
    setUp(road.item(), road.cart());
    pushStore().write(PushTarget::read(ADDRESS).target->stored());
    road.openWindow(practice);
    TrovixUI& ui = road.ui();
    QVERIFY(ui.pushTarget());

    road.start();
    if (!status.isEmpty())
        QVERIFY(road.waitForStatus(status));
    QTRY_COMPARE_WITH_TIMEOUT(road.push.requests().size(), std::size_t(1), WAIT_MS);
    const auto pushes = road.pushes();
    QCOMPARE(pushes.front().first, title);
    QVERIFY2(pushes.front().second.contains(bodyPart), qPrintable(pushes.front().second));
    QVERIFY(!pushes.front().second.contains(BARK_KEY));

    // Sent after the submission's reply was handled, never while it was awaited.
    const auto submissions = road.shop.requestsTo(FakeShopCart::TRADE_HOST, FakeShopCart::SUBMIT_PATH);
    QCOMPARE(submissions.empty(),
             !title.contains(QStringLiteral("下单成功")) && !title.contains(QStringLiteral("提交")));
    const ShopRequest pushed = road.push.requests().front();
    for (const ShopRequest& submission : submissions) {
        QVERIFY(pushed.arrived > submission.arrived);
        if (submission.answered != ShopRequest::Time())
            QVERIFY(pushed.arrived > submission.answered);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!ui.pushing(), WAIT_MS);
    QCOMPARE(road.push.requests().size(), std::size_t(1)); // once
}

// A push service that takes the request and never answers: the order is
// told as soon as ever, and the window still closes at once.
void TestPushWindow::deadPushServiceHoldsNothingUp()
{
    Road road;
    road.push.stall();
    pushStore().write(PushTarget::read(ADDRESS).target->stored());
    road.openWindow();
    TrovixUI& ui = road.ui();
    QElapsedTimer started;
    started.start();
    road.start();
    QVERIFY(road.waitForStatus(QStringLiteral("下单成功")));
    const qint64 ordered = started.elapsed();
    QTRY_COMPARE_WITH_TIMEOUT(road.push.requests().size(), std::size_t(1), WAIT_MS);
    QVERIFY(ui.pushing()); // the push still waits for its answer
    QCOMPARE(ui.statusText(), QStringLiteral("下单成功"));
    QVERIFY2(ordered < 5000, qPrintable(QString::number(ordered)));
    QElapsedTimer closing;
    closing.start();
    road.closeWindow();
    QVERIFY2(closing.elapsed() < 3000, qPrintable(QString::number(closing.elapsed())));
}

QTEST_MAIN(TestPushWindow)
#include "TestPushWindow.moc"
