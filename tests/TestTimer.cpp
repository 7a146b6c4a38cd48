#include "support/FakeClock.h"
#include "tasks/Timer.h"

#include <QtTest>

#include <stdexcept>
#include <thread>
#include <time.h>

namespace {

QDateTime at(int hour, int minute, int second, int msec = 0)
{
    return QDateTime(QDate(2026, 12, 16), QTime(hour, minute, second, msec));
}

// A clock the program has interrupted for shutting down: sleeps return at once.
class InterruptedClock final : public Clock
{
public:
    QDateTime now() const override { return at(9, 0, 0); }
    std::int64_t epochMilliseconds() const override { return now().toMSecsSinceEpoch(); }
    // Time stands still at 9:00 here, so a wait for 10:00 that looked only at the time would never
    // end.
    void sleep(double) override { ++sleeps; }
    bool interrupted() const override { return true; }

    int sleeps = 0;
};

} // namespace

class TestTimer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void parsesTheStartTime();
    void returnsAtTheFirstLookAtOrAfter_data();
    void returnsAtTheFirstLookAtOrAfter();
    void invalidStartTimes_data();
    void invalidStartTimes();
    void clockSetForwardDuringTheWait();
    void clockSetBackDuringTheWait();
    void interruptedClockEndsTheWait();
    void startTimeInADaylightSavingGap();
    void preparesOnlyAheadOfTheStart_data();
    void preparesOnlyAheadOfTheStart();
    void systemClockWakesAtTheWallClockTime_data();
    void systemClockWakesAtTheWallClockTime();
    void interruptWakesASystemClockWait_data();
    void interruptWakesASystemClockWait();
};

void TestTimer::initTestCase()
{
    // A zone with daylight saving, for the gap; no other case falls near a change.
    qputenv("TZ", "Europe/Berlin");
    ::tzset();
}

void TestTimer::parsesTheStartTime()
{
    FakeClock clock;
    // 2028 is a leap year, so this 29 February has to be accepted, while the one of 2027 is among
    // the invalid rows.
    const Timer timer(QStringLiteral("2028-02-29 23:59:58"), 0.5, clock);
    QCOMPARE(timer.buy_time, QDateTime(QDate(2028, 2, 29), QTime(23, 59, 58)));
    QCOMPARE(timer.sleepInterval, 0.5);
    // Leaves out the interval and the clock to check the default interval.
    QCOMPARE(Timer(QStringLiteral("2026-12-16 10:00:00")).sleepInterval, 0.5);
}

void TestTimer::returnsAtTheFirstLookAtOrAfter_data()
{
    QTest::addColumn<QDateTime>("clockStart");
    QTest::addColumn<QString>("buyTime");
    QTest::addColumn<double>("interval");
    QTest::addColumn<QList<int>>("sleepsMs");
    QTest::addColumn<QDateTime>("clockAtReturn");

    QTest::newRow("a minute past") << at(10, 1, 0) << "2026-12-16 10:00:00" << 0.5 << QList<int>{}
                                   << at(10, 1, 0);
    QTest::newRow("the same second") << at(10, 0, 0) << "2026-12-16 10:00:00" << 0.5 << QList<int>{}
                                     << at(10, 0, 0);
    QTest::newRow("later in the same second")
        << at(10, 0, 0, 400) << "2026-12-16 10:00:00" << 0.5 << QList<int>{} << at(10, 0, 0, 400);
    // The last sleep ends at the start time, not up to an interval after it.
    QTest::newRow("1.2 s ahead") << at(9, 59, 59, 800) << "2026-12-16 10:00:01" << 0.5
                                 << QList<int>{500, 500, 200} << at(10, 0, 1);
    QTest::newRow("a whole second ahead")
        << at(10, 0, 0) << "2026-12-16 10:00:01" << 0.5 << QList<int>{500, 500} << at(10, 0, 1);
    QTest::newRow("a millisecond ahead")
        << at(9, 59, 59, 999) << "2026-12-16 10:00:00" << 0.5 << QList<int>{1} << at(10, 0, 0);
    QTest::newRow("across midnight") << QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 900))
                                     << "2027-01-01 00:00:00" << 0.5 << QList<int>{100}
                                     << QDateTime(QDate(2027, 1, 1), QTime(0, 0));
    QTest::newRow("an interval of its own")
        << at(10, 0, 0) << "2026-12-16 10:00:01" << 0.25 << QList<int>{250, 250, 250, 250} << at(10, 0, 1);
    QTest::newRow("an interval longer than what is left")
        << at(10, 0, 0, 300) << "2026-12-16 10:00:01" << 2.0 << QList<int>{700} << at(10, 0, 1);
}

