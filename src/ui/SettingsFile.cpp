#include "ui/SettingsFile.h"

#include "shop/DirectorySync.h"
#include "shop/ShopError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringList>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace {

const QString FILE_NAME = QStringLiteral("config.json");
// Every notice about a damaged file ends with where the file is kept.
constexpr QFileDevice::Permissions OWNER_ONLY = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

struct Encoding
{
    std::optional<QStringConverter::Encoding> wide; // none: UTF-8
    qsizetype bomLength = 0;
};

// The Unicode form of a JSON text: by its byte-order mark, else by where the
// zero bytes stand in its first four bytes (a JSON text starts with ASCII).
Encoding detectEncoding(const QByteArray& bytes)
{
    const auto starts = [&bytes](std::initializer_list<unsigned char> prefix) {
        if (bytes.size() < static_cast<qsizetype>(prefix.size()))
            return false;
        qsizetype i = 0;
        for (unsigned char byte : prefix)
            if (static_cast<unsigned char>(bytes[i++]) != byte)
                return false;
        return true;
    };
    if (starts({0xEF, 0xBB, 0xBF}))
        return {std::nullopt, 3};
    if (starts({0x00, 0x00, 0xFE, 0xFF}))
        return {QStringConverter::Utf32BE, 4};
    if (starts({0xFF, 0xFE, 0x00, 0x00}))
        return {QStringConverter::Utf32LE, 4};
    if (starts({0xFE, 0xFF}))
        return {QStringConverter::Utf16BE, 2};
    if (starts({0xFF, 0xFE}))
        return {QStringConverter::Utf16LE, 2};
    if (bytes.size() >= 4) {
        const bool z0 = bytes[0] == 0, z1 = bytes[1] == 0, z2 = bytes[2] == 0, z3 = bytes[3] == 0;
        if (z0 && z1 && z2 && !z3)
            return {QStringConverter::Utf32BE, 0};
        if (!z0 && z1 && z2 && z3)
            return {QStringConverter::Utf32LE, 0};
        if (z0 && !z1 && z2 && !z3)
            return {QStringConverter::Utf16BE, 0};
        if (!z0 && z1 && !z2 && z3)
            return {QStringConverter::Utf16LE, 0};
    }
    return {};
}

// Where the JSON reader stopped, as a line and a column counted in characters
// from 1. The reader gives a byte count, just past the character it stopped at.
QString positionOf(const std::string& text, std::size_t byte)
{
    const std::size_t end = std::min(byte > 0 ? byte - 1 : 0, text.size());
    int line = 1, column = 1;
    for (std::size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return QStringLiteral("第 %1 行第 %2 列").arg(line).arg(column);
}

bool isString(const nlohmann::ordered_json& value)
{
    return value.is_string();
}

bool isSetting(const nlohmann::ordered_json& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= 9;
    return value.is_number_integer() && value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= 9;
}

// Far deeper than any settings file nests. The record is copied and written
// by recursive code, which a file nested a million levels deep (two megabytes
// of brackets) would run out of stack.
constexpr int MAX_NESTING = 256;

bool nestsDeeperThan(const nlohmann::ordered_json& record, int limit)
{
    std::vector<std::pair<const nlohmann::ordered_json*, int>> pending{{&record, 1}};
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured())
            continue;
        if (depth > limit)
            return true;
        for (const auto& element : *value)
            pending.emplace_back(&element, depth + 1);
    }
    return false;
}

} // namespace

SettingsFile::SettingsFile(const QString& programDir) : programDir_(programDir) {}

QString SettingsFile::path() const
{
    return QDir(programDir_).filePath(FILE_NAME);
}

QString SettingsFile::damagedCopyPath() const
{
    return path() + QStringLiteral(".bad");
}

nlohmann::ordered_json SettingsFile::defaults()
{
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["skuId"] = "";
    record["areaId"] = "";
    record["count"] = 1;
    record["stockInterval"] = 3;
    return record;
}

