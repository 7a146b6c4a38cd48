#include "shop/ProgramDirectory.h"
#include "shop/ShopError.h"
#include "support/FileModes.h"
#include "support/TestProgramDir.h"
#include "ui/KeychainCredentialStore.h"
#include "ui/SettingsFile.h"
#include "ui/TrovixUI.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using Json = nlohmann::ordered_json;

namespace {

const QString CONFIG = QStringLiteral("config.json");
const QString BAD_COPY = QStringLiteral("config.json.bad");

// Stops at the first NUL, so the rows below whose bytes contain zeros build their QByteArray with
// an explicit length instead.
QByteArray utf8(const char* text)
{
    return QByteArray(text);
}

// A file's permission bits for its owner, its group and the others (Qt's
// "user" bits only repeat one of them for the running user).
QFileDevice::Permissions ownerOnlyView(const QString& path)
{
    // Without the mask a file of mode 0600 would also show ReadUser and WriteUser, and comparing
    // it with the owner bits alone would fail.
    return QFile::permissions(path) &
           ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
}

} // namespace

class TestSettingsFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void writesTheLayout_data();
    void writesTheLayout();
    void keepsKeyOrderAndUnknownKeys();
    void readsUnicodeForms_data();
    void readsUnicodeForms();
    void missingFileAndKeysGiveDefaults();
    void damagedFileIsReportedAndKept_data();
    void damagedFileIsReportedAndKept();
    void unreadableFileIsMovedAsideOwnerOnly();
    void saveReplacesTheFileAtomically();
    void savedFilesAreOwnerOnly_data();
    void savedFilesAreOwnerOnly();

    // Through the window, with the platform's credential store.
    void passwordMovesFromFileToStore();
    void storeEntryWinsOverFile();
    void clearedPasswordRemovesEntry();
    void failedWriteThrowsAndKeepsRecord();
    void damagedFileNamedOnStatusLine();
    void passwordOfDamagedFileGoesToTheStoreOnly();
    void passedOverFolderNamedOnStatusLineOnce();

private:
    std::unique_ptr<TrovixUI> window(const TestProgramDir& dir);
    static std::optional<QString> storedPassword();
};

// A failure here keeps QtTest from running the tests at all, so a machine without a credential
// store gives one clear message instead of a string of password mismatches.
void TestSettingsFile::initTestCase()
{
    KeychainCredentialStore store;
    store.read();
    QVERIFY2(store.remembers(),
             "no credential store: run the test inside dbus-run-session with gnome-keyring unlocked");
}

// Runs before each test and also before each data row, so a password left by one cannot fill the
// window of the next.
void TestSettingsFile::init()
{
    KeychainCredentialStore().remove();
}

void TestSettingsFile::cleanupTestCase()
{
    KeychainCredentialStore().remove();
}

// Sets only the program directory and leaves the rest of the environment at its defaults. The
// directory must outlive the window, which the tests ensure by declaring it first.
std::unique_ptr<TrovixUI> TestSettingsFile::window(const TestProgramDir& dir)
{
    TrovixEnvironment environment;
    environment.session.programDir = dir.path();
    return std::make_unique<TrovixUI>(environment);
}

// Asks the store anew through an object of its own, so the answer does not come from the window
// under test. An empty optional means that there is no entry.
std::optional<QString> TestSettingsFile::storedPassword()
{
    return KeychainCredentialStore().read();
}

