#include "widgets/elided_label.h"

#include <QPainter>
#include <QStyle>

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent)
    : QLabel(parent)
    , _mode(mode) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // as wide as the text when there is room, down to a few letters when there is not
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
    setText(text);
    _updateToolTip();
    update();
}

QString ElidedLabel::shownText() const {
    return fontMetrics().elidedText(text(), _mode, contentsRect().width());
}

QSize ElidedLabel::minimumSizeHint() const {
    const QSize full = QLabel::minimumSizeHint();
    const int few = fontMetrics().horizontalAdvance(QStringLiteral("MMM…"));
    return {std::min(full.width(), few), full.height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), int(alignment()), palette(), isEnabled(),
                          shownText(), foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    _updateToolTip();
}

void ElidedLabel::_updateToolTip() {
    // A tooltip guesses whether its text is rich text; the escaped text in a paragraph that does
    // not wrap is shown exactly as it is.
    const bool elided = shownText() != text();
    setToolTip(elided
                   ? QStringLiteral("<p style='white-space:pre'>%1</p>").arg(text().toHtmlEscaped())
                   : QString());
}
