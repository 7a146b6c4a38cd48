#include "shop/ProgramDirectory.h"
#include "support/FileModes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Set in a child run of a copy of this executable: the child prints the
// program directory it resolves, as the program would.
const char* CHILD_MODE = "TROVIX_TEST_PROGRAM_DIRECTORY";

// Who runs the copy when the tests run as root, for whom every folder is writable.
constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;

const QFileDevice::Permissions OWNER_ONLY =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
const QFileDevice::Permissions OPEN_FOLDER = OWNER_ONLY | QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                             QFileDevice::ReadOther | QFileDevice::ExeOther;
// Mode 0555. Root ignores these bits, which is why the copy runs as another user when the tests
// run as root.
const QFileDevice::Permissions READ_ONLY_FOLDER =
    OPEN_FOLDER & ~QFileDevice::Permissions(QFileDevice::WriteOwner);

// The application name must match the parent's, since it becomes the last part of the data folder.
// Standard output carries just the path, because the parent takes all of it as the answer.
int runChild(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Trovix"));
    std::printf("%s\n", QFile::encodeName(ProgramDirectory::path()).constData());
    return 0;
}

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

// Does nothing unless root. A failed QVERIFY here leaves this helper but not its caller, though
// the test is still marked as failed.
void giveToNobody(const QString& path)
{
    if (runningAsRoot())
        QVERIFY(::chown(QFile::encodeName(path).constData(), NOBODY, NOGROUP) == 0);
}

QFileDevice::Permissions permissionsOf(const QString& path)
{
    // Only the owner, group and other bits: Qt's "user" bits repeat one of them.
    return QFileInfo(path).permissions() &
           ~QFileDevice::Permissions(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
}

} // namespace

class TestProgramDirectory : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void installedCopy_data();
    void installedCopy();
    void choiceFollowsTheAnswer_data();
    void choiceFollowsTheAnswer();
    void existingDataDirectoryIsLeftAsItIs();
    void folderOthersCanChangeIsPassedOver_data();
    void folderOthersCanChangeIsPassedOver();
    void madeFoldersAreOwnerOnly_data();
    void madeFoldersAreOwnerOnly();

private:
    // Runs a copy of this executable from `binDir` (writable by its user or not)
    // with the data home given, and returns the program directory it prints.
    QString runCopy(const QString& binDir, bool writable, const QString& dataHome);

    std::optional<QTemporaryDir> root_;
    QString dataHome_;
};

void TestProgramDirectory::init()
{
    ProgramDirectory::takeNotice();
    root_.emplace();
    QVERIFY(root_->isValid());
    // Open for the unprivileged user who runs the copies when we are root.
    QVERIFY(QFile::setPermissions(root_->path(), OPEN_FOLDER));
    dataHome_ = root_->filePath(QStringLiteral("data"));
    QVERIFY(QDir().mkpath(dataHome_));
    giveToNobody(dataHome_);
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome_));
}