// Each row gives a record as JSON text and the exact bytes save() must write: two spaces per
// level, no newline at the end, and no password.
void TestSettingsFile::writesTheLayout_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("no members") << utf8("{}") << utf8("{}");
    // The password is gone before the layout is chosen, so an object with no other member is
    // written as {} on one line.
    QTest::newRow("only a password") << utf8(R"({"password":"x"})") << utf8("{}");
    QTest::newRow("members")
        << utf8(R"({"skuId":"100012043978","areaId":"1_72_2799_0","count":2,"stockInterval":3})")
        << utf8("{\n  \"skuId\": \"100012043978\",\n  \"areaId\": \"1_72_2799_0\",\n"
                "  \"count\": 2,\n  \"stockInterval\": 3\n}");
    // Taking out a member between two others must leave a single comma between its neighbours.
    QTest::newRow("password left out in place")
        << utf8(R"({"count":1,"password":"123456","stockInterval":9})")
        << utf8("{\n  \"count\": 1,\n  \"stockInterval\": 9\n}");
    QTest::newRow("chinese written raw") << utf8(R"({"skuId":"\u5546\u54c1","areaId":"北京_1"})")
                                         << utf8("{\n  \"skuId\": \"商品\",\n  \"areaId\": \"北京_1\"\n}");
    // Only what JSON requires is escaped: the quote, the backslash and control characters. The
    // slash stays bare.
    QTest::newRow("escapes") << utf8(R"({"skuId":"a\"b\\c/d\n\u0001"})")
                             << utf8("{\n  \"skuId\": \"a\\\"b\\\\c/d\\n\\u0001\"\n}");
}

void TestSettingsFile::writesTheLayout()
{
    QFETCH(QByteArray, record);
    QFETCH(QByteArray, expected);
    TestProgramDir dir;
    // Saves without a load() before it, into a directory that has no config.json yet.
    SettingsFile(dir.path()).save(Json::parse(record.toStdString()));
    QCOMPARE(dir.read(CONFIG), expected);
}

void TestSettingsFile::keepsKeyOrderAndUnknownKeys()
{
    TestProgramDir dir;
    dir.write(
        CONFIG,
        utf8(R"({"count": 2, "theme": {"dark": true}, "stockInterval": 5, "skuId": "1", "areaId": "2"})"));
    SettingsFile file(dir.path());
    Json record = file.load();
    QVERIFY(file.problem().isEmpty());
    // A new key goes to the end, while skuId, already present, changes its value in its old place.
    // The unknown key "theme" is carried along untouched.
    record["buyTime"] = "2026-12-16 10:00:00";
    record["skuId"] = "3";
    file.save(record);
    QCOMPARE(dir.read(CONFIG), utf8("{\n  \"count\": 2,\n  \"theme\": {\n    \"dark\": true\n  },\n"
                                    "  \"stockInterval\": 5,\n  \"skuId\": \"3\",\n  \"areaId\": \"2\",\n"
                                    "  \"buyTime\": \"2026-12-16 10:00:00\"\n}"));

    // Nested deep, 256 levels with the record itself, and still kept as it is.
    const Json deep = Json::parse(std::string(255, '[') + std::string(255, ']'));
    record["deep"] = deep;
    file.save(record);
    QCOMPARE(file.load()["deep"], deep);
    QVERIFY(file.problem().isEmpty());
}

// The same text in ten encodings, all of which must load as the same record.
void TestSettingsFile::readsUnicodeForms_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QString text =
        QStringLiteral(R"({"skuId": "商品", "areaId": "1_2", "count": 4, "stockInterval": 7})");
    const auto encoded = [&text](QStringConverter::Encoding encoding, bool bom) {
        QStringEncoder encoder(encoding,
                               bom ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default);
        // encode() returns a lazy object that refers to the encoder. Converting it here does the
        // work while the local encoder still exists.
        return QByteArray(encoder.encode(text));
    };
    QTest::newRow("UTF-8") << encoded(QStringConverter::Utf8, false);
    QTest::newRow("UTF-8 BOM") << encoded(QStringConverter::Utf8, true);
    QTest::newRow("UTF-16LE BOM") << encoded(QStringConverter::Utf16LE, true);
    QTest::newRow("UTF-16BE BOM") << encoded(QStringConverter::Utf16BE, true);
    // With no BOM the encoding can only be told from the zero bytes around the opening brace: 7B
    // 00 here, 00 7B in big-endian order.
    QTest::newRow("UTF-16LE") << encoded(QStringConverter::Utf16LE, false);
    QTest::newRow("UTF-16BE") << encoded(QStringConverter::Utf16BE, false);
    // This BOM, FF FE 00 00, begins with the two bytes of the UTF-16LE one, so a reader that tried
    // the shorter mark first would take the file for UTF-16.
    QTest::newRow("UTF-32LE BOM") << encoded(QStringConverter::Utf32LE, true);
    QTest::newRow("UTF-32BE BOM") << encoded(QStringConverter::Utf32BE, true);
    // Starts with 7B 00 00 00. The first two bytes alone would also fit UTF-16LE, so all four have
    // to be looked at.
    QTest::newRow("UTF-32LE") << encoded(QStringConverter::Utf32LE, false);
    QTest::newRow("UTF-32BE") << encoded(QStringConverter::Utf32BE, false);
}

