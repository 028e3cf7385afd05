#include "widgets/windows_button.h"

#include <QApplication>
#include <QLineF>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace {

const QColor borderColor(0xFF616161u);
const QColor lightShade(0xFFEDF1F5u);
const QColor darkShade(0xFFD5DEE7u);
constexpr qreal radius = 4;
constexpr int labelPixelSize = 14;
// room around the label inside the panel, and one pixel outside it for the shadows
constexpr int marginX = 12;
constexpr int marginY = 5;
constexpr int shadowRoom = 1;

} // namespace

WindowsButton::WindowsButton(const QString& label, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent)
    , _label(label)
    , _onTap(std::move(onTap)) {
    QFont labelFont = font();
    labelFont.setPixelSize(labelPixelSize);
    setFont(labelFont);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover, false);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize WindowsButton::sizeHint() const {
    const QFontMetrics metrics(font());
    return QSize(metrics.horizontalAdvance(_label) + 2 * (marginX + shadowRoom),
                 metrics.height() + 2 * (marginY + shadowRoom));
}

void WindowsButton::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF panel = QRectF(rect()).adjusted(shadowRoom, shadowRoom, -shadowRoom, -shadowRoom);

    if (!_pressed) {
        // two hard shadows: light towards the top left, dark towards the bottom right
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(panel.translated(-1, -1), radius, radius);
        QColor shadow(Qt::black);
        shadow.setAlphaF(0.26f);
        painter.setBrush(shadow);
        painter.drawRoundedRect(panel.translated(1, 1), radius, radius);
    }

    QLinearGradient fill(panel.topLeft(), panel.bottomLeft());
    fill.setColorAt(0, _pressed ? darkShade : lightShade);
    fill.setColorAt(1, _pressed ? lightShade : darkShade);
    painter.setBrush(fill);
    // the border is one wide and lies inside the panel
    painter.setPen(QPen(borderColor, 1));
    painter.drawRoundedRect(panel.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);

    painter.setPen(Qt::black);
    painter.drawText(panel, Qt::AlignCenter, _label);
}

void WindowsButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    _pressPos = event->position().toPoint();
    setPressed(true);
}

void WindowsButton::mouseMoveEvent(QMouseEvent* event) {
    // a pointer that wanders off further than a tap allows gives the press up
    if (_pressed &&
        QLineF(_pressPos, event->position().toPoint()).length() > QApplication::startDragDistance())
        setPressed(false);
}

void WindowsButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !_pressed)
        return;
    setPressed(false);
    if (rect().contains(event->position().toPoint()) && _onTap) {
        // the action may close whatever holds this button; keep our own copy of it
        const std::function<void()> tap = _onTap;
        tap();
    }
}

void WindowsButton::hideEvent(QHideEvent* event) {
    // nothing can be held down on a button that is no longer shown
    setPressed(false);
    QWidget::hideEvent(event);
}

void WindowsButton::setPressed(bool pressed) {
    if (_pressed == pressed)
        return;
    _pressed = pressed;
    update();
}
