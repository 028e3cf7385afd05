#pragma once

#include <QLabel>
#include <QLayout>
#include <QList>
#include <QSize>
#include <QWidget>

// Pieces shared by the update window and its result pages.

/// Makes the window frameless and gives it `size`; pages call it once, on their first show.
void requestPageWindow(QSize size);

/// Size of the pages' texts (titles are larger).
constexpr int bodyTextPixelSize = 14;

/// A label that never interprets its text: texts from devices and files end up here.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);

/// A bold 18 px title that wraps, as the update window and the progress view open with.
QLabel* titleLabel(const QString& text);

/// A body with `text` centred in it.
QWidget* centredMessage(const QString& text);
/// A body with the warning icon, a gap of 8 and `text`, centred in it.
QWidget* warningMessage(const QString& text);
/// A footer row holding `button`, placed by `alignment` (Qt::AlignHCenter or Qt::AlignRight).
QWidget* footerRow(QWidget* button, Qt::Alignment alignment);

/// A word-wrapped plain-text label whose lines are as even as their number allows: a text a
/// little too long for one line breaks in the middle rather than leaving its last word alone on
/// the second line.
class BalancedLabel : public QLabel {
    Q_OBJECT
public:
    explicit BalancedLabel(const QString& text, QWidget* parent = nullptr);

    /// The narrowest width, at most `width`, at which `text` takes as many lines as at `width`.
    static int balancedWidth(const QFontMetrics& metrics, const QString& text, int width);

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// The amber warning triangle of the no-device and failure pages.
class WarningIcon : public QWidget {
    Q_OBJECT
public:
    static constexpr QRgb amber = 0xFFFFC107;
    static constexpr int iconSize = 24;

    explicit WarningIcon(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {iconSize, iconSize}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// Lays its items out in rows, each row aligned to the right edge; an item that does not fit
/// on the current row starts the next one.
class RightFlowLayout : public QLayout {
public:
    explicit RightFlowLayout(QWidget* parent = nullptr, int spacing = 8);
    ~RightFlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(_items.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    int _layoutRows(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> _items;
    int _spacing;
};
