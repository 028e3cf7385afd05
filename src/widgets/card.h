#pragma once

#include <QColor>
#include <QFrame>

/// A card: a rounded rectangle of one colour lifted off the page by a soft shadow, drawn in the
/// band of `margin` pixels around it (its outer margin). The shadow is painted as a few
/// translucent layers rather than blurred, so that a card whose content changes often (a
/// progress bar, a table cell) costs no more to repaint than its content.
class Card : public QFrame {
    Q_OBJECT
public:
    explicit Card(QColor color, QWidget* parent = nullptr, int margin = 4, int elevation = 1,
                  int radius = 4);

    QColor color() const { return _color; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor _color;
    int _margin;
    int _elevation;
    int _radius;
};