void TestSettingsFile::readsUnicodeForms()
{
    QFETCH(QByteArray, bytes);
    TestProgramDir dir;
    dir.write(CONFIG, bytes);
    SettingsFile file(dir.path());
    const Json record = file.load();
    QCOMPARE(file.problem(), QString());
    QCOMPARE(record, Json::parse(R"({"skuId": "商品", "areaId": "1_2", "count": 4, "stockInterval": 7})"));
}

// A missing file or key is no damage: the defaults fill in, problem() stays empty, and a later
// save() keeps no bad copy.
void TestSettingsFile::missingFileAndKeysGiveDefaults()
{
    TestProgramDir dir;
    SettingsFile file(dir.path());
    QCOMPARE(file.load(), Json::parse(R"({"skuId": "", "areaId": "", "count": 1, "stockInterval": 3})"));
    QCOMPARE(file.problem(), QString());

    dir.write(CONFIG, utf8(R"({"stockInterval": 2, "note": "x"})"));
    // Compared as text to fix the order too: the members found in the file come first, then the
    // missing ones as skuId, areaId, count.
    QCOMPARE(
        file.load().dump(),
        Json::parse(R"({"stockInterval": 2, "note": "x", "skuId": "", "areaId": "", "count": 1})").dump());
    QCOMPARE(file.problem(), QString());
    file.save(file.load());
    QVERIFY(!dir.exists(BAD_COPY));
}

