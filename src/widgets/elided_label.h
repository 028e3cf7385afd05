#pragma once

#include <QLabel>

/// A one-line plain-text label that shortens its text with "…" when its room is too small, and
/// then shows the whole text as its tooltip. text() and what assistive technology reads stay the
/// whole text. Shortened in the middle, a path keeps its last part (the file name) whole while
/// it fits, and its folders give way.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);

    /// Sets the whole text (shown as plain text, never interpreted).
    void setFullText(const QString& text);
    /// The text as it is drawn at the label's current width.
    QString shownText() const;

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _updateToolTip();

    Qt::TextElideMode _mode;
};
