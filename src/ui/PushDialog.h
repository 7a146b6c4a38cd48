#pragma once

#include "ui/PushTarget.h"

#include <QDialog>

#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// Where the user sets the phone push: the address their push service gives
// them, pasted as it is, and what some services need besides. "测试推送"
// sends one message and shows the service's answer here.
class PushDialog : public QDialog
{
    Q_OBJECT

public:
    explicit PushDialog(const std::optional<PushTarget>& current, QWidget* parent = nullptr);

    // The fields as a target; none, with the reason shown, when they do not make one.
    std::optional<PushTarget> readFields();
    void showAnswer(const QString& text);
    QString answerText() const;

    QComboBox* serverBox = nullptr;
    QLineEdit* addressEdit = nullptr;
    QLineEdit* chatIdEdit = nullptr;
    QLineEdit* secretEdit = nullptr;
    QPushButton* testButton = nullptr;
    QPushButton* saveButton = nullptr;
    QPushButton* clearButton = nullptr;
    QPushButton* closeButton = nullptr;

signals:
    void testRequested(const PushTarget& target);
    // A new target, or none once the user has cleared it.
    void targetChosen(const std::optional<PushTarget>& target);

private:
    void test();
    void save();
    void clear();

    QLabel* answer_ = nullptr;
};