void TestSettingsFile::damagedFileIsReportedAndKept_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QByteArray>("record"); // what the program goes on with
    QTest::addColumn<QByteArray>("kept");   // config.json.bad; empty: the file byte for byte

    const QByteArray defaults = R"({"skuId": "", "areaId": "", "count": 1, "stockInterval": 3})";
    QTest::newRow("not JSON") << utf8(R"({"count": 2,)")
                              << QStringLiteral("config.json 第 1 行第 13 列格式错误，已使用默认设置")
                              << defaults << QByteArray();
    // The JSON reader's own message quotes the text it stopped in.
    QTest::newRow("password string left open")
        << utf8("{\n  \"skuId\": \"1\",\n  \"password\": \"s3cr3t-口令\n}")
        << QStringLiteral("config.json 第 3 行第 25 列格式错误，已使用默认设置") << defaults << QByteArray();
    QTest::newRow("empty") << QByteArray()
                           << QStringLiteral("config.json 第 1 行第 1 列格式错误，已使用默认设置") << defaults
                           << QByteArray();
    QTest::newRow("bad UTF-8") << utf8("{\"skuId\": \"北\xff\"}")
                               << QStringLiteral("config.json 第 1 行第 13 列格式错误，已使用默认设置")
                               << defaults << QByteArray();
    const QString unicodeProblem = QStringLiteral("config.json 不是有效的 Unicode 文本，已使用默认设置");
    // {"skuId": "?"} with a lone surrogate in place of the "?", and the same cut short by one byte.
    const QByteArray loneSurrogate =
        QByteArray("\xff\xfe{\0\"\0s\0k\0u\0I\0d\0\"\0:\0\"\0\x00\xdc\"\0}\0", 28);
    QTest::newRow("UTF-16 lone surrogate") << loneSurrogate << unicodeProblem << defaults << QByteArray();
    QTest::newRow("UTF-16 odd length")
        << loneSurrogate.left(27) << unicodeProblem << defaults << QByteArray();
    QTest::newRow("UTF-32 beyond Unicode")
        << QByteArray("{\0\0\0\x00\x00\x11\x00}\0\0\0", 12) << unicodeProblem << defaults << QByteArray();
    QTest::newRow("array") << utf8(R"([1, 2, "s3cr3t"])")
                           << QStringLiteral("config.json 不是 JSON 对象，已使用默认设置") << defaults
                           << QByteArray();
    // Read whole, this file used to bring the program down at the next write:
    // copying and writing the record recurse once per level, a million times.
    const int levels = 1000000;
    QTest::newRow("nested a million levels deep")
        << QByteArray(R"({"skuId": "1", "x": )") + QByteArray(levels, '[') + QByteArray(levels, ']') + "}"
        << QStringLiteral("config.json 嵌套层数过多，已使用默认设置") << defaults << QByteArray();
    QTest::newRow("count as text")
        << utf8(R"({"skuId": "1", "count": "5", "areaId": "2", "stockInterval": 4})")
        << QStringLiteral("config.json 中 count 不是整数，已改用 1")
        << utf8(R"({"skuId": "1", "count": 1, "areaId": "2", "stockInterval": 4})")
        << utf8("{\n  \"skuId\": \"1\",\n  \"count\": \"5\",\n  \"areaId\": \"2\",\n  \"stockInterval\": "
                "4\n}");
    QTest::newRow("fractions are no integers")
        << utf8(R"({"skuId": "1", "areaId": "2", "count": 5.0, "stockInterval": 4})")
        << QStringLiteral("config.json 中 count 不是整数，已改用 1")
        << utf8(R"({"skuId": "1", "areaId": "2", "count": 1, "stockInterval": 4})")
        << utf8("{\n  \"skuId\": \"1\",\n  \"areaId\": \"2\",\n  \"count\": 5.0,\n  \"stockInterval\": 4\n}");
    QTest::newRow("out of range, twice, beside a password")
        << utf8(R"({"skuId": "1", "areaId": "2", "count": 0, "password": "s3cr3t", "stockInterval": 10})")
        << QStringLiteral(
               "config.json 中 count 不在 1 到 9 之间，已改用 1；stockInterval 不在 1 到 9 之间，已改用 3")
        << utf8(R"({"skuId": "1", "areaId": "2", "count": 1, "password": "s3cr3t", "stockInterval": 3})")
        << utf8("{\n  \"skuId\": \"1\",\n  \"areaId\": \"2\",\n  \"count\": 0,\n  \"stockInterval\": 10\n}");
    QTest::newRow("SKU as number, password as number")
        << utf8(
               R"({"skuId": 100012043978, "areaId": "2", "count": 2, "stockInterval": 4, "password": 123456})")
        << QStringLiteral("config.json 中 skuId 不是字符串，已改用空值；password 不是字符串，已忽略")
        << utf8(R"({"skuId": "", "areaId": "2", "count": 2, "stockInterval": 4})")
        << utf8("{\n  \"skuId\": 100012043978,\n  \"areaId\": \"2\",\n  \"count\": 2,\n  \"stockInterval\": "
                "4\n}");
}

