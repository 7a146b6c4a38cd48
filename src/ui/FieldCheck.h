#pragma once

#include <QObject>
#include <QString>

class QAction;
class QLineEdit;

// Watches the SKU or the area field: full-width digits and underscores become
// ASCII as they are typed or pasted, and a text that cannot be right is marked
// at once (a red frame, and a warning sign whose tooltip says why), before the
// shop would be asked with it.
class FieldCheck : public QObject
{
    Q_OBJECT

public:
    enum class Kind
    {
        Sku,
        Area,
    };

    FieldCheck(QLineEdit* field, Kind kind);

    // Why the text cannot be right; empty when it may be. While the user is
    // still typing, a text that may yet become right (an area ID ending in "_")
    // is let pass. An empty text is no problem here: Start says it is missing.
    static QString problem(Kind kind, const QString& text, bool stillTyping = false);
    // Full-width digits and the full-width underscore, as an input method gives them, in ASCII.
    static QString toAscii(const QString& text);

    // Marks the field as its whole text stands now; the problem, if any.
    QString checkWhole();
    bool marked() const { return marked_; }

private:
    void textChanged();
    void mark(const QString& problem);

    QLineEdit* field_;
    Kind kind_;
    QAction* warning_;
    QString hint_;        // the field's own tooltip, shown while nothing is wrong
    QString description_; // what a screen reader says of the field, the problem first when there is one
    bool marked_ = false;
};
