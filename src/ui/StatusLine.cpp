#include "ui/StatusLine.h"

#include <QClipboard>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QSizePolicy>
#include <QStringList>
#include <QTextLayout>

#include <algorithm>

namespace {

const QChar ELLIPSIS(0x2026);

// Laying out megabytes of text only to cut it would freeze the window: a line
// is cut to this many characters before it is measured.
constexpr qsizetype MEASURED_CHARACTERS = 1000;
// The tooltip, the accessible description and the clipboard hold the whole text
// up to this size; a reply page of megabytes shown in a tooltip would freeze the
// window when the pointer rests on it.
constexpr qsizetype TOOLTIP_CHARACTERS = 64 * 1024;

// The text up to the size a tooltip, a screen reader or the clipboard is given.
QString wholeText(const QString& text)
{
    QString shown = text.left(TOOLTIP_CHARACTERS);
    if (shown.size() < text.size())
        shown += ELLIPSIS;
    return shown;
}

QString toolTipFor(const QString& text)
{
    const QString shown = wholeText(text);
    // As markup that keeps the text literal: a tooltip takes text that looks
    // like markup for markup.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">%1</p>").arg(shown.toHtmlEscaped());
}

} // namespace

StatusLine::StatusLine(QLabel* label) : QObject(label), label_(label)
{
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(false);
    // The label takes the width the form gives it and a fixed height: no text
    // changes the window's size.
    label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    const QFontMetrics metrics(label_->font());
    const QMargins margins = label_->contentsMargins();
    label_->setFixedHeight(metrics.lineSpacing() * MAX_LINES + margins.top() + margins.bottom());
    label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Reached with Tab and selectable, so that a text can be read by keyboard and copied.
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label_->setFocusPolicy(Qt::StrongFocus);
    label_->installEventFilter(this);
}

void StatusLine::setText(const QString& text)
{
    text_ = text;
    render();
}

bool StatusLine::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == label_ && (event->type() == QEvent::Resize || event->type() == QEvent::FontChange))
        render();
    if (watched == label_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy) && copyWholeText())
        return true;
    return QObject::eventFilter(watched, event);
}

// The text wraps at the label's width; what does not fit in MAX_LINES is cut
// with an ellipsis at the end of the last line.
void StatusLine::render()
{
    const QFontMetrics metrics(label_->font());
    const int width = std::max(label_->contentsRect().width(), 1);
    QStringList shown;
    bool cut = false;
    const QStringList paragraphs = text_.split(QLatin1Char('\n'));
    for (qsizetype p = 0; p < paragraphs.size() && !cut; ++p) {
        QString paragraph = paragraphs[p].left(MEASURED_CHARACTERS);
        if (paragraph.size() < paragraphs[p].size()) {
            paragraph += ELLIPSIS;
            cut = true;
        }
        const QList<int> starts = lineStarts(paragraph, label_->font(), width);
        for (qsizetype i = 0; i < starts.size(); ++i) {
            const bool more = i + 1 < starts.size() || p + 1 < paragraphs.size();
            if (shown.size() == MAX_LINES - 1 && more) {
                shown << metrics.elidedText(paragraph.mid(starts[i]) + ELLIPSIS, Qt::ElideRight, width);
                cut = true;
                break;
            }
            const int end = i + 1 < starts.size() ? starts[i + 1] : static_cast<int>(paragraph.size());
            shown << paragraph.mid(starts[i], end - starts[i]).trimmed();
        }
    }
    label_->setText(shown.join(QLatin1Char('\n')));
    label_->setToolTip(cut ? toolTipFor(text_) : QString());
    // A screen reader reads the whole text, as plain text; a label's own
    // description would be its tooltip, markup and all.
    label_->setAccessibleDescription(wholeText(text_));
    cut_ = cut;
}

// A text cut to fit is copied whole when nothing, or everything shown, is
// selected: what was cut off is what the user wants to read elsewhere.
bool StatusLine::copyWholeText() const
{
    // Selected text carries its line breaks as other characters: sizes compare.
    if (!cut_ || (label_->hasSelectedText() && label_->selectedText().size() != label_->text().size()))
        return false;
    QGuiApplication::clipboard()->setText(wholeText(text_));
    return true;
}

// Where each line of a paragraph starts when it wraps at `width`.
QList<int> StatusLine::lineStarts(const QString& paragraph, const QFont& font, int width)
{
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QList<int> starts;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        starts << line.textStart();
    }
    layout.endLayout();
    if (starts.isEmpty())
        starts << 0;
    return starts;
}