void TestTimer::returnsAtTheFirstLookAtOrAfter()
{
    QFETCH(QDateTime, clockStart);
    QFETCH(QString, buyTime);
    QFETCH(double, interval);
    QFETCH(QList<int>, sleepsMs);
    QFETCH(QDateTime, clockAtReturn);
    FakeClock clock(clockStart);

    Timer(buyTime, interval, clock).start();

    std::vector<double> sleeps;
    std::vector<QDateTime> wakes;
    QDateTime wake = clockStart;
    for (int msecs : sleepsMs) {
        sleeps.push_back(msecs / 1000.0);
        wakes.push_back(wake = wake.addMSecs(msecs));
    }
    QCOMPARE(clock.sleeps(), sleeps);
    // Each sleep asks for a time on the wall clock, not for a length.
    QCOMPARE(clock.wakeTimes(), wakes);
    QCOMPARE(clock.now(), clockAtReturn);
}

void TestTimer::invalidStartTimes_data()
{
    QTest::addColumn<QString>("buyTime");
    QTest::newRow("30 February") << "2026-02-30 10:00:00";
    QTest::newRow("29 February of a common year") << "2027-02-29 10:00:00";
    QTest::newRow("month 13") << "2026-13-01 10:00:00";
    QTest::newRow("hour 24") << "2026-12-16 24:00:00";
    QTest::newRow("second 60") << "2026-12-16 10:00:60";
    // The whole text has to match the format: surplus characters at either end are refused, not
    // trimmed or ignored.
    QTest::newRow("trailing characters") << "2026-12-16 10:00:00x";
    QTest::newRow("trailing blank") << "2026-12-16 10:00:00 ";
    QTest::newRow("trailing newline") << "2026-12-16 10:00:00\n";
    QTest::newRow("leading blank") << " 2026-12-16 10:00:00";
    QTest::newRow("no seconds") << "2026-12-16 10:00";
    QTest::newRow("ISO T") << "2026-12-16T10:00:00";
    QTest::newRow("two blanks") << "2026-12-16  10:00:00";
    QTest::newRow("year 0") << "0000-12-16 10:00:00";
    // These are digits in Unicode too, so a check for digits in general would let them through.
    QTest::newRow("full-width digits") << QStringLiteral("２０２６-12-16 10:00:00");
    QTest::newRow("empty") << "";
}

void TestTimer::invalidStartTimes()
{
    QFETCH(QString, buyTime);
    FakeClock clock;
    // start() is never called, so the exception has to come from the constructor.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, Timer(buyTime, 0.5, clock));
    QCOMPARE(clock.sleepCount(), 0);
}

void TestTimer::clockSetForwardDuringTheWait()
{
    FakeClock clock(at(10, 0, 0));
    // The first sleep ends at 12:00, past the start time, so the next look must end the wait. A
    // timer that worked out its sleeps in advance would take 7200 of them for the hour.
    clock.onSleep([&clock](int index, double) {
        if (index == 0)
            clock.setNow(at(12, 0, 0));
    });

    Timer(QStringLiteral("2026-12-16 11:00:00"), 0.5, clock).start();

    QCOMPARE(clock.sleepCount(), 1);
}

void TestTimer::clockSetBackDuringTheWait()
{
    FakeClock clock(at(10, 0, 0));
    // Without the jump, two sleeps of 0.5 s would do for the one second. The timer must compare
    // with the clock after each sleep instead of adding up the time it has slept.
    clock.onSleep([&clock](int index, double) {
        if (index == 0)
            clock.setNow(at(9, 59, 59));
    });

    Timer(QStringLiteral("2026-12-16 10:00:01"), 0.5, clock).start();

    // After the jump the clock is 2 s short again: four more sleeps.
    QCOMPARE(clock.sleepCount(), 5);
}

