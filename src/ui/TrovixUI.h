#pragma once

#include <QWidget>

class TrovixUI : public QWidget
{
    Q_OBJECT

public:
    TrovixUI();
};
