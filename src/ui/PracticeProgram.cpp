#include "ui/PracticeProgram.h"

#include "shop/ShopError.h"
#include "ui/SettingsFile.h"

#include <QDir>
#include <QFileInfo>

namespace {

// A first practice run finds the form filled in with the practice shop's item,
// so that Start is all it takes.
void fillInFirstForm(const QString& programDir)
{
    SettingsFile file(programDir);
    if (QFileInfo::exists(file.path()))
        return;
    nlohmann::ordered_json record = SettingsFile::defaults();
    record["skuId"] = PracticeShop::SKU;
    record["areaId"] = PracticeShop::AREA;
    record["stockInterval"] = 1;
    try {
        file.save(record);
    } catch (const ShopError&) {
        // The form starts empty; the window names the file when it cannot write it.
    }
}

} // namespace

PracticeProgram::PracticeProgram(Clock* clock, const QString& programDir)
{
    TrovixEnvironment environment;
    environment.session.programDir = programDir.isEmpty() ? PracticeShop::programDirectory() : programDir;
    environment.session.network = shop_.network();
    environment.session.clock = clock;
    environment.credentials = &credentials_;
    environment.pushCredentials = &pushCredentials_;
    environment.title = QString::fromUtf8(TITLE);
    environment.practice = true;
    // Practice keeps to its own folder: its record too.
    environment.recordFile = QDir(environment.session.programDir).filePath(QStringLiteral("trovix.log"));
    fillInFirstForm(environment.session.programDir);
    window_ = std::make_unique<TrovixUI>(std::move(environment));
}
