/*
 * Checks a timer that parses a start time when constructed and then, in start(), sleeps in fixed
 * intervals until its clock has reached that time. The clock is passed in, so a test can choose
 * the starting moment, move the time during a sleep and count the sleeps. An unusable start time
 * has to fail in the constructor, before any waiting.
 */
#include "FakeClock.h"
#include "Timer.h"

#include <QtTest>

#include <stdexcept>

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
    void parsesTheStartTime();
    void returnsAtTheFirstLookAtOrAfter_data();
    void returnsAtTheFirstLookAtOrAfter();
    void invalidStartTimes_data();
    void invalidStartTimes();
    void clockSetForwardDuringTheWait();
    void clockSetBackDuringTheWait();
    void interruptedClockEndsTheWait();
};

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
    QTest::addColumn<int>("sleeps");
    QTest::addColumn<QDateTime>("clockAtReturn");

    QTest::newRow("a minute past") << at(10, 1, 0) << "2026-12-16 10:00:00" << 0.5 << 0 << at(10, 1, 0);
    QTest::newRow("the same second") << at(10, 0, 0) << "2026-12-16 10:00:00" << 0.5 << 0 << at(10, 0, 0);
    QTest::newRow("later in the same second")
        << at(10, 0, 0, 400) << "2026-12-16 10:00:00" << 0.5 << 0 << at(10, 0, 0, 400);
    // 9:59:59.8 plus two sleeps is 10:00:00.8, still short; the third gives 10:00:01.3. The wait
    // may thus overshoot by less than one interval, as the last sleep isn't shortened.
    QTest::newRow("1.2 s ahead") << at(9, 59, 59, 800) << "2026-12-16 10:00:01" << 0.5 << 3
                                 << at(10, 0, 1, 300);
    QTest::newRow("across midnight") << QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 900))
                                     << "2027-01-01 00:00:00" << 0.5 << 1
                                     << QDateTime(QDate(2027, 1, 1), QTime(0, 0, 0, 400));
    QTest::newRow("an interval of its own")
        << at(10, 0, 0) << "2026-12-16 10:00:01" << 0.25 << 4 << at(10, 0, 1);
}

void TestTimer::returnsAtTheFirstLookAtOrAfter()
{
    QFETCH(QDateTime, clockStart);
    QFETCH(QString, buyTime);
    QFETCH(double, interval);
    QFETCH(int, sleeps);
    QFETCH(QDateTime, clockAtReturn);
    FakeClock clock(clockStart);

    Timer(buyTime, interval, clock).start();

    // Compares the number of sleeps and the length of each one; a row with 0 sleeps expects an
    // empty list.
    QCOMPARE(clock.sleeps(), std::vector<double>(sleeps, interval));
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

QTEST_GUILESS_MAIN(TestTimer)
#include "TestTimer.moc"
