#pragma once

#include <QDateTimeEdit>

// The start time, typed as the user means it. QDateTimeEdit moves on to the
// next section by itself once one is full and then skips another on the
// separator the user types next, so "2027-03-15 20:00:00" typed key by key
// would come out as another time. Here the digits typed fill the time one
// after the other from the section the cursor was in, whatever separators
// come between them (ASCII or full-width); a whole time pasted is taken as it
// stands; the calendar picks a day. The text stays yyyy-MM-dd HH:mm:ss in
// ASCII digits.
class StartTimeEdit : public QDateTimeEdit
{
    Q_OBJECT

public:
    explicit StartTimeEdit(const QDateTime& dateTime, QWidget* parent = nullptr);

    // A date and time in any of the forms a user may type or paste: fourteen
    // digits (or twelve, without the seconds) with or without separators, in
    // ASCII or full-width; an invalid one when the text is no such time.
    static QDateTime parse(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void typeDigit(QChar digit);
    void eraseDigit();
    void pasteTime();
    void beginTyping();
    void showTypedPlace();

    // The digits of the time as it stood when typing began, and what is typed over them.
    QString original_;
    QString typed_;
    int from_ = -1; // where typing began among the 14 digits; -1: not typing
};
