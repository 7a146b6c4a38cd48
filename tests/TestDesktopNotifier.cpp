#include "support/FakeNotificationService.h"
#include "ui/DesktopNotifier.h"

#include <QDBusPendingCallWatcher>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// Upper bound for things that must happen. The QTRY macros return as soon as their condition
// holds, so a passing run does not spend this time.
constexpr int WAIT_MS = 10000;
// A call that waited for its answer would wait for D-Bus's own time-out (25 s).
constexpr int AT_ONCE_MS = 2000;

using Urgency = DesktopNotifier::Urgency;

// Looks for call watchers among the notifier's child objects. This tells the truth as long as the
// notifier parents its watchers to itself and deletes them once the answer is handled; a watcher
// kept elsewhere would make the tests go on too early.
bool noCallPending(const DesktopNotifier& notifier)
{
    return notifier.findChildren<QDBusPendingCallWatcher*>().isEmpty();
}

} // namespace

// Lets Urgency travel through QTest's data table. The macro has to stand at global scope, hence
// its place after the unnamed namespace.
Q_DECLARE_METATYPE(DesktopNotifier::Urgency)

class TestDesktopNotifier : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void showsTheNotice_data();
    void showsTheNotice();
    void bodyStaysTextForMarkupReaders();
    void clickOnItsNotificationIsReported();
    void otherActionsAndClosedNotificationsAreIgnored();
    void withoutServiceNothingWaits_data();
    void withoutServiceNothingWaits();
};

void TestDesktopNotifier::initTestCase()
{
    // A failure here makes QTest skip the test functions, so a missing bus is reported once with
    // its remedy instead of as a series of time-outs.
    QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run the test inside dbus-run-session");
}

void TestDesktopNotifier::showsTheNotice_data()
{
    QTest::addColumn<Urgency>("urgency");
    QTest::addColumn<uchar>("urgencyByte");
    QTest::addColumn<QString>("sound");
    QTest::newRow("critical") << Urgency::Critical << uchar(2) << QStringLiteral("complete");
    QTest::newRow("normal") << Urgency::Normal << uchar(1) << QStringLiteral("dialog-warning");
}

void TestDesktopNotifier::showsTheNotice()
{
    QFETCH(Urgency, urgency);
    QFETCH(uchar, urgencyByte);
    QFETCH(QString, sound);
    FakeNotificationService service;
    QVERIFY(service.isRegistered());
    DesktopNotifier notifier;

    notifier.show({QStringLiteral("下单成功"), QStringLiteral("商品SKU 42，数量 1"), urgency, sound});
    QTRY_COMPARE_WITH_TIMEOUT(service.notifications().size(), 1, WAIT_MS);
    QVERIFY(service.flush());
    QCOMPARE(service.notifications().size(), 1);

    const FakeNotificationService::Notification shown = service.notifications().front();
    QCOMPARE(shown.appName, QStringLiteral("Trovix"));
    QCOMPARE(shown.replacesId, 0u);
    QCOMPARE(shown.summary, QStringLiteral("下单成功"));
    QCOMPARE(shown.body, QStringLiteral("商品SKU 42，数量 1"));
    QVERIFY(shown.actions.size() == 2 && shown.actions.front() == QStringLiteral("default"));
    QCOMPARE(shown.expireTimeout, -1);
    QCOMPARE(shown.hints.value(QStringLiteral("urgency")).metaType(), QMetaType::fromType<uchar>());
    QCOMPARE(shown.hints.value(QStringLiteral("urgency")).value<uchar>(), urgencyByte);
    QCOMPARE(shown.hints.value(QStringLiteral("sound-name")).toString(), sound);
    QCOMPARE(shown.hints.value(QStringLiteral("desktop-entry")).toString(),
             QStringLiteral("org.trovix.Trovix"));
    QTRY_VERIFY_WITH_TIMEOUT(noCallPending(notifier), WAIT_MS);
}

void TestDesktopNotifier::bodyStaysTextForMarkupReaders()
{
    FakeNotificationService service;
    QVERIFY(service.isRegistered());
    DesktopNotifier notifier;
    // Markup characters must be escaped exactly once: "<b>" becomes "&lt;b&gt;" and "1&2" becomes
    // "1&amp;2". Escaping "&" after "<" would give "&amp;lt;" and fail the comparison.
    notifier.show({QStringLiteral("下单成功"), QStringLiteral("<b>1&2</b>"), Urgency::Normal, {}});
    QTRY_COMPARE_WITH_TIMEOUT(service.notifications().size(), 1, WAIT_MS);
    QCOMPARE(service.notifications().front().body, QStringLiteral("&lt;b&gt;1&amp;2&lt;/b&gt;"));
}

