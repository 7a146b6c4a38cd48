#include "support/ForkedChild.h"
#include "ui/SingleInstance.h"
#include "ui/TrovixApp.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int WAIT_MS = 15000;

const QString LOCK = QStringLiteral(".trovix.lock");

// The practice program, started as a user starts it, on its own data folder.
struct PracticeCopy
{
    explicit PracticeCopy(const QString& dataHome)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(environment);
        process.setProgram(QStringLiteral(TROVIX_PRACTICE));
        process.start();
    }

    ~PracticeCopy()
    {
        process.kill();
        process.waitForFinished();
    }

    QProcess process;
};

QString practiceFolder(const QString& dataHome)
{
    return QDir(dataHome).filePath(QStringLiteral("Trovix/practice"));
}

// Asks whoever holds the folder to come to the front, until someone answers.
bool someoneAnswers(const QString& folder)
{
    QDeadlineTimer deadline(WAIT_MS);
    while (!deadline.hasExpired()) {
        SingleInstance probe(folder);
        if (!QDir(folder).exists(QStringLiteral(".trovix.lock"))) {
            QTest::qWait(20);
            continue;
        }
        if (probe.handOver(500))
            return true;
        QTest::qWait(20);
    }
    return false;
}

QByteArray pathOf(const QString& folder, const QString& name = LOCK)
{
    return QFile::encodeName(QDir(folder).filePath(name));
}

// What can stand where the lock goes, other than the lock the program makes.
// `elsewhere` is a folder of the user's away from the program folder.
bool plant(const QString& what, const QString& folder, const QString& elsewhere)
{
    const QByteArray lock = pathOf(folder);
    const QByteArray target = pathOf(elsewhere, QStringLiteral("target"));
    if (what == QLatin1String("link to a file of the user's")) {
        QFile file(QString::fromLocal8Bit(target));
        return file.open(QIODevice::WriteOnly) && file.write("keep") == 4 && (file.close(), true) &&
               ::symlink(target.constData(), lock.constData()) == 0;
    }
    if (what == QLatin1String("link to nothing"))
        return ::symlink(target.constData(), lock.constData()) == 0;
    if (what == QLatin1String("folder"))
        return ::mkdir(lock.constData(), 0700) == 0;
    if (what == QLatin1String("FIFO"))
        return ::mkfifo(lock.constData(), 0600) == 0;
    const int fd = ::open(lock.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool planted = false;
    if (what == QLatin1String("another user's file"))
        planted = ::fchown(fd, ForkedChild::NOBODY, ForkedChild::NOBODY) == 0;
    else if (what == QLatin1String("file nobody may read"))
        planted = ::fchmod(fd, 0) == 0;
    ::close(fd);
    return planted;
}

// A local socket connected to `path`, or -1.
int connectTo(const QByteArray& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (fd < 0 || size_t(path.size()) >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads from `fd` until the other end closes it, or `letGo` does; what came.
QByteArray readToEnd(int fd, int letGo)
{
    QByteArray read;
    for (;;) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {letGo, POLLIN, 0}};
        if (::poll(waits, 2, WAIT_MS) <= 0 || (waits[1].revents && !waits[0].revents))
            return read;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return read;
        read.append(buffer, n);
    }
}

// The child's exit statuses for a talk on the channel.
enum Talk
{
    NOTHING_CAME = 0, // connected, and the other end closed without a word
    ANSWERED = 1,     // the other end answered as a copy of the program does
    NO_CONNECTION = 2,
};

} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void laterCopyHandsOverToTheFirst();
    void copyOnAnotherFolderRunsApart();
    void holderThatDoesNotAnswerIsTold();
    void secondLaunchLeavesOneProgram();

    void lockItCannotTrust_data();
    void lockItCannotTrust();
    void lockHeldByAnotherUsersProcess();
    void lockItsOwnerCannotOpen();
    void refusedStartSaysWhy_data();
    void refusedStartSaysWhy();

    void channelFolder_data();
    void channelFolder();
    void onlyTheSameUserRaises_data();
    void onlyTheSameUserRaises();
    void onlyTheSameUserAnswers_data();
    void onlyTheSameUserAnswers();

    void shippedProgramKeepsItsMemoryPrivate_data();
    void shippedProgramKeepsItsMemoryPrivate();

    void cleanup();

