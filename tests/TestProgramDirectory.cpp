#include "ProgramDirectory.h"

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
const QFileDevice::Permissions READ_ONLY_FOLDER =
    OPEN_FOLDER & ~QFileDevice::Permissions(QFileDevice::WriteOwner);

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

private:
    // Runs a copy of this executable from `binDir` (writable by its user or not)
    // with the data home given, and returns the program directory it prints.
    QString runCopy(const QString& binDir, bool writable, const QString& dataHome);

    std::optional<QTemporaryDir> root_;
    QString dataHome_;
};

void TestProgramDirectory::init()
{
    root_.emplace();
    QVERIFY(root_->isValid());
    // Open for the unprivileged user who runs the copies when we are root.
    QVERIFY(QFile::setPermissions(root_->path(), OPEN_FOLDER));
    dataHome_ = root_->filePath(QStringLiteral("data"));
    QVERIFY(QDir().mkpath(dataHome_));
    giveToNobody(dataHome_);
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome_));
}

QString TestProgramDirectory::runCopy(const QString& binDir, bool writable, const QString& dataHome)
{
    const QString copy = QDir(binDir).filePath(QStringLiteral("trovix"));
    if (!QDir().mkpath(binDir) || !QFile::copy(QCoreApplication::applicationFilePath(), copy))
        return QStringLiteral("(no copy)");
    QFile::setPermissions(copy, OPEN_FOLDER);
    if (writable && runningAsRoot())
        ::chown(QFile::encodeName(binDir).constData(), NOBODY, NOGROUP);
    QFile::setPermissions(binDir, writable ? OPEN_FOLDER : READ_ONLY_FOLDER);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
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
    QVERIFY(QFile::setPermissions(userData, OPEN_FOLDER));
    QFile config(QDir(userData).filePath(QStringLiteral("config.json")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("{}");
    config.close();

    QCOMPARE(ProgramDirectory::choose(root_->path(), [](const QString&) { return false; }), userData);

    QCOMPARE(permissionsOf(userData), OPEN_FOLDER);
    QCOMPARE(QDir(userData).entryList(QDir::Files), QStringList{QStringLiteral("config.json")});
}

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsSet(CHILD_MODE))
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestProgramDirectory test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "TestProgramDirectory.moc"