// Errors come back as text in parentheses instead of a path, so the caller's comparison fails and
// shows the cause.
QString TestProgramDirectory::runCopy(const QString& binDir, bool writable, const QString& dataHome)
{
    const QString copy = QDir(binDir).filePath(QStringLiteral("trovix"));
    if (!QDir().mkpath(binDir) || !QFile::copy(QCoreApplication::applicationFilePath(), copy))
        return QStringLiteral("(no copy)");
    QFile::setPermissions(copy, OPEN_FOLDER);
    // An unwritable folder stays with root, so the copy's user is neither its owner nor allowed to
    // write by its mode.
    if (writable && runningAsRoot())
        ::chown(QFile::encodeName(binDir).constData(), NOBODY, NOGROUP);
    // The mode is set last: a folder already read-only would refuse the copy to an ordinary user.
    QFile::setPermissions(binDir, writable ? OPEN_FOLDER : READ_ONLY_FOLDER);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without this variable the copy would run the whole test suite again and start copies of its
    // own.
    environment.insert(QString::fromLatin1(CHILD_MODE), QStringLiteral("1"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    environment.insert(QStringLiteral("HOME"), dataHome);
    // Under AddressSanitizer the copy's few lines are not worth a leak check
    // whose suppressions file its user may not be able to read.
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    QProcess child;
    child.setProcessEnvironment(environment);
    if (runningAsRoot()) {
        child.setChildProcessModifier([] {
            // Groups go first and the user id last, since after setuid() the process no longer has
            // the right to change its groups. This runs between fork and exec, hence _exit(); code
            // 126 then shows up as a failed child.
            if (::setgroups(0, nullptr) != 0 || ::setgid(NOGROUP) != 0 || ::setuid(NOBODY) != 0)
                ::_exit(126);
        });
    }
    child.start(copy, {});
    if (!child.waitForFinished(30000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return QStringLiteral("(child failed: %1)").arg(QString::fromLocal8Bit(child.readAllStandardError()));
    return QFile::decodeName(child.readAllStandardOutput().trimmed());
}

void TestProgramDirectory::installedCopy_data()
{
    QTest::addColumn<bool>("writable");
    QTest::addColumn<bool>("desktopEntry");
    QTest::newRow("run from a folder the user can write") << true << false;
    QTest::newRow("installed in a folder the user cannot write") << false << false;
    QTest::newRow("installed under a prefix the user can write") << true << true;
}

void TestProgramDirectory::installedCopy()
{
    QFETCH(bool, writable);
    QFETCH(bool, desktopEntry);
    const QString binDir = root_->filePath(QStringLiteral("bin"));
    const QString userData = QDir(dataHome_).filePath(QStringLiteral("Trovix"));
    if (desktopEntry) {
        // As `cmake --install --prefix` lays it out beside bin/.
        const QString applications = root_->filePath(QStringLiteral("share/applications"));
        QVERIFY(QDir().mkpath(applications));
        QFile entry(QDir(applications).filePath(QStringLiteral("org.trovix.Trovix.desktop")));
        QVERIFY(entry.open(QIODevice::WriteOnly));
        entry.write("[Desktop Entry]\nType=Application\nName=Trovix\nExec=trovix\n");
        entry.close();
        QVERIFY(QFile::setPermissions(root_->filePath(QStringLiteral("share")), OPEN_FOLDER));
        QVERIFY(QFile::setPermissions(applications, OPEN_FOLDER));
    }

    const QString resolved = runCopy(binDir, writable, dataHome_);

    if (writable && !desktopEntry) {
        QCOMPARE(resolved, binDir);
        QVERIFY(!QFileInfo::exists(userData));
    } else {
        QCOMPARE(resolved, userData);
        QVERIFY(QFileInfo(userData).isDir());
        QCOMPARE(permissionsOf(userData), OWNER_ONLY);
    }
}

void TestProgramDirectory::choiceFollowsTheAnswer_data()
{
    QTest::addColumn<bool>("canWrite");
    QTest::newRow("the user can write there") << true;
    QTest::newRow("the user cannot write there") << false;
}

void TestProgramDirectory::choiceFollowsTheAnswer()
{
    QFETCH(bool, canWrite);
    QCoreApplication::setApplicationName(QStringLiteral("Trovix"));
    const QString executableDir = root_->filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(executableDir));
    QStringList asked;

    const QString chosen = ProgramDirectory::choose(executableDir, [&](const QString& dir) {
        asked << dir;
        return canWrite;
    });

    QCOMPARE(asked, QStringList{executableDir});
    const QString userData = QDir(dataHome_).filePath(QStringLiteral("Trovix"));
    QCOMPARE(chosen, canWrite ? executableDir : userData);
    QCOMPARE(QFileInfo::exists(userData), !canWrite);
    if (!canWrite)
        QCOMPARE(permissionsOf(userData), OWNER_ONLY);
}

void TestProgramDirectory::existingDataDirectoryIsLeftAsItIs()
{
    QCoreApplication::setApplicationName(QStringLiteral("Trovix"));
    const QString userData = QDir(dataHome_).filePath(QStringLiteral("Trovix"));
    QVERIFY(QDir().mkpath(userData));
    // Mode 0755 differs from the 0700 that a newly created folder gets, so any tightening of an
    // existing one would show below.
    QVERIFY(QFile::setPermissions(userData, OPEN_FOLDER));
    QFile config(QDir(userData).filePath(QStringLiteral("config.json")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("{}");
    config.close();

    QCOMPARE(ProgramDirectory::choose(root_->path(), [](const QString&) { return false; }), userData);

    QCOMPARE(permissionsOf(userData), OPEN_FOLDER);
    QCOMPARE(QDir(userData).entryList(QDir::Files), QStringList{QStringLiteral("config.json")});
}

void TestProgramDirectory::folderOthersCanChangeIsPassedOver_data()
{
    // What is planted in the executable's folder ("" for the folder itself),
    // whether as a folder, its mode, and whether another user owns it.
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("othersOwn");
    QTest::addColumn<bool>("passedOver");
    QTest::newRow("the user's alone") << QString() << true << 0755 << false << false;
    QTest::newRow("the user's alone, with its files")
        << QStringLiteral("cookies") << true << 0700 << false << false;
    QTest::newRow("program folder of mode 0777") << QString() << true << 0777 << false << true;
    QTest::newRow("program folder of mode 1777") << QString() << true << 01777 << false << true;
    QTest::newRow("program folder writable by its group") << QString() << true << 0775 << false << true;
    QTest::newRow("program folder owned by another user") << QString() << true << 0755 << true << true;
    QTest::newRow("cookies/ owned by another user")
        << QStringLiteral("cookies") << true << 0700 << true << true;
    QTest::newRow("cookies/ of mode 0777") << QStringLiteral("cookies") << true << 0777 << false << true;
    QTest::newRow("cookie file of mode 0666")
        << QStringLiteral("cookies/jd.cookies") << false << 0666 << false << true;
    QTest::newRow("config.json of mode 0666 planted by another user")
        << QStringLiteral("config.json") << false << 0666 << true << true;
    QTest::newRow("config.json of mode 0666")
        << QStringLiteral("config.json") << false << 0666 << false << true;
    QTest::newRow("lock file owned by another user")
        << QStringLiteral(".trovix.lock") << false << 0600 << true << true;
}

void TestProgramDirectory::folderOthersCanChangeIsPassedOver()
{
    QFETCH(QString, entry);
    QFETCH(bool, folder);
    QFETCH(int, mode);
    QFETCH(bool, othersOwn);
    QFETCH(bool, passedOver);
    if (othersOwn && !runningAsRoot())
        QSKIP("only root can give a file to another user");
    QCoreApplication::setApplicationName(QStringLiteral("Trovix"));
    const QString executableDir = root_->filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(executableDir));
    QVERIFY(::chmod(QFile::encodeName(executableDir).constData(), 0755) == 0);
    const QString planted = entry.isEmpty() ? executableDir : QDir(executableDir).filePath(entry);
    if (folder) {
        QVERIFY(QDir().mkpath(planted));
    } else {
        QVERIFY(QDir().mkpath(QFileInfo(planted).absolutePath()));
        QFile file(planted);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{}");
    }
    QVERIFY(::chmod(QFile::encodeName(planted).constData(), mode_t(mode)) == 0);
    if (othersOwn)
        QVERIFY(::chown(QFile::encodeName(planted).constData(), NOBODY, NOGROUP) == 0);

    const QString chosen = ProgramDirectory::choose(executableDir, [](const QString&) { return true; });

    const QString userData = QDir(dataHome_).filePath(QStringLiteral("Trovix"));
    QCOMPARE(chosen, passedOver ? userData : executableDir);
    QCOMPARE(ProgramDirectory::takeNotice(),
             passedOver ? QStringLiteral("程序所在文件夹 %1 其他用户也能修改，设置和登录信息改存在 %2")
                              .arg(executableDir, userData)
                        : QString());
    QCOMPARE(ProgramDirectory::takeNotice(), QString()); // said once
    if (passedOver)
        QCOMPARE(permissionsOf(userData), OWNER_ONLY);
}

namespace {

} // namespace

void TestProgramDirectory::madeFoldersAreOwnerOnly_data()
{
    QTest::addColumn<int>("mask");
    QTest::newRow("umask 000") << 0;
    QTest::newRow("umask 022") << 022;
    QTest::newRow("umask 077") << 077;
    QTest::newRow("umask 0700, which takes the owner's bits") << 0700;
}

// A new account has no ~/.local yet: every folder made on the way to the data
// directory is the user's alone, and the home around them is left as it is.
void TestProgramDirectory::madeFoldersAreOwnerOnly()
{
    QFETCH(int, mask);
    QCoreApplication::setApplicationName(QStringLiteral("Trovix"));
    const QString home = root_->filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(home));
    QVERIFY(::chmod(QFile::encodeName(home).constData(), 0755) == 0);
    const QByteArray oldHome = qgetenv("HOME");
    qunsetenv("XDG_DATA_HOME");
    qputenv("HOME", QFile::encodeName(home));
    QString made;
    {
        const UmaskScope scope{mode_t(mask)};
        made = ProgramDirectory::userDataDirectory();
    }
    qputenv("HOME", oldHome);

    QCOMPARE(made, QDir(home).filePath(QStringLiteral(".local/share/Trovix")));
    for (const char* folder : {".local", ".local/share", ".local/share/Trovix"})
        QVERIFY2(modeOf(QDir(home).filePath(QString::fromLatin1(folder))) == 0700, folder);
    QCOMPARE(modeOf(home), mode_t(0755));
}

int main(int argc, char* argv[])
{
    // Decided before the application object is built, because runChild() creates its own and a
    // process may hold just one at a time.
    if (qEnvironmentVariableIsSet(CHILD_MODE))
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestProgramDirectory test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "TestProgramDirectory.moc"
