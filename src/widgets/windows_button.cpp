#include "widgets/windows_button.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QKeyEvent>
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

/// What assistive technology sees of a WindowsButton: a push button named by its label (or by
/// its accessible name, when one is set), pressed while held, with a press action that taps it.
class AccessibleWindowsButton : public QAccessibleWidget {
public:
    explicit AccessibleWindowsButton(WindowsButton* button)
        : QAccessibleWidget(button, QAccessible::Button) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name) {
            const QString name = widget()->accessibleName();
            return name.isEmpty() ? button()->label() : name;
        }
        return QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override {
        QAccessible::State current = QAccessibleWidget::state();
        current.pressed = button()->isPressed();
        return current;
    }
    QStringList actionNames() const override {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override {
        if (action == pressAction()) {
            button()->tap();
            return;
        }
        QAccessibleWidget::doAction(action);
    }
    QStringList keyBindingsForAction(const QString& action) const override {
        if (action == pressAction())
            return {QStringLiteral("Space"), QStringLiteral("Enter")};
        return QAccessibleWidget::keyBindingsForAction(action);
    }

private:
    WindowsButton* button() const { return static_cast<WindowsButton*>(widget()); }
};

QAccessibleInterface* accessibleWindowsButton(const QString& className, QObject* object) {
    if (className == QLatin1String("WindowsButton") && object && object->isWidgetType())
        return new AccessibleWindowsButton(static_cast<WindowsButton*>(object));
    return nullptr;
}

} // namespace

WindowsButton::WindowsButton(const QString& label, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent)
    , _label(label)
    , _onTap(std::move(onTap)) {
    QFont labelFont = font();
    labelFont.setPixelSize(labelPixelSize);
    setFont(labelFont);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover, false);
    static const bool accessible = [] {
        QAccessible::installFactory(&accessibleWindowsButton);
        return true;
    }();
    Q_UNUSED(accessible)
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

    if (hasFocus()) {
        // a ring inside the border, clear on both the light and the dark shade
        painter.setPen(QPen(focusColor(), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(panel.adjusted(3, 3, -3, -3), radius - 1, radius - 1);
    }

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
    if (rect().contains(event->position().toPoint()))
        tap();
}

void WindowsButton::tap() {
    if (_onTap) {
        // the action may close whatever holds this button; keep our own copy of it
        const std::function<void()> action = _onTap;
        action();
    }
}

void WindowsButton::keyPressEvent(QKeyEvent* event) {
    const bool plain =
        event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        if (!event->isAutoRepeat())
            tap();
        return;
    }
    if (plain && event->key() == Qt::Key_Space) {
        // held down like the pointer; the tap comes with the release
        if (!event->isAutoRepeat())
            setPressed(true);
        return;
    }
    QWidget::keyPressEvent(event);
}

void WindowsButton::keyReleaseEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
        if (_pressed) {
            setPressed(false);
            tap();
        }
        return;
    }
    QWidget::keyReleaseEvent(event);
}

void WindowsButton::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void WindowsButton::focusOutEvent(QFocusEvent* event) {
    // a Space held while the focus leaves is given up, like a pointer that wanders off
    setPressed(false);
    QWidget::focusOutEvent(event);
    update();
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
    QAccessible::State changed;
    changed.pressed = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}