void TestTimer::interruptedClockEndsTheWait()
{
    InterruptedClock clock;
    Timer(QStringLiteral("2026-12-16 10:00:00"), 0.5, clock).start();
    // The interruption has to be noticed before the first sleep, not after it.
    QCOMPARE(clock.sleeps, 0);
}

void TestTimer::startTimeInADaylightSavingGap()
{
    // In Berlin the clocks go from 02:00 straight to 03:00 that night: 02:30 never
    // shows, and the wait ends at the first look after the jump.
    const QDateTime beforeTheGap(QDate(2027, 3, 28), QTime(1, 59, 59));
    FakeClock clock(beforeTheGap);

    Timer(QStringLiteral("2027-03-28 02:30:00"), 0.5, clock).start();

    QCOMPARE(clock.sleeps(), (std::vector<double>{0.5, 0.5}));
    QCOMPARE(clock.now(), beforeTheGap.addSecs(1));
    QCOMPARE(clock.now().time(), QTime(3, 0));
}

void TestTimer::preparesOnlyAheadOfTheStart_data()
{
    QTest::addColumn<QDateTime>("clockStart");
    QTest::addColumn<int>("aheadSeconds");
    QTest::addColumn<QList<QDateTime>>("preparedAt");

    // Start time 10:00:00; looks every half second, the last one at the start time.
    QTest::newRow("from the lead on")
        << at(9, 59, 58, 800) << 1 << QList<QDateTime>{at(9, 59, 59, 300), at(9, 59, 59, 800)};
    QTest::newRow("nearer than the lead at the first look")
        << at(9, 59, 59) << 50 << QList<QDateTime>{at(9, 59, 59), at(9, 59, 59, 500)};
    QTest::newRow("start time past") << at(10, 0, 0, 1) << 50 << QList<QDateTime>{};
    QTest::newRow("at the start time") << at(10, 0, 0) << 50 << QList<QDateTime>{};
}

void TestTimer::preparesOnlyAheadOfTheStart()
{
    QFETCH(QDateTime, clockStart);
    QFETCH(int, aheadSeconds);
    QFETCH(QList<QDateTime>, preparedAt);
    FakeClock clock(clockStart);
    QList<QDateTime> prepared;
    Timer timer(QStringLiteral("2026-12-16 10:00:00"), 0.5, clock);
    timer.prepareAhead(std::chrono::seconds(aheadSeconds), [&] { prepared << clock.now(); });

    timer.start();

    QCOMPARE(prepared, preparedAt);
    QCOMPARE(clock.now(), std::max(clockStart, at(10, 0, 0)));
}

// The two waits of the system's clock: asleep to the end, or awake for its last millisecond.
static void sleepUntilOn(Clock& clock, bool exactly, std::int64_t wake)
{
    if (exactly)
        clock.sleepUntilExactly(wake);
    else
        clock.sleepUntil(wake);
}

static void addSystemClockWaitRows()
{
    QTest::addColumn<bool>("exactly");
    QTest::newRow("asleep") << false;
    QTest::newRow("awake at the end") << true;
}

void TestTimer::systemClockWakesAtTheWallClockTime_data()
{
    addSystemClockWaitRows();
}

void TestTimer::systemClockWakesAtTheWallClockTime()
{
    QFETCH(bool, exactly);
    const auto clock = Clock::makeSystem();
    const std::int64_t wake = clock->epochMilliseconds() + 30;
    sleepUntilOn(*clock, exactly, wake);
    QVERIFY(clock->epochMilliseconds() >= wake);
    // A time already past returns at once.
    sleepUntilOn(*clock, exactly, wake - 1000);
}

void TestTimer::interruptWakesASystemClockWait_data()
{
    addSystemClockWaitRows();
}

void TestTimer::interruptWakesASystemClockWait()
{
    QFETCH(bool, exactly);
    const auto clock = Clock::makeSystem();
    // Before the wait begins or during it: either way the wait ends, an hour early.
    std::thread interrupter([&clock] { clock->interrupt(); });
    sleepUntilOn(*clock, exactly, clock->epochMilliseconds() + 3600 * 1000);
    interrupter.join();
    QVERIFY(clock->interrupted());
    // Once interrupted, later waits end at once.
    sleepUntilOn(*clock, exactly, clock->epochMilliseconds() + 3600 * 1000);
}

QTEST_GUILESS_MAIN(TestTimer)
#include "TestTimer.moc"
