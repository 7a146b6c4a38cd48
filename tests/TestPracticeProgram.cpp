#include "practice/PracticeShop.h"
#include "shop/Session.h"
#include "shop/ShopError.h"
#include "support/FakeClock.h"
#include "support/FakeNotificationService.h"
#include "support/TestProgramDir.h"
#include "support/WindowDriver.h"
#include "ui/KeychainCredentialStore.h"
#include "ui/PracticeProgram.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int WAIT_MS = 15000;
const QFileDevice::Permissions OWNER_ONLY =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// Qt also sets "user" bits for the account running the test. They are masked off, or a folder of
// mode 0700 would not compare equal to OWNER_ONLY.
QFileDevice::Permissions permissionsOf(const QString& path)
{
    return QFileInfo(path).permissions() &
           ~QFileDevice::Permissions(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
}

} // namespace

class TestPracticeProgram : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void wholeRoadToOrderPlaced();
    void everyCodeShownIsScanned();
    void onlyTheSessionsSeamTrustsTheShop();
    void ownFolderInTheUserDataDirectory();

private:
    QTemporaryDir dataHome_;
};

void TestPracticeProgram::initTestCase()
{
    KeychainCredentialStore store;
    // The read comes first, so remembers() answers after a real access to the store. A failure
    // here makes QtTest skip the test functions.
    store.read();
    QVERIFY2(store.remembers(),
             "no credential store: run the test inside dbus-run-session with gnome-keyring unlocked");
    store.remove();
    QCoreApplication::setApplicationName(QStringLiteral("Trovix"));
    QVERIFY(dataHome_.isValid());
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome_.path()));
}

void TestPracticeProgram::cleanup()
{
    KeychainCredentialStore().remove();
}

void TestPracticeProgram::wholeRoadToOrderPlaced()
{
    FakeNotificationService notifications;
    QVERIFY(notifications.isRegistered());
    TestProgramDir dir;
    FakeClock clock;
    PracticeProgram practice(&clock, dir.path());
    TrovixUI& ui = practice.window();
    const WindowDriver window(ui, std::chrono::milliseconds(WAIT_MS));

    QCOMPARE(ui.windowTitle(), QStringLiteral("Trovix 练习模式"));
    const auto* banner = window.child<QLabel>(QStringLiteral("practiceBanner"));
    QVERIFY(banner && banner->isVisible());
    QVERIFY2(banner->text().startsWith(QStringLiteral("练习模式：")) &&
                 banner->text().contains(QStringLiteral("不会真正购买任何商品")),
             qPrintable(banner->text()));
    // Every wrapped line of it shows, in the size the window first takes.
    QVERIFY2(
        ui.height() >= ui.layout()->totalHeightForWidth(ui.width()),
        qPrintable(
            QStringLiteral("%1 < %2").arg(ui.height()).arg(ui.layout()->totalHeightForWidth(ui.width()))));
    QCOMPARE(ui.skuEdit->text(), QString::fromUtf8(PracticeShop::SKU));
    QCOMPARE(ui.areaEdit->text(), QString::fromUtf8(PracticeShop::AREA));
    QCOMPARE(ui.stockSlider->value(), 1);
    ui.passwordEdit->setText(QStringLiteral("practice-pass"));

    window.start();
    QVERIFY(window.qrCodeShown());
    QVERIFY(!ui.qrLabel->pixmap().isNull());
    QTRY_COMPARE_WITH_TIMEOUT(ui.infoLabel->text(), QStringLiteral("下单成功"), WAIT_MS);
    // The memory store is practice's by design: no notice that the password is not remembered.
    QVERIFY2(!ui.statusText().contains(QStringLiteral("密码存储")), qPrintable(ui.statusText()));

    // Nothing in the notification reads as a real order waiting to be paid.
    QVERIFY(notifications.flush());
    QCOMPARE(notifications.notifications().size(), 1);
    const FakeNotificationService::Notification shown = notifications.notifications().front();
    QCOMPARE(shown.summary, QStringLiteral("练习下单成功（未真正购买）"));
    QVERIFY2(shown.body.startsWith(
                 QStringLiteral("商品SKU %1，数量 1，已于 ").arg(QString::fromUtf8(PracticeShop::SKU))),
             qPrintable(shown.body));
    QVERIFY2(shown.body.endsWith(QStringLiteral("在练习商店下单。这只是练习，没有购买任何商品，无需付款。")),
             qPrintable(shown.body));
    QCOMPARE(shown.hints.value(QStringLiteral("urgency")).value<uchar>(), uchar(1));

    const auto orders = practice.shop().orders();
    QCOMPARE(orders.size(), std::size_t(1));
    QCOMPARE(orders[0].lines.size(), std::size_t(1));
    QCOMPARE(orders[0].lines[0].sku(), std::string(PracticeShop::SKU));
    QCOMPARE(orders[0].payPassword, std::optional<std::string>("practice-pass"));
    QCOMPARE(practice.shop().stockQueries(), PracticeShop::OUT_OF_STOCK_QUERIES + 1);
    // The road's pace on the real clock, about twelve seconds: the code scanned
    // after two pauses of the login worker, stock after three query intervals, the
    // order at the second attempt, once the invoice switch was posted.
    QCOMPARE(clock.sleeps(), (std::vector<double>{2, 2, 1, 1, 1, 5}));

    // Everything stays in the practice folder: no keychain entry, nothing in the user's data directory.
    QCOMPARE(KeychainCredentialStore().read(), std::optional<QString>());
    QVERIFY(dir.exists(QStringLiteral("config.json")));
    QVERIFY(dir.exists(QStringLiteral("cookies/jd.cookies")));
    QVERIFY(!QFileInfo::exists(QDir(dataHome_.path()).filePath(QStringLiteral("Trovix"))));
}

