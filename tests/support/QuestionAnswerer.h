#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>

// Answers the next question the program asks (a modal message box) with the
// button of that caption, and keeps what was asked.
class QuestionAnswerer : public QObject
{
public:
    explicit QuestionAnswerer(QString caption) : caption_(std::move(caption))
    {
        connect(&timer_, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            timer_.stop();
            question = box->text();
            for (QAbstractButton* button : box->buttons())
                if (button->text() == caption_)
                    button->click();
        });
        timer_.start(10);
    }

    QString question;

private:
    QString caption_;
    QTimer timer_;
};