// The copy is made as the damage is found: the notice then names a file that
// is there, and whoever reads it finds the file the user last saved.
nlohmann::ordered_json SettingsFile::load()
{
    nlohmann::ordered_json record = read();
    if (!damaged_)
        return record;
    try {
        keepDamagedFile();
        problem_ += QStringLiteral("，原文件已保存为 ") + QDir::toNativeSeparators(damagedCopyPath());
    } catch (const ShopError& e) {
        // Tried again before the first write, which fails if it still cannot be made.
        problem_ += QStringLiteral("；") + QString::fromUtf8(e.what());
    }
    return record;
}

nlohmann::ordered_json SettingsFile::read()
{
    problem_.clear();
    damaged_ = false;
    keptCopy_.reset();
    QFile file(path());
    if (!file.exists())
        return defaults();
    if (!file.open(QIODevice::ReadOnly)) {
        addProblem(QStringLiteral("config.json 无法读取（%1），已使用默认设置").arg(file.errorString()));
        return defaults();
    }
    const QByteArray bytes = file.readAll();
    // Kept as it was: the reader's own messages may quote it, a password and all.
    keptCopy_ = bytes;
    nlohmann::ordered_json record = parse(bytes);
    checkMembers(record);
    return record;
}

nlohmann::ordered_json SettingsFile::parse(const QByteArray& bytes)
{
    const std::optional<std::string> text = decode(bytes);
    if (!text) {
        addProblem(QStringLiteral("config.json 不是有效的 Unicode 文本，已使用默认设置"));
        return defaults();
    }
    nlohmann::ordered_json record;
    try {
        record = nlohmann::ordered_json::parse(*text);
    } catch (const nlohmann::json::parse_error& e) {
        addProblem(QStringLiteral("config.json %1格式错误，已使用默认设置").arg(positionOf(*text, e.byte)));
        return defaults();
    } catch (const nlohmann::json::exception&) {
        addProblem(QStringLiteral("config.json 格式错误，已使用默认设置"));
        return defaults();
    }
    if (!record.is_object()) {
        addProblem(QStringLiteral("config.json 不是 JSON 对象，已使用默认设置"));
        return defaults();
    }
    if (nestsDeeperThan(record, MAX_NESTING)) {
        addProblem(QStringLiteral("config.json 嵌套层数过多，已使用默认设置"));
        return defaults();
    }
    // Still an object: the kept copy is written without the password, which
    // goes to the credential store as from a good file.
    keptCopy_ = serialize(record);
    return record;
}

// A key that is missing gets its default at the end, as the first setting of
// it would put it. A value that is bad gets its default in its own place.
void SettingsFile::checkMembers(nlohmann::ordered_json& record)
{
    QStringList bad;
    const nlohmann::ordered_json wanted = defaults();
    for (const auto& [key, fallback] : wanted.items()) {
        const auto found = record.find(key);
        if (found == record.end()) {
            record[key] = fallback;
            continue;
        }
        const bool text = fallback.is_string();
        if (text ? isString(*found) : isSetting(*found))
            continue;
        const QString name = QString::fromStdString(key);
        if (text)
            bad << name + QStringLiteral(" 不是字符串，已改用空值");
        else if (!found->is_number_integer())
            bad << name + QStringLiteral(" 不是整数，已改用 ") + QString::number(fallback.get<int>());
        else
            bad << name + QStringLiteral(" 不在 1 到 9 之间，已改用 ") + QString::number(fallback.get<int>());
        *found = fallback;
    }
    const auto password = record.find("password");
    if (password != record.end() && !password->is_string()) {
        bad << QStringLiteral("password 不是字符串，已忽略");
        record.erase(password);
    }
    if (!bad.isEmpty())
        addProblem(QStringLiteral("config.json 中 ") + bad.join(QStringLiteral("；")));
}

// Names the key or the place, never a value: the file may hold the password.
void SettingsFile::addProblem(const QString& text)
{
    damaged_ = true;
    problem_ = text;
}

