#include "ui/FieldCheck.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QRegularExpression>
#include <QStyle>

namespace {

const QString SKU_PROBLEM = QStringLiteral("商品SKU只能由数字组成：商品页地址中的数字，例如 100012043978");
const QString AREA_PROBLEM = QStringLiteral("地区ID应是以下划线相连的数字，例如 1_72_2799_0");
const QString MARKED_STYLE = QStringLiteral("QLineEdit { border: 1px solid #d02020; background: #fff2f2; }");

bool onlyDigits(const QString& text)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    return digits.match(text).hasMatch();
}

// Province, city, county and town: at least two numbers, one underscore between each.
bool digitsJoinedByUnderscores(const QString& text, bool stillTyping)
{
    static const QRegularExpression joined(QStringLiteral("^[0-9]+(_[0-9]+)+$"));
    static const QRegularExpression begun(QStringLiteral("^[0-9]+(_[0-9]+)*_?$"));
    return (stillTyping ? begun : joined).match(text).hasMatch();
}

} // namespace

FieldCheck::FieldCheck(QLineEdit* field, Kind kind)
    : QObject(field), field_(field), kind_(kind), hint_(field->toolTip()),
      description_(field->accessibleDescription())
{
    warning_ = field_->addAction(QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning),
                                 QLineEdit::TrailingPosition);
    warning_->setVisible(false);
    connect(field_, &QLineEdit::textChanged, this, &FieldCheck::textChanged);
    connect(field_, &QLineEdit::editingFinished, this, &FieldCheck::checkWhole);
}

QString FieldCheck::toAscii(const QString& text)
{
    QString ascii = text;
    for (QChar& c : ascii) {
        if (c.unicode() >= 0xFF10 && c.unicode() <= 0xFF19)
            c = QLatin1Char(char('0' + (c.unicode() - 0xFF10)));
        else if (c.unicode() == 0xFF3F)
            c = QLatin1Char('_');
    }
    return ascii;
}

QString FieldCheck::problem(Kind kind, const QString& text, bool stillTyping)
{
    const QString trimmed = toAscii(text).trimmed();
    if (trimmed.isEmpty())
        return {};
    if (kind == Kind::Sku)
        return onlyDigits(trimmed) ? QString() : SKU_PROBLEM;
    return digitsJoinedByUnderscores(trimmed, stillTyping) ? QString() : AREA_PROBLEM;
}

// One character for one: the cursor stays where the user typed.
void FieldCheck::textChanged()
{
    const QString ascii = toAscii(field_->text());
    if (ascii != field_->text()) {
        const int cursor = field_->cursorPosition();
        field_->setText(ascii); // comes back here with nothing left to change
        field_->setCursorPosition(cursor);
        return;
    }
    mark(problem(kind_, ascii, field_->hasFocus()));
}

QString FieldCheck::checkWhole()
{
    QString found = problem(kind_, field_->text());
    mark(found);
    return found;
}

void FieldCheck::mark(const QString& problem)
{
    marked_ = !problem.isEmpty();
    warning_->setVisible(marked_);
    warning_->setToolTip(problem);
    field_->setToolTip(marked_ ? problem : hint_);
    field_->setAccessibleDescription(marked_ ? problem + QStringLiteral("。") + description_ : description_);
    field_->setStyleSheet(marked_ ? MARKED_STYLE : QString());
}
