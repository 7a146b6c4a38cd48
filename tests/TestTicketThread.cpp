#include "net/CookieJar.h"
#include "support/ShopRoad.h"
#include "tasks/TicketThread.h"

#include <QtTest>

#include <memory>

namespace {

const QString CANCELLED = QStringLiteral("已取消登录");
const QString EXPIRED = QStringLiteral("二维码过期，请重新获取扫描");
const QString REFUSED = QStringLiteral("二维码信息校验失败");
const QString SUCCESS = QStringLiteral("成功");
const QString COOKIE_FILE = QStringLiteral("cookies/jd.cookies");

using Poll = FakeShopLogin::Poll;

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// The value of a cookie in a cookie file's bytes; empty when the file does
// not decode or lacks it.
QString cookieIn(const QByteArray& file, const std::string& name)
{
    const auto lines = CookieJar::deserialize(file.toStdString());
    if (!lines)
        return {};
    CookieJar jar;
    jar.addLines(*lines);
    return qs(jar.value(name).value_or(""));
}

// A login as the window runs it: a session on the shop's login pages whose
// QR code has been fetched, and the login worker on it, its texts recorded.
struct LoginRun : ShopRoad
{
    std::unique_ptr<TicketThread> worker;
    std::unique_ptr<QSignalSpy> texts;
    std::atomic<int> runsEnded{0};

    // `cookieFile`: what the program directory holds before the session reads it.
    explicit LoginRun(const QByteArray& cookieFile = {})
        : ShopRoad({.parts = ShopRoad::Login, .loggedIn = false, .session = false})
    {
        if (!cookieFile.isEmpty())
            dir.write(COOKIE_FILE, cookieFile);
        openSession().getQRcode();
        worker = std::make_unique<TicketThread>(session());
        texts = std::make_unique<QSignalSpy>(worker.get(), &TicketThread::ticketSignal);
        // QThread's own bookkeeping of a finished run is invisible to ThreadSanitizer;
        // this release makes everything the run did visible to the waiting test.
        QObject::connect(
            worker.get(), &QThread::finished, worker.get(),
            [this] { runsEnded.fetch_add(1, std::memory_order_release); }, Qt::DirectConnection);
    }

    // Starts the worker and waits for its run to end.
    bool run()
    {
        // Read before the start, so that the check below demands exactly one more ended run: 0
        // becomes 1 on a first run, 1 becomes 2 on a second. The acquiring load there pairs with
        // the release in the constructor's lambda; wait() alone gives false if 30 s pass.
        const int ended = runsEnded.load(std::memory_order_acquire);
        worker->start();
        return worker->wait(QDeadlineTimer(30000)) && runsEnded.load(std::memory_order_acquire) == ended + 1;
    }

    QStringList textList() const
    {
        QStringList list;
        for (const auto& arguments : *texts)
            list << arguments.at(0).toString();
        return list;
    }
};

} // namespace

// Lets a Poll travel through a QTest data column and QFETCH. The macro specializes a Qt template,
// so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(FakeShopLogin::Poll)

class TestTicketThread : public QObject
{
    Q_OBJECT

private slots:
    void ticketOnTheFirstPoll();
    void noTicketIn85Polls_data();
    void noTicketIn85Polls();
    void endDuringSleep_data();
    void endDuringSleep();
    void endDuringPoll_data();
    void endDuringPoll();
    void pauseWhileIdleThenStart();
    void startsAgainAfterACancel();
    void refusedValidation();
    void failedPollIsRetriedThenGivenUp_data();
    void failedPollIsRetriedThenGivenUp();
    void flagAndCookieFileComeBeforeSuccess();
    void cookieFileFailureIsDropped();
    void fullLoginIsRestoredAtTheNextStart();
};

void TestTicketThread::ticketOnTheFirstPoll()
{
    LoginRun rig;
    rig.login().confirmAfter(0);
    QVERIFY(rig.run());

    QCOMPARE(rig.textList(), QStringList{SUCCESS});
    QCOMPARE(rig.login().pollCount(), 1);
    QCOMPARE(rig.clock.sleepCount(), 0);
    QCOMPARE(rig.login().validationCount(), 1);
    QVERIFY(rig.session().isLogin);
}

void TestTicketThread::noTicketIn85Polls_data()
{
    QTest::addColumn<Poll>("answer");
    QTest::newRow("not scanned") << Poll::notScanned();
    QTest::newRow("awaiting confirmation") << Poll::withCode(FakeShopLogin::AWAITING_CONFIRMATION);
    QTest::newRow("HTTP 502") << Poll::httpStatus(502);
    QTest::newRow("blank ticket") << Poll::confirmedWithBlankTicket();
}

