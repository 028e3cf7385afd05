/*
 * Paints its own shadow and body; the constructor turns the outer margin into contents margins, so
 * child layouts stay on the body and the shadow has room.
 */
#include "widgets/card.h"

#include <QPainter>

#include <algorithm>

Card::Card(QColor color, QWidget* parent, int margin, int elevation, int radius)
    : QFrame(parent)
    , _color(color)
    , _margin(margin)
    , _elevation(elevation)
    , _radius(radius) {
    setContentsMargins(margin, margin, margin, margin);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void Card::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF card = QRectF(rect()).adjusted(_margin, _margin, -_margin, -_margin);

    // layers that grow and fade, shifted down a little: light from above
    const int spread = std::min(_margin, std::max(1, _elevation));
    const qreal drop = std::min<qreal>(_margin / 2.0, _elevation / 2.0);
    for (int i = spread; i >= 1; --i) {
        // All layers share the same alpha, which is never below 4; where the layers overlap near
        // the body, the shadow comes out darker.
        const int alpha = std::max(4, 40 / spread);
        painter.setBrush(QColor(0, 0, 0, alpha));
        painter.drawRoundedRect(card.adjusted(-i, -i + drop, i, i + drop), _radius + i,
                                _radius + i);
    }
    painter.setBrush(_color);
    painter.drawRoundedRect(card, _radius, _radius);
}
