// The settings file, read as at start-up by SettingsFile::load: the Unicode
// form, the JSON reader and the checks of each member. What it loads must be
// writable and must read back unchanged, as the next Start writes it.
#include "FuzzInput.h"
#include "ui/SettingsFile.h"

#include <QTemporaryDir>

#include <cstdlib>

namespace {

void write(const QString& path, const QByteArray& bytes)
{
    if (!FuzzInput::writeFile(path, bytes.constData(), static_cast<std::size_t>(bytes.size())))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const QTemporaryDir dir;
    SettingsFile settings(dir.path());
    write(settings.path(), QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));

    nlohmann::ordered_json record = settings.load();
    if (!record.is_object())
        std::abort();
    QByteArray bytes;
    try {
        bytes = SettingsFile::serialize(record);
    } catch (const nlohmann::json::exception&) {
        std::abort(); // whatever load() accepted, save() must be able to write
    }

    write(settings.path(), bytes);
    const nlohmann::ordered_json again = settings.load();
    record.erase("password");
    if (!settings.problem().isEmpty() || again != record)
        std::abort();
    return 0;
}