private:
    QByteArray runtime_ = qgetenv("XDG_RUNTIME_DIR");
    QByteArray temp_ = qgetenv("TMPDIR");
};

void TestSingleInstance::cleanup()
{
    const auto restore = [](const char* name, const QByteArray& value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    restore("XDG_RUNTIME_DIR", runtime_);
    restore("TMPDIR", temp_);
}

void TestSingleInstance::laterCopyHandsOverToTheFirst()
{
    QTemporaryDir folder;
    SingleInstance first(folder.path());
    QCOMPARE(first.claim(), SingleInstance::Claim::Held);
    QSignalSpy raised(&first, &SingleInstance::activationRequested);

    SingleInstance second(folder.path() + QStringLiteral("/./"));
    QCOMPARE(second.claim(), SingleInstance::Claim::Running);
    QVERIFY(second.handOver());
    QCOMPARE(raised.count(), 1);
}

void TestSingleInstance::copyOnAnotherFolderRunsApart()
{
    QTemporaryDir folder, other;
    SingleInstance first(folder.path());
    QCOMPARE(first.claim(), SingleInstance::Claim::Held);
    SingleInstance second(other.path());
    QCOMPARE(second.claim(), SingleInstance::Claim::Held);
}

// A copy that holds the folder but is stuck (or never listened) does not keep
// a later one waiting for long.
void TestSingleInstance::holderThatDoesNotAnswerIsTold()
{
    QTemporaryDir folder;
    const QByteArray lockPath =
        QFile::encodeName(QDir(folder.path()).filePath(QStringLiteral(".trovix.lock")));
    const int held = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(held >= 0);
    QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);

    SingleInstance later(folder.path());
    QCOMPARE(later.claim(), SingleInstance::Claim::Running);
    QElapsedTimer asking;
    asking.start();
    QVERIFY(!later.handOver(500));
    QVERIFY(asking.elapsed() < 5000);
    ::close(held);
}

// Started twice on the same files, the program leaves one copy running, brought
// to the front; a copy killed without a chance to clean up blocks nothing.
void TestSingleInstance::secondLaunchLeavesOneProgram()
{
    QTemporaryDir dataHome;
    const QString folder = practiceFolder(dataHome.path());
    auto first = std::make_unique<PracticeCopy>(dataHome.path());
    QVERIFY(someoneAnswers(folder));

    PracticeCopy second(dataHome.path());
    QVERIFY(second.process.waitForFinished(WAIT_MS));
    QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process.exitCode(), 0);
    QCOMPARE(first->process.state(), QProcess::Running);

    first->process.kill(); // SIGKILL: no destructor, no unlock, the socket file left behind
    QVERIFY(first->process.waitForFinished(WAIT_MS));
    first.reset();

    PracticeCopy third(dataHome.path());
    QVERIFY(someoneAnswers(folder));
    QCOMPARE(third.process.state(), QProcess::Running);
}

// Whatever stands where the lock goes, the start either goes as it should or is
// refused with a text that names the file; never do two copies hold the folder.
void TestSingleInstance::lockItCannotTrust_data()
{
    QTest::addColumn<QString>("planted");
    QTest::addColumn<bool>("asRoot");
    QTest::addColumn<QString>("says"); // empty: the start may go as it should

    QTest::newRow("a link to a file of the user's")
        << "link to a file of the user's" << false << QStringLiteral("是符号链接");
    QTest::newRow("a link to nothing") << "link to nothing" << false << QStringLiteral("是符号链接");
    QTest::newRow("a folder") << "folder" << false << QStringLiteral("无法打开锁文件");
    QTest::newRow("a FIFO") << "FIFO" << false << QStringLiteral("不是普通文件");
    QTest::newRow("another user's file") << "another user's file" << true << QStringLiteral("属于另一个用户");
    // Root opens it anyway and makes it the lock again; any other user is refused.
    QTest::newRow("a file nobody may read")
        << "file nobody may read" << false
        << (::geteuid() == 0 ? QString() : QStringLiteral("无法打开锁文件"));
}

