#include "ui/TrovixApp.h"
#include "shop/ProgramDirectory.h"
#include "ui/QtChinese.h"
#include "ui/SingleInstance.h"
#include "ui/TrovixUI.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    keepMemoryPrivate();
    QApplication app(argc, argv);
    QtChinese::install(app);
    // Names the per-user data directory an installed copy keeps its files in
    // (~/.local/share/Trovix) and ties the window to its desktop entry.
    QApplication::setApplicationName(QStringLiteral("Trovix"));
    QApplication::setDesktopFileName(QStringLiteral("org.trovix.Trovix"));
    SingleInstance instance(ProgramDirectory::path());
    if (instance.claim() != SingleInstance::Claim::Held)
        return instance.handOverOrSay(QStringLiteral("Trovix"));
    TrovixUI window;
    QObject::connect(&instance, &SingleInstance::activationRequested, &window, &TrovixUI::bringToFront);
    return app.exec();
}