void TestTicketThread::noTicketIn85Polls()
{
    QFETCH(Poll, answer);
    LoginRun rig;
    rig.login().setPolls(std::vector<Poll>(85, answer));
    int textsAtLastSleep = -1;
    int pollsAtLastSleep = -1;
    rig.clock.onSleep([&](int index, double) {
        if (index == 84) {
            textsAtLastSleep = rig.texts->count();
            pollsAtLastSleep = rig.login().pollCount();
        }
    });
    QVERIFY(rig.run());

    QCOMPARE(rig.textList(), QStringList{EXPIRED});
    QCOMPARE(rig.login().pollCount(), 85);
    QCOMPARE(rig.clock.sleeps(), std::vector<double>(85, 2.0));
    QCOMPARE(pollsAtLastSleep, 85);
    QCOMPARE(textsAtLastSleep, 0); // the text comes after the last sleep, not after the last poll
    QCOMPARE(rig.login().validationCount(), 0);
    QVERIFY(!rig.session().isLogin);
}

void TestTicketThread::endDuringSleep_data()
{
    QTest::addColumn<int>("sleep");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("polls");

    // Poll n + 1 precedes sleep n, so a pause in sleep 0 leaves 1 poll and one in sleep 40 leaves
    // 41. The request is noticed only after that sleep, before another poll is sent.
    QTest::newRow("first sleep") << 0 << CANCELLED << 1;
    QTest::newRow("a middle sleep") << 40 << CANCELLED << 41;
    // Once sleep 84 is over the loop is done and the request isn't looked at again, so the run
    // ends as an expired code rather than a cancelled login.
    QTest::newRow("last sleep: no check comes") << 84 << EXPIRED << 85;
}

void TestTicketThread::endDuringSleep()
{
    QFETCH(int, sleep);
    QFETCH(QString, text);
    QFETCH(int, polls);

    LoginRun rig;
    rig.clock.onSleep([&](int index, double) {
        if (index == sleep)
            rig.worker->pause();
    });
    QVERIFY(rig.run());

    QCOMPARE(rig.textList(), QStringList{text});
    QCOMPARE(rig.login().pollCount(), polls);
    QCOMPARE(rig.clock.sleepCount(), polls); // the sleep under way is finished
}

void TestTicketThread::endDuringPoll_data()
{
    QTest::addColumn<int>("poll");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("sleeps");

    // Polls are numbered from 1, unlike sleeps, and confirmAfter(2) puts the ticket in poll 3. A
    // pause during poll 3 comes too late: the ticket is used, after the 2 sleeps that followed
    // polls 1 and 2. A pause during poll 2 still lets the second sleep run, and then cancels.
    QTest::newRow("the poll that brings the ticket") << 3 << SUCCESS << 2;
    QTest::newRow("a poll without a ticket") << 2 << CANCELLED << 2;
}

void TestTicketThread::endDuringPoll()
{
    QFETCH(int, poll);
    QFETCH(QString, text);
    QFETCH(int, sleeps);

    LoginRun rig;
    rig.login().confirmAfter(2);
    rig.login().onPoll([&](int index) {
        if (index == poll)
            rig.worker->pause();
    });
    QVERIFY(rig.run());

    QCOMPARE(rig.textList(), QStringList{text});
    QCOMPARE(rig.login().pollCount(), poll);
    QCOMPARE(rig.clock.sleepCount(), sleeps);
    QCOMPARE(bool(rig.session().isLogin), text == SUCCESS);
}

void TestTicketThread::pauseWhileIdleThenStart()
{
    LoginRun rig;
    rig.login().confirmAfter(1);
    rig.worker->pause();
    QVERIFY(rig.run());

    QCOMPARE(rig.textList(), QStringList{SUCCESS});
    QCOMPARE(rig.login().pollCount(), 2);
    QCOMPARE(rig.clock.sleeps(), std::vector<double>{2.0});
}

void TestTicketThread::startsAgainAfterACancel()
{
    LoginRun rig;
    rig.clock.onSleep([&](int index, double) {
        if (index == 0)
            rig.worker->pause();
    });
    QVERIFY(rig.run());
    rig.session().getQRcode();
    rig.login().confirmAfter(0);
    QVERIFY(rig.run());

    QCOMPARE(rig.textList(), (QStringList{CANCELLED, SUCCESS}));
    QCOMPARE(rig.login().pollCount(), 2);
    QVERIFY(rig.session().isLogin);
}

