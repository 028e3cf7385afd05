#pragma once

#include <QWidget>

#include <functional>

/// The application's push button: a raised panel with a light-to-dark gradient and two hard
/// shadows that sinks (dark-to-light, no shadows) while pressed. A release on the button taps;
/// a press abandoned by moving away runs nothing. From the keyboard it takes the focus (a blue
/// ring inside its border), sinks while Space is held and taps on its release, and taps on
/// Enter. Assistive technology sees a push button named by its label, with a press action.
class WindowsButton : public QWidget {
    Q_OBJECT
public:
    explicit WindowsButton(const QString& label, std::function<void()> onTap = {},
                           QWidget* parent = nullptr);

    QString label() const { return _label; }
    bool isPressed() const { return _pressed; }
    QSize sizeHint() const override;
    /// Runs the tap action, as a tap does.
    void tap();

    /// The colour of the focus ring.
    static QColor focusColor() { return QColor(0xFF1976D2); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setPressed(bool pressed);

    QString _label;
    std::function<void()> _onTap;
    bool _pressed = false;
    QPoint _pressPos;
};
