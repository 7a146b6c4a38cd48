#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

// The settings record's file, config.json in the program directory. The record
// keeps the file's key order; keys set for the first time go at the end.
class SettingsFile
{
public:
    explicit SettingsFile(const QString& programDir);

    QString path() const;
    // Where a damaged file is kept before the first write replaces it.
    QString damagedCopyPath() const;

    // Reads the file into a settings record. Never fails: a missing file gives
    // the defaults; a damaged one gives the defaults for what is bad, is kept
    // at once as damagedCopyPath() (as save() describes), and problem() then
    // names it and the copy's full path.
    nlohmann::ordered_json load();
    // What load() found wrong with the file, for the status line; empty when nothing.
    QString problem() const { return problem_; }

    // Replaces the file atomically with the record, less `password`. A damaged
    // file seen by load() and not yet kept is first kept, owner-only, as damagedCopyPath():
    // byte for byte, or without its password when it still read as an object.
    // Throws ShopError (Kind::File) with a text naming the file and the reason;
    // the file is then as it was, or missing with the damaged one kept aside.
    void save(const nlohmann::ordered_json& record);

    // The values a missing file stands for, in the order of a new file.
    static nlohmann::ordered_json defaults();
    // The file's bytes for a record: two-space layout, non-ASCII as it is, no `password`.
    static QByteArray serialize(const nlohmann::ordered_json& record);
    // The file's text as UTF-8, whatever Unicode form it came in (BOM or the
    // zero-byte pattern of RFC 4627); none for bytes that do not decode.
    static std::optional<std::string> decode(const QByteArray& bytes);

private:
    nlohmann::ordered_json read();
    nlohmann::ordered_json parse(const QByteArray& bytes);
    void checkMembers(nlohmann::ordered_json& record);
    void addProblem(const QString& text);
    void keepDamagedFile();
    void moveUnreadableFileAside();
    static QString damagedCopyName();
    static std::string writeFailure(const QString& name, const QString& reason);

    QString programDir_;
    QString problem_;
    bool damaged_ = false;
    std::optional<QByteArray> keptCopy_; // what config.json.bad gets; none: move the file
};