void TestSingleInstance::lockItCannotTrust()
{
    QFETCH(QString, planted);
    QFETCH(bool, asRoot);
    QFETCH(QString, says);
    if (asRoot && !ForkedChild::canSwitchUser())
        QSKIP("only root can give a file to another user");
    QTemporaryDir folder, elsewhere;
    QVERIFY(plant(planted, folder.path(), elsewhere.path()));

    SingleInstance first(folder.path());
    SingleInstance second(folder.path());
    const SingleInstance::Claim claimed = first.claim();
    if (says.isEmpty() && claimed == SingleInstance::Claim::Held) {
        QCOMPARE(second.claim(), SingleInstance::Claim::Running);
        QVERIFY(second.handOver());
        struct stat lock = {};
        QCOMPARE(::lstat(pathOf(folder.path()).constData(), &lock), 0);
        QCOMPARE(lock.st_mode & 07777, mode_t(0600));
        return;
    }
    QCOMPARE(claimed, SingleInstance::Claim::Refused);
    const QString text = first.refusal();
    QVERIFY2(text.contains(QDir(folder.path()).filePath(LOCK)) && text.contains(says) &&
                 text.contains(QStringLiteral("Trovix 没有启动")),
             qPrintable(text));
    QCOMPARE(second.claim(), SingleInstance::Claim::Refused);
    QCOMPARE(second.refusal(), text);
    // A link's target is neither made nor changed.
    QFile target(QDir(elsewhere.path()).filePath(QStringLiteral("target")));
    if (planted == QLatin1String("link to nothing"))
        QVERIFY(!target.exists());
    if (planted == QLatin1String("link to a file of the user's")) {
        QVERIFY(target.open(QIODevice::ReadOnly));
        QCOMPARE(target.readAll(), QByteArray("keep"));
        QCOMPARE(target.permissions() & QFileDevice::ReadOther, QFileDevice::ReadOther);
    }
}

