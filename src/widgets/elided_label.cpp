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
    const QString whole = text();
    const int room = contentsRect().width();
    const QFontMetrics metrics = fontMetrics();
    if (_mode == Qt::ElideMiddle && metrics.horizontalAdvance(whole) > room) {
        // A path gives way in its folders first: the file name is what the reader looks for, so
        // it stays whole as long as it fits beside a few letters of the path's start.
        const qsizetype slash = whole.lastIndexOf(QLatin1Char('/'));
        if (slash > 0) {
            const QString name = whole.mid(slash);
            const int left = room - metrics.horizontalAdvance(name);
            if (left >= metrics.horizontalAdvance(QStringLiteral("/M…"))) {
                return metrics.elidedText(whole.left(slash), Qt::ElideRight, left) + name;
            }
        }
    }
    return metrics.elidedText(whole, _mode, room);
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
    // A tooltip guesses whether its text is rich text; the escaped text in a paragraph keeps its
    // spaces as they are. It wraps to stay on the screen: a path has no spaces, so it may also
    // break after each separator (an invisible break opportunity, not a character shown).
    const bool elided = shownText() != text();
    if (!elided) {
        setToolTip(QString());
        return;
    }
    QString breakable = text().toHtmlEscaped();
    for (const QChar separator : {u'/', u'\\', u'_', u'-', u'.'}) {
        breakable.replace(separator, QString(separator) + QChar(0x200B));
    }
    setToolTip(QStringLiteral("<p style='white-space:pre-wrap'>%1</p>").arg(breakable));
}
