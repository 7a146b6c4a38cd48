#pragma once

class QCoreApplication;
class QTranslator;

// Qt's own texts in the window (a field's context menu, dialog buttons) in
// Chinese like the program's: the window speaks Chinese whatever the locale.
class QtChinese
{
public:
    // Loads Qt's Chinese translations into the application. Returns the
    // translator (owned by the application), or null when they are not
    // installed: Qt's texts then stay in English.
    static QTranslator* install(QCoreApplication& app);
};
