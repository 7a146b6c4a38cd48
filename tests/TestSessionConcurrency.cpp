// End followed at once by Start: the GUI thread fetches a new QR image while the
// cancelled login worker still finishes its last poll, the validation and the
// saving of the cookie file. The session must keep every cookie of both threads.
#include "net/CookieJar.h"
#include "practice/FakeShop.h"
#include "practice/FakeShopLogin.h"
#include "shop/Session.h"
#include "support/FakeClock.h"
#include "support/ShopRoad.h"
#include "support/TestProgramDir.h"
#include "tasks/TicketThread.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>

namespace {

const QString COOKIE_FILE = QStringLiteral("cookies/jd.cookies");

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// The number in a value the fake shop handed out ("token12" → "12").
std::string serialOf(const std::string& value)
{
    return value.substr(value.find_first_of("0123456789"));
}

// What is wrong with a jar, given as its lines, after a login while QR images
// kept coming in; empty when nothing is. `thor` is the login it must hold, and
// its scan token must be one of `tokens`.
QString problemsOf(const std::vector<std::string>& lines, const std::string& thor,
                   const std::vector<std::string>& tokens)
{
    std::vector<CookieJar::Key> keys;
    for (const auto& line : lines) {
        const auto key = CookieJar::keyOf(line);
        if (!key)
            return QStringLiteral("unreadable line: ") + qs(line);
        if (std::find(keys.begin(), keys.end(), *key) != keys.end())
            return QStringLiteral("cookie held twice: ") + qs(key->name);
        keys.push_back(*key);
    }
    CookieJar jar;
    jar.addLines(lines);
    if (jar.value("thor") != thor)
        return QStringLiteral("thor is %1, not %2").arg(qs(jar.value("thor").value_or("missing")), qs(thor));
    for (const char* name : {"pin", "unick"})
        if (!jar.value(name))
            return QStringLiteral("lost ") + QLatin1String(name);
    const auto token = jar.value("wlfstk_smdl");
    if (!token || std::find(tokens.begin(), tokens.end(), *token) == tokens.end())
        return QStringLiteral("stale or lost wlfstk_smdl: ") + qs(token.value_or("missing"));
    // Both cookies of one image reply: from different replies, a change was seen half done.
    const auto key = jar.value("QRCodeKey");
    if (!key || serialOf(*key) != serialOf(*token))
        return QStringLiteral("QRCodeKey %1 with wlfstk_smdl %2")
            .arg(qs(key.value_or("missing")), qs(*token));
    return {};
}

QString fileProblems(const QByteArray& file, const std::string& thor, const std::vector<std::string>& tokens)
{
    const auto lines = CookieJar::deserialize(file.toStdString());
    if (!lines)
        return QStringLiteral("the cookie file does not decode");
    return problemsOf(*lines, thor, tokens);
}

void waitUntil(std::atomic<int>& count, int target)
{
    for (int seen = count.load(); seen < target; seen = count.load())
        count.wait(seen);
}

} // namespace

class TestSessionConcurrency : public QObject
{
    Q_OBJECT

private slots:
    void endThenStartWhileTheLastPollBringsATicket();
    void imagesWhileLoginsRepeat();
};

