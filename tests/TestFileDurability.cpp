#include "net/CookieJar.h"
#include "shop/ProgramDirectory.h"
#include "shop/Session.h"
#include "support/FileModes.h"
#include "support/FileVersions.h"
#include "support/TestProgramDir.h"
#include "ui/RunRecord.h"
#include "ui/SettingsFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>

extern char** environ;

namespace {

const QString CONFIG = QStringLiteral("config.json");
const QString COOKIES = QStringLiteral("cookies/jd.cookies");

// How the child ended: the signal that killed it, or 1000 + its exit code.
int runWriter(const QString& dir, long long killAfterMicros)
{
    const QByteArray path = QFile::encodeName(dir);
    const std::string micros = std::to_string(killAfterMicros);
    char* const argv[] = {const_cast<char*>(TROVIX_DURABLE_WRITER), const_cast<char*>(path.constData()),
                          const_cast<char*>(micros.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, TROVIX_DURABLE_WRITER, nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 1000 + WEXITSTATUS(status);
}

// Which of the two versions the bytes are: 0 the older, 1 the newer, -1 neither.
int versionOf(const QByteArray& bytes, const QByteArray& older, const QByteArray& newer)
{
    if (bytes == older)
        return 0;
    if (bytes == newer)
        return 1;
    return -1;
}

QByteArray settingsBytes(bool newer)
{
    return SettingsFile::serialize(FileVersions::settings(newer));
}

QByteArray cookieBytes(bool newer)
{
    return QByteArray::fromStdString(CookieJar::serialize(FileVersions::cookies(newer)));
}

// A new account's home for one test, with the process's umask and names as
// the program would see them, all given back however the test ends.
class FreshHome
{
public:
    explicit FreshHome(mode_t mask)
        : oldMask_(::umask(mask)), oldHome_(qgetenv("HOME")), oldDataHome_(qgetenv("XDG_DATA_HOME")),
          oldName_(QCoreApplication::applicationName())
    {
        ::mkdir(QFile::encodeName(path()).constData(), 0755);
        ::chmod(QFile::encodeName(path()).constData(), 0755);
        qputenv("HOME", QFile::encodeName(path()));
        qunsetenv("XDG_DATA_HOME");
        QCoreApplication::setApplicationName(QStringLiteral("Trovix"));
    }
    ~FreshHome()
    {
        ::umask(oldMask_);
        qputenv("HOME", oldHome_);
        if (oldDataHome_.isNull())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", oldDataHome_);
        QCoreApplication::setApplicationName(oldName_);
    }
    FreshHome(const FreshHome&) = delete;
    FreshHome& operator=(const FreshHome&) = delete;

    QString path() const { return root_.filePath(QStringLiteral("home")); }

private:
    QTemporaryDir root_;
    mode_t oldMask_;
    QByteArray oldHome_;
    QByteArray oldDataHome_;
    QString oldName_;
};

} // namespace

class TestFileDurability : public QObject
{
    Q_OBJECT

private slots:
    void filesAreWholeAfterAKillAtAnyInstant();
    void everythingMadeIsOwnerOnly_data();
    void everythingMadeIsOwnerOnly();
};

// The child writes both files, newer and older in turn, and is killed at a
// random instant within its first rounds; each time, whatever instant it was,
// each file must be one whole version, with the owner-only modes in place.
void TestFileDurability::filesAreWholeAfterAKillAtAnyInstant()
{
    TestProgramDir dir;
    SettingsFile(dir.path()).save(FileVersions::settings(false));
    {
        Session session(SessionEnvironment{dir.path(), {}, nullptr}); // no cookie file yet: no request
        session.sess->jar().addLines(FileVersions::cookies(false));
        session.saveCookies();
    }
    const mode_t configMode = modeOf(dir.filePath(CONFIG));
    QCOMPARE(dir.read(CONFIG), settingsBytes(false));
    QCOMPARE(dir.read(COOKIES), cookieBytes(false));

    // The kills spread over about four rounds of writes, however fast the disk syncs.
    QProcess timing;
    timing.start(QStringLiteral(TROVIX_DURABLE_WRITER), {dir.path(), QStringLiteral("0")});
    QVERIFY(timing.waitForFinished(30000));
    const long long twoRounds = timing.readAllStandardOutput().trimmed().toLongLong();
    QVERIFY(twoRounds > 0);
    const long long windowMicros = std::max<long long>(10000, 2 * twoRounds);
    constexpr int KILLS = 300;
    int newer[2] = {0, 0};
    for (int kill = 0; kill < KILLS; ++kill) {
        const long long micros = 1 + QRandomGenerator::global()->bounded(windowMicros);
        const int ended = runWriter(dir.path(), micros);
        QVERIFY2(ended == SIGKILL, qPrintable(QStringLiteral("the child was not killed (%1)").arg(ended)));

        const int config = versionOf(dir.read(CONFIG), settingsBytes(false), settingsBytes(true));
        const int cookies = versionOf(dir.read(COOKIES), cookieBytes(false), cookieBytes(true));
        const QString at = QStringLiteral(" after a kill at %1 us").arg(micros);
        QVERIFY2(config >= 0, qPrintable(QStringLiteral("config.json is neither version") + at));
        QVERIFY2(cookies >= 0, qPrintable(QStringLiteral("the cookie file is neither version") + at));
        newer[0] += config;
        newer[1] += cookies;

        QCOMPARE(modeOf(dir.filePath(COOKIES)), mode_t(0600));
        QCOMPARE(modeOf(dir.filePath(QStringLiteral("cookies"))), mode_t(0700));
        QCOMPARE(modeOf(dir.filePath(CONFIG)), configMode);
    }
    // A kill between QSaveFile's link of the new file under a temporary name
    // and its rename leaves that name behind; it must not hold the login where
    // anyone but the owner could read it.
    const QFileInfoList cookieDir = QDir(dir.filePath(QStringLiteral("cookies")))
                                        .entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& file : cookieDir)
        QVERIFY2((modeOf(file.filePath()) & 077) == 0, qPrintable(file.fileName()));
    const auto leftBehind = [](const QString& path, const QString& name) {
        return QDir(path).entryList({name + QStringLiteral(".*")}, QDir::Files | QDir::Hidden).size();
    };

    qInfo("%d kills within %lld us: config.json newer %d times, the cookie file newer %d times; "
          "temporary names left: %lld beside config.json, %lld beside the cookie file",
          KILLS, windowMicros, newer[0], newer[1], static_cast<long long>(leftBehind(dir.path(), CONFIG)),
          static_cast<long long>(
              leftBehind(dir.filePath(QStringLiteral("cookies")), QStringLiteral("jd.cookies"))));
    // Both sides of the writes were hit, not only the time before the first one.
    QVERIFY(newer[0] > 0 && newer[0] < KILLS);
    QVERIFY(newer[1] > 0 && newer[1] < KILLS);
}

void TestFileDurability::everythingMadeIsOwnerOnly_data()
{
    QTest::addColumn<int>("mask");
    QTest::newRow("umask 000") << 0;
    QTest::newRow("umask 002") << 02;
    QTest::newRow("umask 022") << 022;
    QTest::newRow("umask 0700, which takes the owner's bits") << 0700;
}

// From a home without ~/.local: the data folder and the folders above it,
// the settings and their damaged copy, the login and its folder, the log.
void TestFileDurability::everythingMadeIsOwnerOnly()
{
    QFETCH(int, mask);
    QStringList made;
    QString home;
    {
        const FreshHome fresh{mode_t(mask)};
        home = fresh.path();
        const QString programDir = ProgramDirectory::userDataDirectory();
        QCOMPARE(programDir, QDir(home).filePath(QStringLiteral(".local/share/Trovix")));
        {
            QFile damaged(QDir(programDir).filePath(CONFIG));
            QVERIFY(damaged.open(QIODevice::WriteOnly));
            damaged.write(R"({"count": )");
        }
        SettingsFile settings(programDir);
        settings.save(settings.load());
        {
            Session session(SessionEnvironment{programDir, {}, nullptr}); // no cookie file yet: no request
            session.sess->jar().addLines(FileVersions::cookies(false));
            session.saveCookies();
        }
        RunRecord(RunRecord::defaultFile())
            .add(QStringLiteral("2026-01-01 00:00:00"), QStringLiteral("开始"));

        QDirIterator entries(QDir(home).filePath(QStringLiteral(".local")),
                             QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                             QDirIterator::Subdirectories);
        while (entries.hasNext()) {
            const QFileInfo entry(entries.next());
            made << QDir(home).relativeFilePath(entry.filePath());
            const mode_t wanted = entry.isDir() ? 0700 : 0600;
            QVERIFY2(modeOf(entry.filePath()) == wanted,
                     qPrintable(QStringLiteral("%1 has mode %2")
                                    .arg(made.last())
                                    .arg(modeOf(entry.filePath()), 4, 8, QLatin1Char('0'))));
            QCOMPARE(entry.ownerId(), ::geteuid());
        }
        QCOMPARE(modeOf(QDir(home).filePath(QStringLiteral(".local"))), mode_t(0700));
        QCOMPARE(modeOf(home), mode_t(0755)); // not made by the program
    }
    made.sort();
    QCOMPARE(made, (QStringList{QStringLiteral(".local/share"), QStringLiteral(".local/share/Trovix"),
                                QStringLiteral(".local/share/Trovix/config.json"),
                                QStringLiteral(".local/share/Trovix/config.json.bad"),
                                QStringLiteral(".local/share/Trovix/cookies"),
                                QStringLiteral(".local/share/Trovix/cookies/jd.cookies"),
                                QStringLiteral(".local/share/Trovix/trovix.log")}));
}

QTEST_GUILESS_MAIN(TestFileDurability)
#include "TestFileDurability.moc"