void TestSettingsFile::damagedFileIsReportedAndKept()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, problem);
    QFETCH(QByteArray, record);
    QFETCH(QByteArray, kept);
    if (kept.isEmpty())
        kept = bytes;
    TestProgramDir dir;
    dir.write(CONFIG, bytes);
    SettingsFile file(dir.path());
    const Json loaded = file.load();
    // The notice names the copy where it is: an installed program keeps its
    // files in a folder the user does not know.
    QCOMPARE(file.problem(), problem + QStringLiteral("，原文件已保存为 ") + dir.filePath(BAD_COPY));
    QVERIFY2(!file.problem().contains(QStringLiteral("s3cr3t")), qPrintable(file.problem()));
    QCOMPARE(loaded.dump(), Json::parse(record.toStdString()).dump());
    // Kept as it is read: the notice is true from the moment it is shown.
    QVERIFY(dir.exists(BAD_COPY));
    QCOMPARE(dir.read(BAD_COPY), kept);
    QCOMPARE(ownerOnlyView(dir.filePath(BAD_COPY)), QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    file.save(loaded);
    QCOMPARE(dir.read(BAD_COPY), kept);
    QCOMPARE(dir.read(CONFIG), SettingsFile::serialize(loaded));
    file.save(loaded); // the kept copy is not overwritten by the next write
    QCOMPARE(dir.read(BAD_COPY), kept);
    Json written = loaded;
    written.erase("password");
    QCOMPARE(file.load().dump(), written.dump());
    QCOMPARE(file.problem(), QString());
}

