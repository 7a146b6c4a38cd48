#pragma once

#include <QList>
#include <QObject>
#include <QString>

class QFont;
class QLabel;

// Keeps the status line's label at a fixed size: a text wraps at the label's
// width, and what does not fit in its lines is cut off with an ellipsis, the
// whole text then in the tooltip, in the accessible description and, with
// Ctrl+C, in the clipboard. A stock failure can carry a whole reply
// page, which would otherwise stretch the label and the window without bound.
class StatusLine : public QObject
{
    Q_OBJECT

public:
    // The label is shown as plain text from now on: a reply page in a failure
    // text must never be rendered as markup.
    explicit StatusLine(QLabel* label);

    void setText(const QString& text);
    // The whole text, as last set.
    QString text() const { return text_; }

    // Lines shown at most; the first is the login state, notices follow it.
    static constexpr int MAX_LINES = 3;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    bool copyWholeText() const;
    static QList<int> lineStarts(const QString& paragraph, const QFont& font, int width);

    QLabel* label_;
    QString text_;
    bool cut_ = false;
};
