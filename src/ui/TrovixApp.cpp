#include "TrovixUI.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    TrovixUI window;
    return app.exec();
}
