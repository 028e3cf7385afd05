/*
 * Builders for the update pages: a request for the page window's frame and size, plain labels at
 * the body text size, centred and warning message rows, a footer row holding one button, and three
 * custom types. BalancedLabel paints wrapped text at the narrowest width that keeps its line
 * count. WarningIcon paints an amber triangle with its mark cut out. RightFlowLayout packs items
 * into rows flush to the right edge, wrapping to a new row when the next item would overflow the
 * width.
 */
#include "widgets/update_view_common.h"

#include "window_manager.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

#include <algorithm>

void requestPageWindow(QSize size) {
    auto* manager = WindowManager::instance();
    manager->setFrameless();
    manager->setSize(size);
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(bodyTextPixelSize);
    label->setFont(font);
    label->setText(text);
    return label;
}

QLabel* titleLabel(const QString& text) {
    auto* title = plainLabel(text);
    QFont titleFont = title->font();
    titleFont.setPixelSize(18);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setWordWrap(true);
    return title;
}

QWidget* centredMessage(const QString& text) {
    auto* body = new QWidget;
    auto* layout = new QHBoxLayout(body);
    layout->setContentsMargins(16, 8, 16, 8);
    // one line: a wrapped label in a centred row wraps long before it runs out of room
    auto* label = plainLabel(text);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label, 0, Qt::AlignCenter);
    return body;
}

QWidget* warningMessage(const QString& text) {
    auto* body = new QWidget;
    auto* layout = new QHBoxLayout(body);
    layout->setContentsMargins(16, 8, 16, 8);
    layout->setSpacing(8);
    layout->addStretch(1);
    layout->addWidget(new WarningIcon, 0, Qt::AlignVCenter);
    layout->addWidget(plainLabel(text), 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return body;
}

QWidget* footerRow(QWidget* button, Qt::Alignment alignment) {
    auto* footer = new QWidget;
    auto* layout = new QHBoxLayout(footer);
    layout->setContentsMargins(12, 8, 12, 12);
    layout->addWidget(button, 0, alignment);
    return footer;
}

BalancedLabel::BalancedLabel(const QString& text, QWidget* parent)
    : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    QFont font = this->font();
    font.setPixelSize(bodyTextPixelSize);
    setFont(font);
    setWordWrap(true);
    setText(text);
}

// Binary search for the narrowest width at which the wrapped text is no taller than at `width`.
// For example, if two lines fit at 300 and still fit down to 180 but need three at 179, the result
// is 180. A `width` of zero or less searches only width 1 and returns 1.
int BalancedLabel::balancedWidth(const QFontMetrics& metrics, const QString& text, int width) {
    const auto height = [&](int w) {
        return metrics.boundingRect(QRect(0, 0, w, QWIDGETSIZE_MAX), Qt::TextWordWrap, text)
            .height();
    };
    // The height to keep: the text as wrapped at the full width.
    const int target = height(width);
    // the height only grows as the width shrinks: the narrowest width of the same height
    int low = 1;
    int high = std::max(1, width);
    while (low < high) {
        const int mid = low + (high - low) / 2;
        if (height(mid) <= target) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return high;
}

void BalancedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QRect area = contentsRect();
    // Only the width shrinks, so long texts break into lines of more even length, and the height
    // stays what the full width would need.
    area.setWidth(balancedWidth(fontMetrics(), text(), area.width()));
    style()->drawItemText(&painter, area, int(alignment()) | Qt::TextWordWrap, palette(),
                          isEnabled(), text(), foregroundRole());
}

WarningIcon::WarningIcon(QWidget* parent)
    : QWidget(parent) {
    setFixedSize(iconSize, iconSize);
}

void WarningIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // drawn rather than taken from the icon set: it must be amber, and the mark is cut out so
    // that the page's background shows through it
    const qreal s = iconSize;
    QPainterPath triangle;
    // Corners as fractions of the side length, so the shape scales with iconSize.
    triangle.moveTo(s * 0.5, s * 0.08);
    triangle.lineTo(s * 0.96, s * 0.9);
    triangle.lineTo(s * 0.04, s * 0.9);
    triangle.closeSubpath();
    QPainterPath mark;
    mark.addRect(QRectF(s * 0.455, s * 0.38, s * 0.09, s * 0.26));
    mark.addRect(QRectF(s * 0.455, s * 0.7, s * 0.09, s * 0.09));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(amber));
    // Subtracting the bar and the dot leaves holes in the filled path rather than painting them in
    // another colour.
    painter.drawPath(triangle.subtracted(mark));
}

RightFlowLayout::RightFlowLayout(QWidget* parent, int spacing)
    : QLayout(parent)
    , _spacing(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

RightFlowLayout::~RightFlowLayout() {
    // takeAt returns nullptr once the list is empty, which ends the loop; the layout owns its
    // items and deletes each one.
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

void RightFlowLayout::addItem(QLayoutItem* item) {
    _items.append(item);
}

QLayoutItem* RightFlowLayout::itemAt(int index) const {
    return index >= 0 && index < _items.size() ? _items.at(index) : nullptr;
}

QLayoutItem* RightFlowLayout::takeAt(int index) {
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

// The same row packing as setGeometry, with no geometry applied, so the height reported for a
// width always matches what setGeometry will place.
int RightFlowLayout::heightForWidth(int width) const {
    return _layoutRows(QRect(0, 0, width, 0), false);
}

QSize RightFlowLayout::sizeHint() const {
    // one row of everything
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : _items) {
        const QSize hint = item->sizeHint();
        // Spacing is added only between items, not before the first one.
        width += hint.width() + (width > 0 ? _spacing : 0);
        height = qMax(height, hint.height());
    }
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

QSize RightFlowLayout::minimumSize() const {
    // as narrow as the widest item, one per row
    QSize size;
    for (const QLayoutItem* item : _items) {
        size = size.expandedTo(item->minimumSize());
    }
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void RightFlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    _layoutRows(rect, true);
}

// Returns the height used, top and bottom margins included. Example: an area 200 wide with items
// 120 and 100 wide and spacing 8 gives two rows, because 120 + 8 + 100 = 228 is more than 200.
int RightFlowLayout::_layoutRows(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    int top = area.top();
    int index = 0;
    while (index < _items.size()) {
        // take as many items as fit on this row (at least one)
        int rowWidth = 0;
        int rowHeight = 0;
        int end = index;
        while (end < _items.size()) {
            const QSize hint = _items.at(end)->sizeHint();
            const int next = rowWidth + (end > index ? _spacing : 0) + hint.width();
            // The first item of a row is always taken, even when it is wider than the area;
            // otherwise an oversized item would never be placed and the loop would not advance.
            if (end > index && next > area.width()) {
                break;
            }
            rowWidth = next;
            rowHeight = qMax(rowHeight, hint.height());
            ++end;
        }
        if (apply) {
            // Starts the row at the right edge minus the row's width, so each row ends flush
            // right.
            int x = area.right() + 1 - rowWidth;
            for (int i = index; i < end; ++i) {
                const QSize hint = _items.at(i)->sizeHint();
                _items.at(i)->setGeometry(
                    QRect(QPoint(x, top + (rowHeight - hint.height()) / 2), hint));
                x += hint.width() + _spacing;
            }
        }
        // Spacing goes only between rows; no spacing is added after the last row.
        top += rowHeight + (end < _items.size() ? _spacing : 0);
        index = end;
    }
    return top - rect.top() + contentsMargins().bottom();
}