// The user's own lock file, opened and held by a process of another user (as a
// lock left readable to others can be): no copy starts, and none waits for an
// answer that cannot come.
void TestSingleInstance::lockHeldByAnotherUsersProcess()
{
    if (!ForkedChild::canSwitchUser())
        QSKIP("only root can run a process as another user");
    QTemporaryDir folder;
    QCOMPARE(::chmod(QFile::encodeName(folder.path()).constData(), 0711), 0);
    const QByteArray lock = pathOf(folder.path());
    const int made = ::open(lock.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    QVERIFY(made >= 0);
    ::fchmod(made, 0644);
    ::close(made);

    ForkedChild holder(true, {}, [&lock](const ForkedChild::Ends& ends) {
        const int fd = ::open(lock.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
            return 1;
        ::write(ends.ready, "!", 1);
        readToEnd(ends.letGo, ends.letGo);
        return 0;
    });
    if (!holder.waitReady(WAIT_MS))
        QSKIP("this system does not let root become uid 65534");

    SingleInstance later(folder.path());
    QCOMPARE(later.claim(), SingleInstance::Claim::Refused);
    QVERIFY2(later.refusal().contains(QStringLiteral("被另一个用户的程序占用")), qPrintable(later.refusal()));
    QVERIFY2(later.refusal().contains(QStringLiteral("请先结束那个程序")), qPrintable(later.refusal()));
    // Refused, it no longer lets anyone else open the file.
    QFileInfo info(QFile::decodeName(lock));
    QCOMPARE(info.permissions() & QFileDevice::ReadOther, QFileDevice::Permissions());

    holder.letGo();
    QCOMPARE(holder.finish(WAIT_MS).value_or(-1), 0);
    SingleInstance after(folder.path());
    QCOMPARE(after.claim(), SingleInstance::Claim::Held);
}

// The lock belongs to the user but the user may not open it: refused, said.
void TestSingleInstance::lockItsOwnerCannotOpen()
{
    if (!ForkedChild::canSwitchUser())
        QSKIP("run as root: lockItCannotTrust covers this for any other user");
    QTemporaryDir folder;
    const QByteArray path = QFile::encodeName(folder.path());
    QCOMPARE(::chown(path.constData(), ForkedChild::NOBODY, ForkedChild::NOBODY), 0);
    const QByteArray lock = pathOf(folder.path());
    const int made = ::open(lock.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0);
    QVERIFY(made >= 0);
    QCOMPARE(::fchown(made, ForkedChild::NOBODY, ForkedChild::NOBODY), 0);
    QCOMPARE(::fchmod(made, 0), 0);
    ::close(made);
    // Its channel folder, if it went that far, in the test's folder rather than /tmp.
    qputenv("TMPDIR", path);
    qunsetenv("XDG_RUNTIME_DIR");

    ForkedChild owner(true, {}, [&folder](const ForkedChild::Ends&) {
        SingleInstance copy(folder.path());
        if (copy.claim() != SingleInstance::Claim::Refused)
            return 1;
        return copy.refusal().contains(QStringLiteral("无法打开锁文件")) &&
                       copy.refusal().contains(QFile::decodeName(pathOf(folder.path())))
                   ? 0
                   : 2;
    });
    const auto status = owner.finish(WAIT_MS);
    if (status == ForkedChild::CANNOT_SWITCH)
        QSKIP("this system does not let root become uid 65534");
    QCOMPARE(status.value_or(-1), 0);
}

// The program itself, started on a folder whose lock it cannot trust, says why
// and never shows its window or answers a later copy.
void TestSingleInstance::refusedStartSaysWhy_data()
{
    QTest::addColumn<QString>("planted");
    QTest::addColumn<bool>("asRoot");
    QTest::addColumn<QString>("says");
    QTest::newRow("a link to nothing") << "link to nothing" << false << QStringLiteral("是符号链接");
    QTest::newRow("another user's file") << "another user's file" << true << QStringLiteral("属于另一个用户");
}

void TestSingleInstance::refusedStartSaysWhy()
{
    QFETCH(QString, planted);
    QFETCH(bool, asRoot);
    QFETCH(QString, says);
    if (asRoot && !ForkedChild::canSwitchUser())
        QSKIP("only root can give a file to another user");
    QTemporaryDir dataHome, elsewhere;
    const QString folder = practiceFolder(dataHome.path());
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(plant(planted, folder, elsewhere.path()));

    PracticeCopy copy(dataHome.path());
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += copy.process.readAllStandardError(),
                              QString::fromLocal8Bit(said).contains(QStringLiteral("Trovix 没有启动"))),
                             WAIT_MS);
    const QString text = QString::fromLocal8Bit(said);
    QVERIFY2(text.contains(says) && text.contains(QDir(folder).filePath(LOCK)), qPrintable(text));
    // Refused, it holds nothing: a later copy is refused the same way, nobody answers it.
    SingleInstance later(folder);
    QCOMPARE(later.claim(), SingleInstance::Claim::Refused);
    QVERIFY(!later.handOver(500));
}