void TestDesktopNotifier::clickOnItsNotificationIsReported()
{
    FakeNotificationService service;
    QVERIFY(service.isRegistered());
    DesktopNotifier notifier;
    QSignalSpy clicked(&notifier, &DesktopNotifier::clicked);
    notifier.show({QStringLiteral("下单成功"), QString(), Urgency::Critical, {}});
    // The id that ties a click to this notification comes with the service's answer, so the click
    // is sent after that answer has been handled.
    QTRY_VERIFY_WITH_TIMEOUT(noCallPending(notifier), WAIT_MS);

    service.invokeAction(service.notifications().front().id, QStringLiteral("default"));
    QTRY_COMPARE_WITH_TIMEOUT(clicked.size(), 1, WAIT_MS);
}

// Each ignored signal is followed by one that counts: signals arrive in order,
// so once the counted one is in, the ignored one has been handled.
void TestDesktopNotifier::otherActionsAndClosedNotificationsAreIgnored()
{
    FakeNotificationService service;
    QVERIFY(service.isRegistered());
    DesktopNotifier notifier;
    QSignalSpy clicked(&notifier, &DesktopNotifier::clicked);
    notifier.show({QStringLiteral("first"), QString(), Urgency::Normal, {}});
    notifier.show({QStringLiteral("second"), QString(), Urgency::Normal, {}});
    QTRY_VERIFY_WITH_TIMEOUT(noCallPending(notifier), WAIT_MS);
    const uint first = service.notifications().at(0).id;
    const uint second = service.notifications().at(1).id;

    emit service.ActionInvoked(first, QStringLiteral("other"));
    // The sum is larger than either id, as with 1 and 2 giving 4, so it belongs to neither
    // notification.
    emit service.ActionInvoked(first + second + 1, QStringLiteral("default")); // someone else's
    emit service.ActionInvoked(second, QStringLiteral("default"));
    QTRY_COMPARE_WITH_TIMEOUT(clicked.size(), 1, WAIT_MS);

    // Once dismissed, the first id must no longer count, while a second click on the other
    // notification still does: one click before plus one here makes 2.
    service.dismiss(first);
    emit service.ActionInvoked(first, QStringLiteral("default"));
    emit service.ActionInvoked(second, QStringLiteral("default"));
    QTRY_COMPARE_WITH_TIMEOUT(clicked.size(), 2, WAIT_MS);
    QVERIFY(service.flush());
    QCOMPARE(clicked.size(), 2);
}

void TestDesktopNotifier::withoutServiceNothingWaits_data()
{
    QTest::addColumn<bool>("bus");
    QTest::addColumn<bool>("serviceThatNeverAnswers");
    QTest::newRow("no session bus") << false << false;
    QTest::newRow("no service on the bus") << true << false;
    QTest::newRow("a service that never answers") << true << true;
}

void TestDesktopNotifier::withoutServiceNothingWaits()
{
    QFETCH(bool, bus);
    QFETCH(bool, serviceThatNeverAnswers);
    std::unique_ptr<FakeNotificationService> service;
    if (serviceThatNeverAnswers) {
        service = std::make_unique<FakeNotificationService>(FakeNotificationService::Mode::Silent);
        QVERIFY(service->isRegistered());
    }
    auto notifier =
        std::make_unique<DesktopNotifier>(bus ? QDBusConnection::sessionBus() : QDBusConnection(QString()));

    // Times show() alone. A blocking call to the mute service would take far longer than the 2 s
    // allowed.
    QElapsedTimer showing;
    showing.start();
    notifier->show({QStringLiteral("下单成功"), QString(), Urgency::Critical, {}});
    QVERIFY2(showing.elapsed() < AT_ONCE_MS, qPrintable(QString::number(showing.elapsed())));

    if (serviceThatNeverAnswers) {
        QTRY_COMPARE_WITH_TIMEOUT(service->notifications().size(), 1, WAIT_MS);
        QVERIFY(!noCallPending(*notifier)); // still waiting for the answer, on its own
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(noCallPending(*notifier), WAIT_MS); // no one there, or no bus
    }
    // With the mute service a call is still open here, so this shows that destroying the notifier
    // drops the call instead of waiting for its answer.
    QElapsedTimer closing;
    closing.start();
    notifier.reset();
    QVERIFY2(closing.elapsed() < AT_ONCE_MS, qPrintable(QString::number(closing.elapsed())));
}

QTEST_MAIN(TestDesktopNotifier)
#include "TestDesktopNotifier.moc"
