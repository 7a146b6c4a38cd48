#include "ui/PracticeProgram.h"
#include "ui/QtChinese.h"
#include "ui/SingleInstance.h"
#include "ui/TrovixApp.h"

#include <QApplication>
#include <QMessageBox>

#include <exception>

int main(int argc, char* argv[])
{
    keepMemoryPrivate();
    QApplication app(argc, argv);
    QtChinese::install(app);
    // The same data directory as the real program; practice keeps to its own folder in it.
    QApplication::setApplicationName(QStringLiteral("Trovix"));
    QApplication::setDesktopFileName(QStringLiteral("org.trovix.TrovixPractice"));
    SingleInstance instance(PracticeShop::programDirectory());
    if (instance.claim() != SingleInstance::Claim::Held)
        return instance.handOverOrSay(QString::fromUtf8(PracticeProgram::TITLE));
    std::unique_ptr<PracticeProgram> practice;
    try {
        practice = std::make_unique<PracticeProgram>();
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, QString::fromUtf8(PracticeProgram::TITLE),
                              QStringLiteral("无法启动练习商店: ") + QString::fromUtf8(e.what()));
        return 1;
    }
    QObject::connect(&instance, &SingleInstance::activationRequested, &practice->window(),
                     &TrovixUI::bringToFront);
    return app.exec();
}