// Where the copies of one user meet: the session's runtime folder when it is as
// it should be, else a folder of the program's own under the temporary folder,
// owner-only; a folder that cannot be made so gives no channel at all.
void TestSingleInstance::channelFolder_data()
{
    QTest::addColumn<QString>("runtime"); // "owner-only", "open to others", "none"
    QTest::addColumn<QString>(
        "own"); // the program's own folder: "absent", "loosened", "link", "another user's"
    QTest::addColumn<bool>("asRoot");
    QTest::addColumn<QString>("used"); // "runtime", "own", "none"

    QTest::newRow("the session's runtime folder") << "owner-only"
                                                  << "absent" << false << "runtime";
    QTest::newRow("no runtime folder") << "none"
                                       << "absent" << false << "own";
    QTest::newRow("a runtime folder open to others") << "open to others"
                                                     << "absent" << false << "own";
    QTest::newRow("the own folder, loosened") << "none"
                                              << "loosened" << false << "own";
    QTest::newRow("the own folder, a link") << "none"
                                            << "link" << false << "none";
    QTest::newRow("the own folder, another user's") << "none"
                                                    << "another user's" << true << "none";
}

void TestSingleInstance::channelFolder()
{
    QFETCH(QString, runtime);
    QFETCH(QString, own);
    QFETCH(bool, asRoot);
    QFETCH(QString, used);
    if (asRoot && !ForkedChild::canSwitchUser())
        QSKIP("only root can give a folder to another user");
    QTemporaryDir folder, runtimeDir, tempDir, elsewhere;
    const QByteArray runtimePath = QFile::encodeName(runtimeDir.path());
    QCOMPARE(::chmod(runtimePath.constData(), runtime == QLatin1String("open to others") ? 0755 : 0700), 0);
    if (runtime == QLatin1String("none"))
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", runtimePath);
    qputenv("TMPDIR", QFile::encodeName(tempDir.path()));
    const QString ownFolder = QDir(tempDir.path()).filePath(QStringLiteral("trovix-%1").arg(::geteuid()));
    const QByteArray ownPath = QFile::encodeName(ownFolder);
    if (own == QLatin1String("loosened"))
        QCOMPARE(::mkdir(ownPath.constData(), 0777) + ::chmod(ownPath.constData(), 0777), 0);
    if (own == QLatin1String("link"))
        QCOMPARE(::symlink(QFile::encodeName(elsewhere.path()).constData(), ownPath.constData()), 0);
    if (own == QLatin1String("another user's"))
        QCOMPARE(::mkdir(ownPath.constData(), 0700) + ::chown(ownPath.constData(), ForkedChild::NOBODY, 0),
                 0);

    SingleInstance first(folder.path());
    QCOMPARE(first.claim(), SingleInstance::Claim::Held);
    SingleInstance second(folder.path());
    QCOMPARE(second.claim(), SingleInstance::Claim::Running);
    QCOMPARE(second.channelPath(), first.channelPath());

    if (used == QLatin1String("none")) {
        QCOMPARE(first.channelPath(), QString());
        QVERIFY(!second.handOver(500));
        QVERIFY(QDir(elsewhere.path()).isEmpty());
        return;
    }
    const QString meeting = used == QLatin1String("runtime") ? runtimeDir.path() : ownFolder;
    QCOMPARE(QFileInfo(first.channelPath()).absolutePath(), meeting);
    struct stat st = {};
    QCOMPARE(::lstat(QFile::encodeName(meeting).constData(), &st), 0);
    QVERIFY(S_ISDIR(st.st_mode));
    QCOMPARE(st.st_uid, ::geteuid());
    QCOMPARE(st.st_mode & 0777, mode_t(0700));
    QVERIFY(second.handOver());
}

// A "raise" that comes from another user's process, even one that got to the
// socket, is not acted on and not answered.
void TestSingleInstance::onlyTheSameUserRaises_data()
{
    QTest::addColumn<bool>("asNobody");
    QTest::addColumn<int>("talk");
    QTest::newRow("a process of the same user") << false << int(ANSWERED);
    QTest::newRow("another user's process") << true << int(NOTHING_CAME);
}