void TestTicketThread::refusedValidation()
{
    // An earlier login that the shop no longer accepts: the file must survive.
    const QByteArray oldFile = QByteArray::fromStdString(
        CookieJar::serialize({"#HttpOnly_.jd.com\tTRUE\t/\tTRUE\t0\tthor\texpired-login"}));
    LoginRun rig(oldFile);
    QVERIFY(!rig.session().isLogin);
    rig.login().confirmAfter(0);
    rig.login().refuseTickets();
    QVERIFY(rig.run());

    QCOMPARE(rig.textList(), QStringList{REFUSED});
    QCOMPARE(rig.login().pollCount(), 1);
    QCOMPARE(rig.login().validationCount(), 1);
    QVERIFY(!rig.session().isLogin);
    QCOMPARE(rig.dir.read(COOKIE_FILE), oldFile);
}

void TestTicketThread::failedPollIsRetriedThenGivenUp_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<int>("sleeps");
    QTest::newRow("two failures, then the confirmation") << 2 << true << 4;
    QTest::newRow("three failures in a row") << 3 << false << 4;
}

// The user may be confirming on the phone while the network drops: a failed
// poll is tried again at the usual cadence, and a login given up says so.
void TestTicketThread::failedPollIsRetriedThenGivenUp()
{
    QFETCH(int, failures);
    QFETCH(bool, loggedIn);
    QFETCH(int, sleeps);
    LoginRun rig;
    std::vector<Poll> polls{Poll::notScanned(), Poll::notScanned()};
    // libcurl sends a request once more when a reused connection drops before any
    // answer: the first failed poll is two dropped connections, a later one on
    // the new connection only one.
    polls.push_back(Poll::droppedConnection());
    for (int failure = 0; failure < failures; ++failure)
        polls.push_back(Poll::droppedConnection());
    polls.push_back(Poll::confirmed());
    rig.login().setPolls(polls);
    QVERIFY(rig.run());

    QCOMPARE(rig.clock.sleepCount(), sleeps);
    QCOMPARE(rig.session().isLogin, loggedIn);
    QCOMPARE(rig.login().validationCount(), loggedIn ? 1 : 0);
    const QStringList texts = rig.textList();
    QCOMPARE(texts.size(), 1);
    if (loggedIn) {
        QCOMPARE(texts.front(), SUCCESS);
    } else {
        QVERIFY2(texts.front().startsWith(TicketThread::LOGIN_FAILED), qPrintable(texts.front()));
        QVERIFY(texts.front().size() > TicketThread::LOGIN_FAILED.size()); // the reason follows
        QVERIFY(!rig.dir.exists(COOKIE_FILE));
    }
}

void TestTicketThread::flagAndCookieFileComeBeforeSuccess()
{
    LoginRun rig;
    rig.login().confirmAfter(0);
    bool loggedInAtSignal = false;
    QString thorInFileAtSignal;
    QObject::connect(
        rig.worker.get(), &TicketThread::ticketSignal, rig.worker.get(),
        [&](const QString&) {
            loggedInAtSignal = rig.session().isLogin;
            thorInFileAtSignal = cookieIn(rig.dir.read(COOKIE_FILE), "thor");
        },
        Qt::DirectConnection);
    QVERIFY(rig.run());

    QCOMPARE(rig.textList(), QStringList{SUCCESS});
    QVERIFY(loggedInAtSignal);
    QCOMPARE(thorInFileAtSignal, qs(rig.login().logins().back()));
}

void TestTicketThread::cookieFileFailureIsDropped()
{
    LoginRun rig;
    rig.dir.write(QStringLiteral("cookies"), "a file where the cookie directory belongs");
    rig.login().confirmAfter(0);
    QVERIFY(rig.run());

    QCOMPARE(rig.textList(), QStringList{SUCCESS});
    QVERIFY(rig.session().isLogin);
    QVERIFY(!rig.dir.exists(COOKIE_FILE));
}

void TestTicketThread::fullLoginIsRestoredAtTheNextStart()
{
    LoginRun rig;
    QCOMPARE(rig.shop.requestsTo("order.jd.com", "/center/list.action").size(), 0u); // no file, no login test
    rig.login().confirmAfter(3);
    QVERIFY(rig.run());
    QCOMPARE(rig.textList(), QStringList{SUCCESS});

    const QByteArray file = rig.dir.read(COOKIE_FILE);
    for (const auto& name : FakeShopLogin::loginCookieNames()) {
        QVERIFY2(rig.session().sess->jar().value(name), name.c_str());
        QCOMPARE(cookieIn(file, name), qs(*rig.session().sess->jar().value(name)));
    }

    Session restored(rig.environment());
    QVERIFY(restored.isLogin);
    const auto loginTests = rig.shop.requestsTo("order.jd.com", "/center/list.action");
    QCOMPARE(loginTests.size(), 1u);
    QVERIFY(loginTests[0].header("Cookie").value_or("").find("thor=" + rig.login().logins().back()) !=
            std::string::npos);
}

QTEST_GUILESS_MAIN(TestTicketThread)
#include "TestTicketThread.moc"