void TestPracticeProgram::everyCodeShownIsScanned()
{
    PracticeShop shop;
    TestProgramDir dir;
    FakeClock clock;
    Session session(SessionEnvironment{dir.path(), shop.network(), &clock});

    QVERIFY(session.getQRcode());
    QVERIFY(!session.getQRcodeTicket().hasTicket());
    // A new code, as after End and Start: scanned at its own third poll.
    QVERIFY(session.getQRcode());
    QVERIFY(!session.getQRcodeTicket().hasTicket());
    // Polls are counted per code. Were the first code's single poll carried over, this one would
    // be the third and would already bring the ticket.
    QVERIFY(!session.getQRcodeTicket().hasTicket());
    const TicketResult result = session.getQRcodeTicket();
    QVERIFY(result.hasTicket());
    QVERIFY(session.validateQRcodeTicket(result.ticket));
}

void TestPracticeProgram::onlyTheSessionsSeamTrustsTheShop()
{
    PracticeShop shop;
    NetworkOptions systemRoots = shop.network();
    // Only the CA file differs from the shop's own options, so a failure below comes from trust
    // and not from the address.
    systemRoots.caFile.clear();
    TestProgramDir dir;
    FakeClock clock;
    Session session(SessionEnvironment{dir.path(), systemRoots, &clock});

    try {
        session.getQRcode();
        QFAIL("the practice shop was trusted without its CA");
    } catch (const ShopError& e) {
        QCOMPARE(e.kind(), ShopError::Kind::Network);
        QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("certificate"), Qt::CaseInsensitive),
                 e.what());
    }
}

void TestPracticeProgram::ownFolderInTheUserDataDirectory()
{
    const QString userData = QDir(dataHome_.path()).filePath(QStringLiteral("Trovix"));
    const QString practice = QDir(userData).filePath(QStringLiteral("practice"));

    // This call also creates both folders, whose permissions are checked next.
    QCOMPARE(PracticeShop::programDirectory(), practice);

    QCOMPARE(permissionsOf(userData), OWNER_ONLY);
    QCOMPARE(permissionsOf(practice), OWNER_ONLY);
    // A missing folder would count as empty too; the permission check above shows that it exists.
    QVERIFY(QDir(practice).isEmpty());
    // wholeRoadToOrderPlaced() requires this folder to be absent, so it must not outlive the test.
    QDir(userData).removeRecursively();
}

QTEST_MAIN(TestPracticeProgram)
#include "TestPracticeProgram.moc"
