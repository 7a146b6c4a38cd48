#include "SingleInstance.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr int WAIT_MS = 15000;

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

} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void laterCopyHandsOverToTheFirst();
    void copyOnAnotherFolderRunsApart();
    void holderThatDoesNotAnswerIsTold();
    void secondLaunchLeavesOneProgram();
};

void TestSingleInstance::laterCopyHandsOverToTheFirst()
{
    QTemporaryDir folder;
    SingleInstance first(folder.path());
    QVERIFY(first.claim());
    QSignalSpy raised(&first, &SingleInstance::activationRequested);

    SingleInstance second(folder.path() + QStringLiteral("/./"));
    QVERIFY(!second.claim());
    QVERIFY(second.handOver());
    QCOMPARE(raised.count(), 1);
}

void TestSingleInstance::copyOnAnotherFolderRunsApart()
{
    QTemporaryDir folder, other;
    SingleInstance first(folder.path());
    QVERIFY(first.claim());
    SingleInstance second(other.path());
    QVERIFY(second.claim());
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
    QVERIFY(!later.claim());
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

QTEST_MAIN(TestSingleInstance)
#include "TestSingleInstance.moc"