void TestSingleInstance::onlyTheSameUserRaises()
{
    QFETCH(bool, asNobody);
    QFETCH(int, talk);
    if (asNobody && !ForkedChild::canSwitchUser())
        QSKIP("only root can run a process as another user");
    QTemporaryDir folder, runtimeDir;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.path()));
    SingleInstance first(folder.path());
    QCOMPARE(first.claim(), SingleInstance::Claim::Held);
    QSignalSpy raised(&first, &SingleInstance::activationRequested);
    // As if the folder's and the socket's modes let the other user through.
    const QByteArray socket = QFile::encodeName(first.channelPath());
    QCOMPARE(::chmod(QFile::encodeName(runtimeDir.path()).constData(), 0711), 0);
    QCOMPARE(::chmod(socket.constData(), 0777), 0);

    ForkedChild asker(asNobody, {}, [&socket](const ForkedChild::Ends& ends) {
        const int fd = connectTo(socket);
        if (fd < 0)
            return int(NO_CONNECTION);
        if (::write(fd, "raise\n", 6) != 6)
            return int(NOTHING_CAME);
        return readToEnd(fd, ends.letGo) == "raised\n" ? int(ANSWERED) : int(NOTHING_CAME);
    });
    const auto status = asker.finish(WAIT_MS);
    if (status == ForkedChild::CANNOT_SWITCH)
        QSKIP("this system does not let root become uid 65534");
    QCOMPARE(status.value_or(-1), talk);
    QCOMPARE(raised.count(), talk == ANSWERED ? 1 : 0);
}

// A copy that asks never takes the word of another user's process listening in
// the holder's place: it does not even say "raise" to it.
void TestSingleInstance::onlyTheSameUserAnswers_data()
{
    QTest::addColumn<bool>("asNobody");
    QTest::addColumn<bool>("handedOver");
    QTest::newRow("a process of the same user") << false << true;
    QTest::newRow("another user's process") << true << false;
}

void TestSingleInstance::onlyTheSameUserAnswers()
{
    QFETCH(bool, asNobody);
    QFETCH(bool, handedOver);
    if (asNobody && !ForkedChild::canSwitchUser())
        QSKIP("only root can run a process as another user");
    QTemporaryDir folder, runtimeDir;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.path()));
    const int held = ::open(pathOf(folder.path()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(held >= 0);
    QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
    SingleInstance later(folder.path());
    QCOMPARE(later.claim(), SingleInstance::Claim::Running);
    const QByteArray socket = QFile::encodeName(later.channelPath());

    // Bound where the holder's socket goes, listening (and so known to the kernel) as its own user.
    int listener = -1;
    ForkedChild impostor(
        asNobody,
        [&] {
            listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, socket.constData(), size_t(socket.size()));
            ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        },
        [&listener](const ForkedChild::Ends& ends) {
            if (::listen(listener, 4) != 0)
                return 3;
            ::write(ends.ready, "!", 1);
            pollfd waits[2] = {{listener, POLLIN, 0}, {ends.letGo, POLLIN, 0}};
            if (::poll(waits, 2, WAIT_MS) <= 0 || !waits[0].revents)
                return int(NO_CONNECTION);
            const int fd = ::accept(listener, nullptr, nullptr);
            // Answers at once, before any question.
            if (fd < 0)
                return int(NO_CONNECTION);
            // A copy that hung up at once makes this fail: then nothing came either.
            ::send(fd, "raised\n", 7, MSG_NOSIGNAL);
            return readToEnd(fd, ends.letGo).isEmpty() ? int(NOTHING_CAME) : int(ANSWERED);
        });
    if (!impostor.waitReady(WAIT_MS)) {
        if (impostor.finish(WAIT_MS) == ForkedChild::CANNOT_SWITCH)
            QSKIP("this system does not let root become uid 65534");
        QFAIL("the listening child did not start");
    }

    QCOMPARE(later.handOver(WAIT_MS), handedOver);
    impostor.letGo();
    QCOMPARE(impostor.finish(WAIT_MS).value_or(-1), int(handedOver ? ANSWERED : NOTHING_CAME));
    ::close(held);
}