// The worker's last poll, its validation and its save each overlap new images
// on the GUI thread; the poll and validation replies are stored only after
// newer images replaced the token they were sent with.
void TestSessionConcurrency::endThenStartWhileTheLastPollBringsATicket()
{
    FakeShop shop;
    FakeShopLogin login(shop);
    for (int iteration = 0; iteration < 40; ++iteration) {
        const QByteArray round = "iteration " + QByteArray::number(iteration) + ": ";
        FakeClock clock;
        TestProgramDir dir;
        Session session(SessionEnvironment{dir.path(), shop.network(), &clock});
        TicketThread worker(session);
        QSignalSpy texts(&worker, &TicketThread::ticketSignal);
        // QThread's bookkeeping is invisible to ThreadSanitizer; this makes the run's end visible.
        std::atomic<bool> runEnded{false};
        QObject::connect(
            &worker, &QThread::finished, &worker, [&] { runEnded.store(true, std::memory_order_release); },
            Qt::DirectConnection);

        std::binary_semaphore endPressed{0};
        std::atomic<int> imagesAfterEnd{0};
        const int lastPoll = login.pollCount() + 2;
        login.confirmAfter(1);
        login.onPoll([&](int poll) {
            if (poll != lastPoll)
                return;
            worker.pause();
            endPressed.release();
            waitUntil(imagesAfterEnd, 2);
        });
        login.onValidation([&] { waitUntil(imagesAfterEnd, 4); });

        const std::size_t firstToken = login.tokens().size();
        QVERIFY(session.getQRcode());
        worker.start();
        QVERIFY2(endPressed.try_acquire_for(std::chrono::seconds(30)), round + "the last poll never came");
        bool imagesFailed = false;
        do {
            try {
                session.getQRcode();
            } catch (const std::exception&) {
                imagesFailed = true;
                imagesAfterEnd = 1000; // free the shop's side before failing
            }
            imagesAfterEnd.fetch_add(1);
            imagesAfterEnd.notify_all();
        } while (!imagesFailed && !worker.isFinished());
        QVERIFY(worker.wait(QDeadlineTimer(30000)));
        QVERIFY(runEnded.load(std::memory_order_acquire));
        login.onPoll({});
        login.onValidation({});
        QVERIFY2(!imagesFailed, round + "an image request failed");

        QCOMPARE(texts.count(), 1);
        QCOMPARE(texts.at(0).at(0).toString(), QStringLiteral("成功"));
        QVERIFY(session.isLogin);
        QVERIFY(imagesAfterEnd >= 4);

        const auto tokens = login.tokens();
        const std::string thor = login.logins().back();
        const QString inJar = problemsOf(session.sess->jar().lines(), thor, {tokens.back()});
        QVERIFY2(inJar.isEmpty(), round + inJar.toUtf8());
        // Saved after the validation, which came after the fourth new image.
        const std::vector<std::string> savable(tokens.begin() + firstToken + 4, tokens.end());
        const QString inFile = fileProblems(dir.read(COOKIE_FILE), thor, savable);
        QVERIFY2(inFile.isEmpty(), round + inFile.toUtf8());
    }
}

// Free-running: one thread fetches images without pause while another logs in
// again and again, saving the cookie file after each login.
void TestSessionConcurrency::imagesWhileLoginsRepeat()
{
    ShopRoad road{{.parts = ShopRoad::Login, .loggedIn = false}};
    Session& session = road.session();
    FakeShopLogin& login = road.login();
    QVERIFY(session.getQRcode());

    std::mutex failuresMutex;
    QStringList failures;
    auto fail = [&](const QString& text) {
        std::lock_guard lock(failuresMutex);
        failures << text;
    };
    std::atomic<bool> loginsDone{false};
    std::atomic<int> overlapped{0};

    std::thread images([&] {
        try {
            for (int count = 0; !loginsDone || count < 200; ++count)
                session.getQRcode();
        } catch (const std::exception& error) {
            fail(QStringLiteral("image: ") + QString::fromUtf8(error.what()));
        }
    });
    std::thread logins([&] {
        try {
            for (int round = 0; round < 60; ++round) {
                login.confirmAfter(1);
                TicketResult poll;
                for (int tries = 0; tries < 3 && !poll.hasTicket(); ++tries)
                    poll = session.getQRcodeTicket();
                const std::size_t tokensBefore = login.tokens().size();
                if (!poll.hasTicket() || !session.validateQRcodeTicket(poll.ticket)) {
                    fail(QStringLiteral("round %1: no login").arg(round));
                    break;
                }
                session.isLogin = true;
                session.saveCookies();
                if (login.tokens().size() > tokensBefore)
                    ++overlapped;
                QFile file(road.dir.filePath(COOKIE_FILE));
                file.open(QIODevice::ReadOnly);
                const QString problems = fileProblems(file.readAll(), login.logins().back(), login.tokens());
                if (!problems.isEmpty())
                    fail(QStringLiteral("round %1: ").arg(round) + problems);
            }
        } catch (const std::exception& error) {
            fail(QStringLiteral("login: ") + QString::fromUtf8(error.what()));
        }
        loginsDone = true;
    });
    images.join();
    logins.join();

    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
    QCOMPARE(login.logins().size(), 60u);
    const QString inJar =
        problemsOf(session.sess->jar().lines(), login.logins().back(), {login.tokens().back()});
    QVERIFY2(inJar.isEmpty(), qPrintable(inJar));
    qInfo("%d of 60 logins had images arrive during their validation and save; %zu images in all",
          overlapped.load(), login.tokens().size());
}

QTEST_GUILESS_MAIN(TestSessionConcurrency)
#include "TestSessionConcurrency.moc"
