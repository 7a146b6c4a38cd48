#include "ui/KeychainCredentialStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Set in a child run of this executable: the wait in milliseconds that the
// child gives its store. The child starts with a session bus of the test's choosing.
const char* CHILD_WAIT = "TROVIX_TEST_STORE_WAIT";

// Set in a child run instead: the milliseconds the child lets the window's
// kind of read wait on a bus that never answers.
const char* CHILD_LATER = "TROVIX_TEST_STORE_LATER";

// Exits 0 when the read is still unanswered at the end and the store not given
// up: a keyring behind an open unlock prompt answers whenever the user does.
int runLaterChild(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    KeychainCredentialStore store(std::chrono::milliseconds(100));
    QObject context;
    bool answered = false;
    store.readLater(&context, [&](const std::optional<QString>&) { answered = true; });
    QTimer::singleShot(qEnvironmentVariableIntValue(CHILD_LATER), &app, &QCoreApplication::quit);
    app.exec();
    if (answered)
        return 2;
    return store.remembers() ? 0 : 3;
}

// Exercises a store that cannot be reached; prints the milliseconds it took and
// exits 0 when the password was kept for this run all the same.
int runChild(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    KeychainCredentialStore store(std::chrono::milliseconds(qEnvironmentVariableIntValue(CHILD_WAIT)));
    QElapsedTimer elapsed;
    elapsed.start();
    if (store.read())
        return 2;
    if (store.remembers())
        return 3;
    store.write(QStringLiteral("run-only"));
    if (store.read() != QStringLiteral("run-only"))
        return 4;
    store.remove();
    if (store.read())
        return 5;
    std::printf("%lld\n", static_cast<long long>(elapsed.elapsed()));
    return 0;
}

// A socket that takes connections into its backlog and never answers them: a
// bus that hangs. Closed when it goes out of scope.
class SilentSocket
{
public:
    explicit SilentSocket(const QString& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::strncpy(address.sun_path, name.constData(), sizeof address.sun_path - 1);
        listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 16) == 0;
    }
    ~SilentSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

    bool listening() const { return listening_; }

private:
    int fd_;
    bool listening_ = false;
};

} // namespace

class TestCredentialStore : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanupTestCase();

    void writeReadRemove();
    void laterCallsAnswerFromTheEventLoop();
    void unreachableStoreKeepsPasswordForThisRun_data();
    void unreachableStoreKeepsPasswordForThisRun();
    void silentBusIsWaitedForPastTheBlockingWait();
};

void TestCredentialStore::init()
{
    KeychainCredentialStore().remove();
}

void TestCredentialStore::cleanupTestCase()
{
    KeychainCredentialStore().remove();
}

void TestCredentialStore::writeReadRemove()
{
    KeychainCredentialStore store;
    QVERIFY(!store.read());
    QVERIFY2(store.remembers(), "run the test inside dbus-run-session with gnome-keyring unlocked");
    store.write(QStringLiteral("密码 12345"));
    QCOMPARE(KeychainCredentialStore().read(), std::optional<QString>(QStringLiteral("密码 12345")));
    store.write(QStringLiteral("54321"));
    QCOMPARE(KeychainCredentialStore().read(), std::optional<QString>(QStringLiteral("54321")));
    store.remove();
    store.remove(); // no entry is no failure
    QVERIFY(store.remembers());
    QVERIFY(!KeychainCredentialStore().read());
}

// The window's calls: nothing waits, and the answers come in the order asked.
void TestCredentialStore::laterCallsAnswerFromTheEventLoop()
{
    KeychainCredentialStore store;
    QObject context;
    QStringList answers;
    const auto read = [&] {
        store.readLater(&context, [&](const std::optional<QString>& password) {
            answers << (password ? *password : QStringLiteral("(none)"));
        });
    };
    read();
    store.writeLater(QStringLiteral("后来 7788"), &context, [&] { answers << QStringLiteral("written"); });
    read();
    store.removeLater(&context, [&] { answers << QStringLiteral("removed"); });
    read();
    QVERIFY(answers.isEmpty());
    QTRY_COMPARE(answers, QStringList({QStringLiteral("(none)"), QStringLiteral("written"),
                                       QStringLiteral("后来 7788"), QStringLiteral("removed"),
                                       QStringLiteral("(none)")}));
    QVERIFY(store.remembers());

    // A context gone before the answer hears nothing.
    auto gone = std::make_unique<QObject>();
    bool heard = false;
    store.readLater(gone.get(), [&](const std::optional<QString>&) { heard = true; });
    gone.reset();
    read();
    QTRY_COMPARE(answers.size(), 6);
    QVERIFY(!heard);
}

void TestCredentialStore::unreachableStoreKeepsPasswordForThisRun_data()
{
    QTest::addColumn<bool>("silentBus");
    QTest::newRow("no session bus") << false;
    QTest::newRow("a bus that never answers") << true;
}

void TestCredentialStore::unreachableStoreKeepsPasswordForThisRun()
{
    QFETCH(bool, silentBus);
    const int wait = 400;
    QTemporaryDir dir;
    const QString busPath = dir.filePath(QStringLiteral("bus"));
    std::optional<SilentSocket> silent;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"})
        environment.remove(QString::fromLatin1(name));
    if (silentBus) {
        silent.emplace(busPath);
        QVERIFY(silent->listening());
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") + busPath);
    }
    environment.insert(QString::fromLatin1(CHILD_WAIT), QString::number(wait));

    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(child.state() == QProcess::NotRunning, 30000);
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, child.readAllStandardError().constData());

    // One wait at most: a store that failed once is not asked again.
    const int elapsed = child.readAllStandardOutput().trimmed().toInt();
    QVERIFY2(elapsed < 2 * wait, qPrintable(QString::number(elapsed)));
    if (silentBus) // the whole wait, give or take a coarse timer's 5 %
        QVERIFY2(elapsed >= wait * 9 / 10, qPrintable(QString::number(elapsed)));
}

// The blocking calls give a silent store up after their wait (100 ms here);
// the window's read waits on, ten times as long in this child, and longer in
// the program: as long as the store takes.
void TestCredentialStore::silentBusIsWaitedForPastTheBlockingWait()
{
    QTemporaryDir dir;
    const QString busPath = dir.filePath(QStringLiteral("bus"));
    SilentSocket silent(busPath);
    QVERIFY(silent.listening());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + busPath);
    environment.insert(QString::fromLatin1(CHILD_LATER), QStringLiteral("1000"));

    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(child.state() == QProcess::NotRunning, 30000);
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, child.readAllStandardError().constData());
}

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsSet(CHILD_WAIT))
        return runChild(argc, argv);
    if (qEnvironmentVariableIsSet(CHILD_LATER))
        return runLaterChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestCredentialStore test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "TestCredentialStore.moc"