// A file that cannot be read is moved aside as it is, and made owner-only.
void TestSettingsFile::unreadableFileIsMovedAsideOwnerOnly()
{
    // Permission bits do not stop root, so the load would succeed and there would be nothing to
    // check.
    if (::geteuid() == 0)
        QSKIP("root reads every file");
    TestProgramDir dir;
    dir.write(CONFIG, utf8(R"({"password": "s3cr3t"})"));
    // The system judges the owner by the owner's bits alone, so reading fails for this user even
    // though the group and others may read.
    QFile::setPermissions(dir.filePath(CONFIG),
                          QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    SettingsFile file(dir.path());
    const Json loaded = file.load();
    QVERIFY2(file.problem().startsWith(QStringLiteral("config.json 无法读取（")), qPrintable(file.problem()));
    file.save(loaded);
    // The group's and others' read bits are gone, and the owner's missing read bit has not been
    // added.
    QCOMPARE(ownerOnlyView(dir.filePath(BAD_COPY)), QFileDevice::WriteOwner);
}

void TestSettingsFile::saveReplacesTheFileAtomically()
{
    TestProgramDir dir;
    const QByteArray old = R"({"count": 2})";
    dir.write(CONFIG, old);
    // A second name for the old file shows whether it was rewritten in place
    // (a crash could leave it half written) or replaced by a rename.
    QCOMPARE(::link(QFile::encodeName(dir.filePath(CONFIG)).constData(),
                    QFile::encodeName(dir.filePath(QStringLiteral("old"))).constData()),
             0);
    // The old file is sound, so it is simply replaced: the listing below must show no
    // config.json.bad.
    SettingsFile(dir.path()).save(Json::parse(R"({"count": 3})"));
    QCOMPARE(dir.read(CONFIG), utf8("{\n  \"count\": 3\n}"));
    // Had the file been rewritten in place, this second name would show the new content, since
    // both names would still lead to the same file.
    QCOMPARE(dir.read(QStringLiteral("old")), old);
    // Hidden files are listed too, so a temporary file left over from the save would be noticed.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             (QStringList{QStringLiteral("config.json"), QStringLiteral("old")}));
}

void TestSettingsFile::savedFilesAreOwnerOnly_data()
{
    // What config.json is before the save, planted with mode 0666.
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<bool>("othersOwn");
    QTest::newRow("no file yet") << QByteArray() << false;
    QTest::newRow("a file of mode 0666") << utf8(R"({"count": 2})") << false;
    QTest::newRow("a file of mode 0666 planted by another user") << utf8(R"({"count": 2})") << true;
    QTest::newRow("a damaged file of mode 0666") << utf8(R"({"count": 2)") << false;
}

// QSaveFile would give the new file the umask's mode, or the mode of the file
// it replaces; neither counts.
void TestSettingsFile::savedFilesAreOwnerOnly()
{
    QFETCH(QByteArray, before);
    QFETCH(bool, othersOwn);
    if (othersOwn && ::geteuid() != 0)
        QSKIP("only root can give a file to another user");
    TestProgramDir dir;
    if (!before.isEmpty()) {
        dir.write(CONFIG, before);
        QVERIFY(::chmod(QFile::encodeName(dir.filePath(CONFIG)).constData(), 0666) == 0);
        if (othersOwn)
            QVERIFY(::chown(QFile::encodeName(dir.filePath(CONFIG)).constData(), 65534, 65534) == 0);
    }
    {
        const UmaskScope scope{0};
        SettingsFile file(dir.path());
        file.save(file.load());
    }
    QCOMPARE(modeOf(dir.filePath(CONFIG)), mode_t(0600));
    QCOMPARE(QFileInfo(dir.filePath(CONFIG)).ownerId(), ::geteuid());
    if (dir.exists(BAD_COPY))
        QCOMPARE(modeOf(dir.filePath(BAD_COPY)), mode_t(0600));
    QCOMPARE(dir.exists(BAD_COPY), before.endsWith("2"));
}

void TestSettingsFile::passwordMovesFromFileToStore()
{
    TestProgramDir dir;
    dir.write(CONFIG,
              utf8(R"({"skuId": "1", "password": "123456", "areaId": "2", "count": 1, "stockInterval": 3})"));
    {
        auto ui = window(dir);
        QCOMPARE(ui->passwordEdit->text(), QStringLiteral("123456"));
        QCOMPARE(ui->passwordEdit->echoMode(), QLineEdit::Password);
        QCOMPARE(ui->session.passwordCopy(), std::optional<std::string>("123456"));
        QVERIFY(!dir.read(CONFIG).isEmpty()); // loading writes nothing
        QVERIFY(!storedPassword());

        ui->saveData();
        QVERIFY2(!dir.read(CONFIG).contains("password"), dir.read(CONFIG).constData());
        QTRY_COMPARE(storedPassword(), std::optional<QString>(QStringLiteral("123456")));
    }
    auto next = window(dir);
    QTRY_COMPARE(next->passwordEdit->text(), QStringLiteral("123456")); // once the store has answered
    QCOMPARE(next->session.passwordCopy(), std::optional<std::string>("123456"));
}

void TestSettingsFile::storeEntryWinsOverFile()
{
    KeychainCredentialStore().write(QStringLiteral("111111"));
    TestProgramDir dir;
    dir.write(CONFIG,
              utf8(R"({"skuId": "1", "areaId": "2", "count": 1, "stockInterval": 3, "password": "222222"})"));
    auto ui = window(dir);
    QTRY_COMPARE(ui->passwordEdit->text(), QStringLiteral("111111"));
    QCOMPARE(ui->session.passwordCopy(), std::optional<std::string>("111111"));
}

void TestSettingsFile::clearedPasswordRemovesEntry()
{
    KeychainCredentialStore().write(QStringLiteral("654321"));
    TestProgramDir dir;
    {
        auto ui = window(dir);
        QTRY_COMPARE(ui->passwordEdit->text(), QStringLiteral("654321"));
        ui->passwordEdit->clear();
        QCOMPARE(ui->session.passwordCopy(), std::optional<std::string>(""));
        ui->saveData();
        QVERIFY(!storedPassword());
    }
    auto next = window(dir);
    QTRY_VERIFY(next->credentialStoreAnswered());
    QCOMPARE(next->passwordEdit->text(), QString());
    QVERIFY(!next->session.passwordCopy());
}

void TestSettingsFile::failedWriteThrowsAndKeepsRecord()
{
    TestProgramDir dir;
    // A regular file stands where a directory is needed, so the write fails even for root, which a
    // directory without write permission would not ensure.
    dir.write(QStringLiteral("file"), "x");
    TrovixEnvironment environment;
    environment.session.programDir = dir.filePath(QStringLiteral("file/below-a-file"));
    TrovixUI ui(environment);
    ui.numSlider->setValue(7);
    ui.config["skuId"] = "42";
    // Copied after both changes, so the comparison at the end fails only if saveData() itself
    // alters the record, for instance by putting in the slider's 7 before the write has succeeded.
    const Json before = ui.config;
    try {
        ui.saveData();
        QFAIL("a write into a directory that cannot exist succeeded");
    } catch (const ShopError& e) {
        QCOMPARE(e.kind(), ShopError::Kind::File);
        QVERIFY2(QString::fromUtf8(e.what()).startsWith(QStringLiteral("无法写入 ")), e.what());
    }
    QCOMPARE(ui.config, before);
}

void TestSettingsFile::damagedFileNamedOnStatusLine()
{
    TestProgramDir dir;
    dir.write(CONFIG, utf8(R"({"skuId": "1", "areaId": "2", "count": 12, "stockInterval": 4})"));
    auto ui = window(dir);
    QCOMPARE(ui->statusText(), QStringLiteral("当前登录状态是: 未登录\nconfig.json 中 count 不在 1 到 9 "
                                              "之间，已改用 1，原文件已保存为 ") +
                                   dir.filePath(BAD_COPY));
    QCOMPARE(ui->numSlider->value(), 1);
    QCOMPARE(ui->stockSlider->value(), 4);
    QCOMPARE(dir.read(CONFIG), utf8(R"({"skuId": "1", "areaId": "2", "count": 12, "stockInterval": 4})"));
}

// A damaged file that still reads as an object: its password is kept as from a
// good file (in the credential store), never in the kept copy.
void TestSettingsFile::passwordOfDamagedFileGoesToTheStoreOnly()
{
    TestProgramDir dir;
    dir.write(CONFIG, utf8(R"({"skuId": "1", "areaId": "2", "count": 12, "password": "654321"})"));
    auto ui = window(dir);
    QVERIFY(!ui->statusText().contains(QStringLiteral("654321")));
    QCOMPARE(ui->session.passwordCopy(), std::optional<std::string>("654321"));
    ui->saveData();
    QTRY_COMPARE(storedPassword(), std::optional<QString>(QStringLiteral("654321")));
    QVERIFY(!dir.read(CONFIG).contains("654321"));
    QVERIFY(!dir.read(BAD_COPY).contains("654321"));
    QVERIFY(dir.read(BAD_COPY).contains("\"count\": 12"));
}

// A folder others can change was passed over before the window opened: the
// window says where the files went, once.
void TestSettingsFile::passedOverFolderNamedOnStatusLineOnce()
{
    QTemporaryDir dataHome;
    const QByteArray oldDataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
    TestProgramDir shared;
    QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 0777) == 0);
    const QString chosen = ProgramDirectory::choose(shared.path(), [](const QString&) { return true; });
    qputenv("XDG_DATA_HOME", oldDataHome);
    QVERIFY(chosen.startsWith(dataHome.path()));

    TestProgramDir dir;
    auto ui = window(dir);
    QCOMPARE(
        ui->statusText(),
        QStringLiteral("当前登录状态是: 未登录\n程序所在文件夹 %1 其他用户也能修改，设置和登录信息改存在 %2")
            .arg(shared.path(), chosen));
    ui.reset();
    QCOMPARE(window(dir)->statusText(), QStringLiteral("当前登录状态是: 未登录"));
}

// Provides main() with the application object that the windows need. The .moc file is included
// below because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestSettingsFile)
#include "TestSettingsFile.moc"