std::optional<std::string> SettingsFile::decode(const QByteArray& bytes)
{
    const Encoding encoding = detectEncoding(bytes);
    const QByteArray body = bytes.mid(encoding.bomLength);
    if (!encoding.wide)
        return body.toStdString(); // the JSON reader checks UTF-8 itself
    // Qt's decoder reports none of these: it drops a trailing odd byte and lets
    // a lone surrogate through, which would reach the file as '?'.
    const bool utf32 =
        *encoding.wide == QStringConverter::Utf32LE || *encoding.wide == QStringConverter::Utf32BE;
    if (body.size() % (utf32 ? 4 : 2) != 0)
        return std::nullopt;
    QStringDecoder decoder(*encoding.wide);
    const QString text = decoder.decode(body);
    if (decoder.hasError() || !text.isValidUtf16())
        return std::nullopt;
    return text.toStdString();
}

QByteArray SettingsFile::serialize(const nlohmann::ordered_json& record)
{
    nlohmann::ordered_json written = record;
    written.erase("password");
    QByteArray bytes = QByteArray::fromStdString(written.dump(2, ' ', false));
#ifdef Q_OS_WIN
    bytes.replace("\n", "\r\n");
#endif
    return bytes;
}

void SettingsFile::save(const nlohmann::ordered_json& record)
{
    QByteArray bytes;
    try {
        bytes = serialize(record);
    } catch (const nlohmann::json::exception&) {
        throw ShopError(ShopError::Kind::File, "无法写入 config.json（设置中有无效的 UTF-8 文本）");
    }
    if (damaged_)
        keepDamagedFile();

    QSaveFile file(path());
    if (!file.open(QIODevice::WriteOnly))
        throw ShopError(ShopError::Kind::File, writeFailure(FILE_NAME, file.errorString()));
    // QSaveFile gives a new file the mode the umask leaves, and a replacement
    // the mode of the file it replaces (one another user planted, say).
    if (!file.setPermissions(OWNER_ONLY))
        throw ShopError(ShopError::Kind::File, writeFailure(FILE_NAME, file.errorString()));
    file.write(bytes);
    if (!file.commit())
        throw ShopError(ShopError::Kind::File, writeFailure(FILE_NAME, file.errorString()));
    DirectorySync::syncParentOf(path());
}

// The damaged file may hold the payment password in the clear: its copy is
// owner-only, and a copy of a file that still read as an object leaves the
// password out.
void SettingsFile::keepDamagedFile()
{
    if (keptCopy_) {
        QSaveFile copy(damagedCopyPath());
        if (!copy.open(QIODevice::WriteOnly))
            throw ShopError(ShopError::Kind::File, writeFailure(damagedCopyName(), copy.errorString()));
        if (!copy.setPermissions(OWNER_ONLY))
            throw ShopError(ShopError::Kind::File, writeFailure(damagedCopyName(), copy.errorString()));
        copy.write(*keptCopy_);
        if (!copy.commit())
            throw ShopError(ShopError::Kind::File, writeFailure(damagedCopyName(), copy.errorString()));
    } else {
        moveUnreadableFileAside();
    }
    damaged_ = false;
    keptCopy_.reset();
}

// A file that could not be read cannot be copied either: it is moved, and a
// rename never leaves half a copy.
void SettingsFile::moveUnreadableFileAside()
{
    const QFileInfo info(path());
    if (!info.exists() && !info.isSymLink())
        return;
    const std::string from = QFile::encodeName(path()).toStdString();
    const std::string to = QFile::encodeName(damagedCopyPath()).toStdString();
    std::error_code error;
    std::filesystem::rename(from, to, error);
    if (!error)
        std::filesystem::permissions(
            to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
            std::filesystem::perm_options::replace | std::filesystem::perm_options::nofollow, error);
    if (error)
        throw ShopError(ShopError::Kind::File,
                        writeFailure(damagedCopyName(), QString::fromLocal8Bit(error.message().c_str())));
}

QString SettingsFile::damagedCopyName()
{
    return FILE_NAME + QStringLiteral(".bad");
}

std::string SettingsFile::writeFailure(const QString& name, const QString& reason)
{
    return QStringLiteral("无法写入 %1（%2）").arg(name, reason).toStdString();
}
