#include "SettingsFile.h"

#include "DirectorySync.h"
#include "ShopError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace {

const QString FILE_NAME = QStringLiteral("config.json");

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

nlohmann::ordered_json SettingsFile::load()
{
    problem_.clear();
    damaged_ = false;
    QFile file(path());
    if (!file.exists())
        return defaults();
    if (!file.open(QIODevice::ReadOnly)) {
        addProblem(QStringLiteral("config.json 无法读取，已使用默认设置: ") + file.errorString());
        return defaults();
    }
    nlohmann::ordered_json record = parse(file.readAll());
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
    } catch (const nlohmann::json::exception& e) {
        addProblem(QStringLiteral("config.json 不是有效的 JSON，已使用默认设置: ") +
                   QString::fromUtf8(e.what()));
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
    } catch (const nlohmann::json::exception& e) {
        throw ShopError(ShopError::Kind::File, std::string("无法写入 config.json: ") + e.what());
    }
    if (damaged_)
        keepDamagedFile();

    QSaveFile file(path());
    if (!file.open(QIODevice::WriteOnly))
        throw ShopError(ShopError::Kind::File,
                        "无法写入 " + path().toStdString() + ": " + file.errorString().toStdString());
    file.write(bytes);
    if (!file.commit())
        throw ShopError(ShopError::Kind::File,
                        "无法写入 " + path().toStdString() + ": " + file.errorString().toStdString());
    DirectorySync::syncParentOf(path());
}

// Moved rather than copied: a file that could not be read cannot be copied
// either, and a rename never leaves half a copy.
void SettingsFile::keepDamagedFile()
{
    const QFileInfo info(path());
    if (info.exists() || info.isSymLink()) {
        std::error_code error;
        std::filesystem::rename(QFile::encodeName(path()).toStdString(),
                                QFile::encodeName(damagedCopyPath()).toStdString(), error);
        if (error)
            throw ShopError(ShopError::Kind::File,
                            "无法保留损坏的 config.json 为 config.json.bad: " + error.message());
    }
    damaged_ = false;
}