// The shipped program leaves no core and lets no other process of its user read
// its memory (/proc/<pid>/environ stands for it: the kernel guards both alike,
// and gives the files of such a process to root). Run as nobody when the test
// is root, whose power to trace anything would hide it; the reader is then nobody too.
void TestSingleInstance::shippedProgramKeepsItsMemoryPrivate_data()
{
    QTest::addColumn<bool>("practice");
    QTest::addColumn<bool>("readable");
    QTest::newRow("a process that keeps dumps") << false << true;
    QTest::newRow("the practice program") << true << false;
}

void TestSingleInstance::shippedProgramKeepsItsMemoryPrivate()
{
    QFETCH(bool, practice);
    QFETCH(bool, readable);
#ifdef TROVIX_SANITIZED
    if (practice)
        QSKIP("a sanitizer build keeps its dumps");
#endif
    const bool asNobody = ForkedChild::canSwitchUser();
    const uid_t user = asNobody ? ForkedChild::NOBODY : ::geteuid();
    QTemporaryDir home;
    const QString runtime = QDir(home.path()).filePath(QStringLiteral("run"));
    QVERIFY(QDir().mkdir(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    if (asNobody) {
        QCOMPARE(::chown(QFile::encodeName(home.path()).constData(), user, user), 0);
        QCOMPARE(::chown(QFile::encodeName(runtime).constData(), user, user), 0);
    }

    std::unique_ptr<QProcess> program;
    std::unique_ptr<ForkedChild> plain;
    pid_t pid = -1;
    if (practice) {
        program = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"XDG_DATA_HOME", "HOME", "TMPDIR"})
            environment.insert(QString::fromLatin1(name), home.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Not this test's bus, which would turn another user away.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                           QStringLiteral("unix:path=") +
                               QDir(home.path()).filePath(QStringLiteral("no-bus")));
        program->setProcessEnvironment(environment);
        if (asNobody)
            program->setChildProcessModifier([] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(ForkedChild::NOBODY) != 0 ||
                    ::setuid(ForkedChild::NOBODY) != 0)
                    ::_exit(ForkedChild::CANNOT_SWITCH);
            });
        program->start(QStringLiteral(TROVIX_PRACTICE), QStringList());
        QVERIFY(program->waitForStarted(WAIT_MS));
        // Listening, it is past the start of its main.
        QTRY_VERIFY_WITH_TIMEOUT(
            !QDir(runtime).entryList({QStringLiteral("trovix-*")}, QDir::System).isEmpty(), WAIT_MS);
        pid = pid_t(program->processId());
    } else {
        plain = std::make_unique<ForkedChild>(asNobody, std::function<void()>(),
                                              [](const ForkedChild::Ends& ends) {
                                                  // As a program started by that user is: a switch of user
                                                  // alone leaves no dumps.
                                                  ::prctl(PR_SET_DUMPABLE, 1);
                                                  ::write(ends.ready, "!", 1);
                                                  readToEnd(ends.letGo, ends.letGo);
                                                  return 0;
                                              });
        if (!plain->waitReady(WAIT_MS))
            QSKIP("this system does not let root become uid 65534");
        pid = plain->pid();
    }
    const QByteArray environ = "/proc/" + QByteArray::number(pid) + "/environ";
    struct stat st = {};
    QCOMPARE(::stat(environ.constData(), &st), 0);
    QCOMPARE(st.st_uid, readable ? user : uid_t(0));

    ForkedChild reader(asNobody, {}, [&environ](const ForkedChild::Ends&) {
        const int fd = ::open(environ.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno == EACCES || errno == EPERM ? 0 : 2;
        char byte = 0;
        const bool read = ::read(fd, &byte, 1) == 1;
        ::close(fd);
        return read ? 1 : 0;
    });
    QCOMPARE(reader.finish(WAIT_MS).value_or(-1), readable ? 1 : 0);
    if (program) {
        program->kill();
        program->waitForFinished();
    }
}

QTEST_MAIN(TestSingleInstance)
#include "TestSingleInstance.moc"
