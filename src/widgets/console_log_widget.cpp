/*
 * Shows the log store as a scrolling console of wrapped lines. LogListModel mirrors the store as
 * rows, with optional notice rows ahead of the entries, and turns each change signal into row
 * insertions, removals or a reset. LogLinesView is a hand-written scroll area: it tracks its
 * position as a top row plus a pixel offset, measures rows only as it reaches them and caches
 * their heights by row, and throttles repaints and scroll bar updates through a single-shot timer.
 * LogLineDelegate lays out a line the same way for measuring, painting and hit testing, so
 * heights, drawing and caret positions agree. Selection stays within one line, and
 * ConsoleLogWidget puts the view on a black card.
 */
#include "widgets/console_log_widget.h"

#include "widgets/accessibility.h"

#include "widgets/card.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtMath>

#include <algorithm>

namespace {

// When this test hook holds a function, askForSavePath calls it instead of opening the file
// dialog.
SaveFileDialogFn& saveFileDialog() {
    static SaveFileDialogFn dialog;
    return dialog;
}

QString askForSavePath(QWidget* parent) {
    if (saveFileDialog()) {
        return saveFileDialog()(parent);
    }
    // The suggested file sits in the home directory, named with the local date and time.
    const QString suggested =
        QDir::homePath() + QStringLiteral("/dorv-updater-") +
        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
        QStringLiteral(".log");
    // Cancelling the dialog gives an empty path.
    return QFileDialog::getSaveFileName(parent, QStringLiteral("Save Log"), suggested,
                                        QStringLiteral("Log files (*.log *.txt);;All files (*)"));
}

} // namespace

// Passing an empty function brings back the real dialog.
void setSaveFileDialogForTests(SaveFileDialogFn dialog) {
    saveFileDialog() = std::move(dialog);
}

// ---------------------------------------------------------------------------------------------
// LogListModel

LogListModel::LogListModel(QObject* parent)
    : QAbstractListModel(parent) {
    // The store's generation and dropped count are kept so that _sync can tell a cleared store
    // from entries dropped at the front.
    auto* store = LogsNotifiter::instance();
    _generation = store->generation();
    _dropped = store->droppedCount();
    _rows = int(store->size()) + _noticeRows();
    connect(store, &LogsNotifiter::changed, this, &LogListModel::_sync);
}

void LogListModel::_sync() {
    auto* store = LogsNotifiter::instance();
    // A changed generation resets the model; the early return skips the incremental steps below.
    if (store->generation() != _generation) {
        // the store was cleared (perhaps and refilled since): start again
        beginResetModel();
        _generation = store->generation();
        _dropped = store->droppedCount();
        _rows = int(store->size()) + _noticeRows();
        endResetModel();
        return;
    }
    if (const qint64 dropped = store->droppedCount() - _dropped; dropped > 0) {
        if (_noticeRows() == 0) {
            // The notice row is inserted at row 0 before any entry rows are removed.
            beginInsertRows({}, 0, 0);
            _dropped = store->droppedCount();
            ++_rows;
            endInsertRows();
        }
        // the dropped entries' rows go; the notice's count changes
        const int shown = _rows - 1;
        // For example, 5 entry rows shown and 8 entries dropped remove rows 1 to 5; no more rows
        // go than are shown.
        const int gone = int(std::min<qint64>(dropped, shown));
        if (gone > 0) {
            beginRemoveRows({}, 1, gone);
            _rows -= gone;
            _dropped = store->droppedCount();
            endRemoveRows();
        }
        _dropped = store->droppedCount();
        // Row 0's text shows the dropped count, so it is marked changed to be rebuilt.
        emit dataChanged(index(0), index(0));
    }
    const int count = int(store->size()) + _noticeRows();
    // New entries appended to the store are added as rows at the end. For example, with 10 rows
    // and a store of 12 entries plus one notice row, rows 10 to 12 are inserted.
    if (count > _rows) {
        beginInsertRows({}, _rows, count - 1);
        _rows = count;
        endInsertRows();
    }
}

int LogListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: only the root has rows.
    return parent.isValid() ? 0 : _rows;
}

// Each call rebuilds the line from the store; nothing is cached here. A row out of range, or
// beyond the store's size, gives an empty line.
LogLine LogListModel::line(int row) const {
    const auto* store = LogsNotifiter::instance();
    if (row < 0 || row >= _rows) {
        return {};
    }
    if (row < _noticeRows()) {
        return ConsoleLogWidget::_buildLogItem(store->droppedNotice());
    }
    const qsizetype entry = row - _noticeRows();
    if (entry >= store->size()) {
        return {};
    }
    return ConsoleLogWidget::_buildLogItem(store->at(entry));
}

// Every row is joined with newlines, the notice rows included.
QString LogListModel::allText() const {
    QStringList lines;
    lines.reserve(_rows);
    for (int row = 0; row < _rows; ++row) {
        lines.append(line(row).text);
    }
    return lines.join(QLatin1Char('\n'));
}

// The tag roles give the start and length of the tag run that the delegate colours.
QVariant LogListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= _rows) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
        return line(index.row()).text;
    case TagStartRole:
        return line(index.row()).tagStart;
    case TagLengthRole:
        return line(index.row()).tagLength;
    default:
        return {};
    }
}

// ---------------------------------------------------------------------------------------------
// LogLineDelegate

QFont LogLineDelegate::lineFont() {
    // The family name and the style hint together ask for any fixed-width font; the size is set in
    // pixels, so lines are equally tall on every screen.
    QFont font(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(14);
    return font;
}

// Measuring, painting and caret lookup all lay a line out through this function, so they agree on
// wrapping.
void LogLineDelegate::layoutLine(QTextLayout& layout, const QModelIndex& index, qreal textWidth) {
    layout.setText(index.data(Qt::DisplayRole).toString());
    layout.setFont(lineFont());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);

    QTextLayout::FormatRange tag;
    tag.start = index.data(LogListModel::TagStartRole).toInt();
    tag.length = index.data(LogListModel::TagLengthRole).toInt();
    tag.format.setForeground(tagColor());
    layout.setFormats({tag});

    const QString& text = layout.text();
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width is kept at 1 pixel or more, so a view with no width yet still lays out.
        line.setLineWidth(std::max<qreal>(1, textWidth));
        // A byte dump ("0x00,0x1F,…") and a tag ("0x2B73:0x005C:…") have no word boundary, so
        // the line would break inside a number (where, depends on Qt's line breaker); it breaks
        // after the last comma or colon that fits instead.
        const int start = line.textStart();
        const int end = start + line.textLength();
        // This applies only when the break falls between two letters or digits and the line is not
        // the last.
        if (end < text.size() && text.at(end - 1).isLetterOrNumber() &&
            text.at(end).isLetterOrNumber()) {
            qsizetype separator = end - 2;
            while (separator >= start && text.at(separator) != QLatin1Char(',') &&
                   text.at(separator) != QLatin1Char(':')) {
                --separator;
            }
            if (separator >= start) {
                // For example, in "0x00,0x1F,0x2A" a line ending at index 12 (inside "0x2A") is
                // cut back to 10 columns, "0x00,0x1F,". A line with no comma or colon keeps Qt's
                // break.
                line.setNumColumns(int(separator - start + 1));
            }
        }
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
}

QSize LogLineDelegate::sizeHint(const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    QTextLayout layout;
    layoutLine(layout, index, option.rect.width() - 2 * horizontalPadding);
    qreal height = 0;
    for (int i = 0; i < layout.lineCount(); ++i) {
        height += layout.lineAt(i).height();
    }
    // The width is the given one; the height is the sum of the wrapped lines rounded up, at least
    // 1.
    return {option.rect.width(), std::max(1, qCeil(height))};
}

void LogLineDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    paintLine(painter, option.rect, index, option.palette);
}

void LogLineDelegate::paintLine(QPainter* painter, const QRect& rect, const QModelIndex& index,
                                const QPalette& palette, int selectionStart,
                                int selectionEnd) const {
    QTextLayout layout;
    layoutLine(layout, index, rect.width() - 2 * horizontalPadding);
    QList<QTextLayout::FormatRange> selections;
    // The selection is given in characters of the line's text and is drawn only when it is
    // non-empty.
    if (selectionEnd > selectionStart) {
        QTextLayout::FormatRange selection;
        selection.start = selectionStart;
        selection.length = selectionEnd - selectionStart;
        selection.format.setBackground(palette.color(QPalette::Active, QPalette::Highlight));
        selection.format.setForeground(palette.color(QPalette::Active, QPalette::HighlightedText));
        selections.append(selection);
    }
    painter->save();
    // The text is drawn white on the black card; the tag's own format overrides this colour.
    painter->setPen(Qt::white);
    layout.draw(painter, QPointF(rect.left() + horizontalPadding, rect.top()), selections);
    painter->restore();
}

// `pos` is relative to the row's rectangle. The first line whose bottom lies below pos.y gives the
// caret; a point below every line gives the end of the text.
int LogLineDelegate::cursorAt(const QModelIndex& index, int width, QPoint pos) const {
    QTextLayout layout;
    layoutLine(layout, index, width - 2 * horizontalPadding);
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        if (pos.y() < line.y() + line.height()) {
            return line.xToCursor(pos.x() - horizontalPadding);
        }
    }
    return int(layout.text().size());
}

// ---------------------------------------------------------------------------------------------
// LogLinesView

LogLinesView::LogLinesView(QWidget* parent)
    : QAbstractScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    // There is no horizontal scrolling because lines wrap to the width.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    viewport()->setCursor(Qt::IBeamCursor);
    // reached with Tab too: the arrows and page keys scroll it, Ctrl+C copies, the menu key
    // opens its menu
    setFocusPolicy(Qt::StrongFocus);
    _delegate = new LogLineDelegate(this);
    // A single timer drives all throttled refreshes.
    _refreshTimer.setSingleShot(true);
    connect(&_refreshTimer, &QTimer::timeout, this, &LogLinesView::_refresh);
}

void LogLinesView::setModel(LogListModel* model) {
    if (_model) {
        // Only the old model's connections to this view are cut.
        disconnect(_model, nullptr, this, nullptr);
    }
    _model = model;
    if (_model) {
        connect(_model, &QAbstractItemModel::rowsInserted, this, &LogLinesView::_rowsInserted);
        connect(_model, &QAbstractItemModel::rowsRemoved, this, &LogLinesView::_rowsRemoved);
        connect(_model, &QAbstractItemModel::modelReset, this, &LogLinesView::_modelReset);
        connect(_model, &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex& topLeft, const QModelIndex& bottomRight) {
                    for (int row = topLeft.row(); row <= bottomRight.row(); ++row) {
                        // The changed rows may wrap differently now, so their heights are measured
                        // again; a repaint is asked for only if the first changed row is on
                        // screen.
                        _heights.erase(row);
                    }
                    _requestRefresh(_wouldShow(topLeft.row()));
                });
    }
    // Resetting also positions the view at the top and lays out for the new model.
    _modelReset();
}

void LogLinesView::setItemDelegate(LogLineDelegate* delegate) {
    if (!delegate || delegate == _delegate) {
        return;
    }
    // The view owns its delegate; heights measured by the old one no longer hold.
    delete _delegate;
    _delegate = delegate;
    _delegate->setParent(this);
    _heights.clear();
    _scheduleLayout();
}

void LogLinesView::_rowsInserted(const QModelIndex&, int first, int last) {
    const int count = last - first + 1;
    // Cached heights of rows at or after `first` move down by the count.
    _shiftHeights(first, count);
    // rows inserted above the view push it down so that the same lines stay in view
    const bool above = first <= _topRow && first < _model->rowCount() - count;
    if (above) {
        _topRow += count;
    }
    // A selected row at or after the insertion point follows its line.
    if (_selectionRow >= first) {
        _selectionRow += count;
    }
    // Rows below the view change only the scroll bar: the view is repainted only when one of
    // them lands inside it.
    _requestRefresh(!above && _wouldShow(first));
}

void LogLinesView::_rowsRemoved(const QModelIndex&, int first, int last) {
    const int count = last - first + 1;
    // Cached heights after the removed block move up; the removed rows' heights are dropped.
    _shiftHeights(last + 1, -count);
    if (_topRow > last) {
        // For example, removing rows 1 to 5 with _topRow 8 moves it to 3.
        _topRow -= count; // the same lines stay in view
    } else if (_topRow >= first) {
        _topRow = first; // its lines went: the next ones come up
        _topOffset = 0;
    }
    if (_selectionRow > last) {
        _selectionRow -= count;
    } else if (_selectionRow >= first) {
        // The selected line itself was removed, so the selection goes.
        _selectionRow = -1;
        _selecting = false;
    }
    _requestRefresh(true);
}

// The walk adds row heights from the top of the view; it is true only if `row` starts inside the
// viewport. Rows above the top row never match and give false.
bool LogLinesView::_wouldShow(int row) const {
    const int height = viewport()->height();
    int y = -_topOffset;
    int r = _topRow;
    for (; r < row && y < height; ++r) {
        y += _rowHeight(r);
    }
    return r == row && y < height;
}

void LogLinesView::_requestRefresh(bool repaint) {
    _layoutDirty = true;
    _repaintPending = _repaintPending || repaint;
    // Lines below the view change only the scroll bar, which may lag a little: measuring the
    // last lines for its range is what costs.
    const qint64 interval =
        1000 / (_repaintPending ? refreshesPerSecond : scrollBarRefreshesPerSecond);
    // The first request, or one made a full interval after the last refresh, waits 0.
    const qint64 since = _sinceRefresh.isValid() ? _sinceRefresh.elapsed() : interval;
    const int wait = int(std::clamp<qint64>(interval - since, 0, interval));
    // A timer already due sooner is kept, so a later request never postpones a refresh.
    if (_refreshTimer.isActive() && _refreshTimer.remainingTime() <= wait) {
        return;
    }
    _refreshTimer.start(wait);
}

void LogLinesView::_refresh() {
    // The interval for the next request is measured from this point.
    _sinceRefresh.start();
    _ensureLayout();
    if (_repaintPending) {
        _repaintPending = false;
        viewport()->update();
    }
}

void LogLinesView::_shiftHeights(int first, int by) {
    // appended rows, the usual case, move nothing
    if (_heights.empty() || by == 0) {
        return;
    }
    std::unordered_map<int, int> moved;
    moved.reserve(_heights.size());
    for (const auto& [row, height] : _heights) {
        if (row < first) {
            // When removing rows 3 to 5, first is 6 and by is -3: rows below 3 stay, rows 3 to 5
            // are dropped, and rows from 6 on move to 3 and up.
            if (by > 0 || row < first + by) {
                moved.emplace(row, height); // before the change; removed rows are forgotten
            }
        } else {
            moved.emplace(row + by, height);
        }
    }
    _heights = std::move(moved);
}

void LogLinesView::_modelReset() {
    _heights.clear();
    _topRow = 0;
    _topOffset = 0;
    _selectionRow = -1;
    _selecting = false;
    _scheduleLayout();
}

int LogLinesView::_lineWidth() const {
    return viewport()->width();
}

// The row does not affect the option; only the rectangle and the font matter.
QStyleOptionViewItem LogLinesView::_optionFor(int, const QRect& rect) const {
    QStyleOptionViewItem option;
    option.initFrom(this);
    option.rect = rect;
    option.font = LogLineDelegate::lineFont();
    return option;
}

int LogLinesView::_rowHeight(int row) const {
    // Rows out of range have height 0.
    if (!_model || row < 0 || row >= _model->rowCount()) {
        return 0;
    }
    if (const auto known = _heights.find(row); known != _heights.end()) {
        return known->second;
    }
    // a bound for a view scrolled through a long log: measuring again is cheap
    if (_heights.size() >= maxMeasuredRows) {
        _heights.clear();
    }
    // Rows are measured at the current viewport width, and every row is given at least 1 pixel, so
    // the walks over rows always advance.
    const QRect rect(0, 0, _lineWidth(), 0);
    const int height =
        std::max(1, _delegate->sizeHint(_optionFor(row, rect), _model->index(row)).height());
    _heights.emplace(row, height);
    return height;
}

void LogLinesView::_scheduleLayout() {
    _layoutDirty = true;
    // The update repaints at once, and paintEvent ensures the layout itself; the queued call
    // handles the case where nothing repaints.
    viewport()->update();
    // Requests made before the queued call runs are merged into one.
    if (!_layoutQueued) {
        _layoutQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                _layoutQueued = false;
                _ensureLayout();
            },
            Qt::QueuedConnection);
    }
}

void LogLinesView::_ensureLayout() {
    if (!_layoutDirty) {
        return;
    }
    const int viewHeight = viewport()->height();
    if (viewHeight <= 0) {
        // _layoutDirty stays set, so the layout runs once the viewport has a height.
        return; // not laid out yet; done at the first resize
    }
    // Heights depend on the width, so a new width discards every cached height.
    if (_measuredWidth != _lineWidth()) {
        _measuredWidth = _lineWidth();
        _heights.clear();
    }
    _layoutDirty = false;
    // _inLayout lets viewportEvent queue any resize caused by the scroll bar update below, rather
    // than re-entering this function.
    _inLayout = true;

    // The furthest the view can go: the last lines filling the view, found from the end, so only
    // about a screenful of lines is measured.
    _maxTopRow = 0;
    _maxTopOffset = 0;
    int height = 0;
    // For example, a view 100 pixels tall whose last four rows are 30 pixels each stops after four
    // rows at 120: _maxTopRow is the fourth row from the end and _maxTopOffset is 20. If every row
    // fits, both stay 0.
    for (int row = (_model ? _model->rowCount() : 0) - 1; row >= 0; --row) {
        height += _rowHeight(row);
        if (height >= viewHeight) {
            _maxTopRow = row;
            _maxTopOffset = height - viewHeight;
            break;
        }
    }
    _clampPosition();
    _syncScrollBar();
    _inLayout = false;
}

void LogLinesView::_clampPosition() {
    const int rows = _model ? _model->rowCount() : 0;
    if (rows == 0) {
        _topRow = 0;
        _topOffset = 0;
        return;
    }
    _topRow = std::clamp(_topRow, 0, rows - 1);
    // The offset must lie inside the top row, and the position never goes past the furthest one.
    _topOffset = std::clamp(_topOffset, 0, std::max(0, _rowHeight(_topRow) - 1));
    if (_topRow > _maxTopRow || (_topRow == _maxTopRow && _topOffset > _maxTopOffset)) {
        _topRow = _maxTopRow;
        _topOffset = _maxTopOffset;
    }
}

void LogLinesView::_syncScrollBar() {
    // The flag keeps scrollContentsBy from treating this setValue as the user's move.
    _syncingScrollBar = true;
    QScrollBar* bar = verticalScrollBar();
    // The scroll bar counts rows, from 0 to the furthest top row; a page is one row fewer than the
    // rows in view.
    bar->setRange(0, _maxTopRow);
    bar->setSingleStep(1);
    bar->setPageStep(std::max<int>(1, int(visibleRows().size()) - 1));
    bar->setValue(_topRow);
    _syncingScrollBar = false;
}

void LogLinesView::scrollContentsBy(int, int) {
    if (_syncingScrollBar) {
        return;
    }
    // the user moved the scroll bar: it counts rows
    _ensureLayout();
    _topRow = verticalScrollBar()->value();
    // Only at the furthest row is the offset kept, so the last line sits at the bottom of the
    // view; any other row starts at its top.
    _topOffset = _topRow >= _maxTopRow ? _maxTopOffset : 0;
    _clampPosition();
    viewport()->update();
}

void LogLinesView::scrollToRow(int row) {
    _ensureLayout();
    // The row is clamped, so any value is accepted.
    _topRow = row;
    _topOffset = 0;
    _clampPosition();
    _syncScrollBar();
    viewport()->update();
}

void LogLinesView::scrollToBottom() {
    _ensureLayout();
    _topRow = _maxTopRow;
    _topOffset = _maxTopOffset;
    _syncScrollBar();
    viewport()->update();
}

// The offset is carried across rows: a top row 20 pixels tall with offset 15 scrolled by 10 gives
// offset 5 on the next row.
void LogLinesView::scrollByPixels(int dy) {
    _ensureLayout();
    const int rows = _model ? _model->rowCount() : 0;
    if (rows == 0 || dy == 0) {
        return;
    }
    _topOffset += dy;
    // The last row is never passed; the clamp then limits the position to the furthest one.
    while (_topOffset >= _rowHeight(_topRow) && _topRow < rows - 1) {
        _topOffset -= _rowHeight(_topRow);
        ++_topRow;
    }
    while (_topOffset < 0 && _topRow > 0) {
        --_topRow;
        _topOffset += _rowHeight(_topRow);
    }
    _clampPosition();
    _syncScrollBar();
    viewport()->update();
}

// These are the rows whose top lies inside the viewport, including a partly shown last one.
QList<int> LogLinesView::visibleRows() const {
    QList<int> rows;
    const int count = _model ? _model->rowCount() : 0;
    int y = -_topOffset;
    for (int row = _topRow; row < count && y < viewport()->height(); ++row) {
        rows.append(row);
        y += _rowHeight(row);
    }
    return rows;
}

// The rectangle is in viewport coordinates; a row that is not on screen gives an empty rectangle.
QRect LogLinesView::visualRect(int row) const {
    const int count = _model ? _model->rowCount() : 0;
    int y = -_topOffset;
    for (int r = _topRow; r < count && y < viewport()->height(); ++r) {
        const int height = _rowHeight(r);
        if (r == row) {
            return {0, y, _lineWidth(), height};
        }
        y += height;
    }
    return {};
}

// Gives -1 for a point above the first row, below the last row or past the bottom of the view.
int LogLinesView::rowAt(QPoint viewportPos) const {
    const int count = _model ? _model->rowCount() : 0;
    int y = -_topOffset;
    for (int row = _topRow; row < count && y < viewport()->height(); ++row) {
        const int height = _rowHeight(row);
        if (viewportPos.y() >= y && viewportPos.y() < y + height) {
            return row;
        }
        y += height;
    }
    return -1;
}

void LogLinesView::paintEvent(QPaintEvent*) {
    // Layout comes first, so the position used below has been clamped.
    _ensureLayout();
    QPainter painter(viewport());
    if (!_model) {
        return;
    }
    const QPalette pal = palette();
    const int count = _model->rowCount();
    int y = -_topOffset;
    for (int row = _topRow; row < count && y < viewport()->height(); ++row) {
        const int height = _rowHeight(row);
        const QRect rect(0, y, _lineWidth(), height);
        int selectionStart = 0;
        int selectionEnd = 0;
        if (row == _selectionRow) {
            selectionStart = std::min(_selectionAnchor, _selectionCursor);
            selectionEnd = std::max(_selectionAnchor, _selectionCursor);
        }
        _delegate->paintLine(&painter, rect, _model->index(row), pal, selectionStart, selectionEnd);
        y += height;
    }
    if (hasFocus()) {
        // the keyboard is here: a thin frame in the theme's blue
        painter.setPen(QPen(palette().color(QPalette::Active, QPalette::Highlight), 1));
        painter.setBrush(Qt::NoBrush);
        // The frame is pulled in by one pixel, so its right and bottom edges stay inside the
        // viewport.
        painter.drawRect(viewport()->rect().adjusted(0, 0, -1, -1));
    }
}

void LogLinesView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    // The repaints here and in focusOutEvent draw or clear the focus frame.
    viewport()->update();
}

void LogLinesView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

bool LogLinesView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::Resize) {
        // also when the scroll bar comes or goes, which resizes only the viewport
        if (_inLayout) {
            // A resize caused by the layout's own scroll bar update is laid out later by a queued
            // call; any other resize is laid out at once.
            _scheduleLayout();
        } else {
            _layoutDirty = true;
            _ensureLayout();
        }
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void LogLinesView::wheelEvent(QWheelEvent* event) {
    int dy = 0;
    // A pixel delta is used when the device gives one; otherwise one notch of 120 eighths of a
    // degree scrolls three lines, and negative y scrolls down.
    if (!event->pixelDelta().isNull()) {
        dy = -event->pixelDelta().y();
    } else {
        const int lineHeight = QFontMetrics(LogLineDelegate::lineFont()).lineSpacing();
        dy = -event->angleDelta().y() * 3 * lineHeight / 120;
    }
    scrollByPixels(dy);
    event->accept();
}

void LogLinesView::keyPressEvent(QKeyEvent* event) {
    const int lineHeight = QFontMetrics(LogLineDelegate::lineFont()).lineSpacing();
    if (event->matches(QKeySequence::Copy)) {
        copy();
    } else if (event->matches(QKeySequence::SelectAll)) {
        // Select All applies only to the line that already holds a selection.
        if (_selectionRow >= 0) {
            selectAllInRow(_selectionRow);
        }
    } else if (event->key() == Qt::Key_Down) {
        scrollByPixels(lineHeight);
    } else if (event->key() == Qt::Key_Up) {
        scrollByPixels(-lineHeight);
    } else if (event->key() == Qt::Key_PageDown) {
        scrollByPixels(viewport()->height());
    } else if (event->key() == Qt::Key_PageUp) {
        scrollByPixels(-viewport()->height());
    } else if (event->key() == Qt::Key_Home) {
        scrollToRow(0);
    } else if (event->key() == Qt::Key_End) {
        scrollToBottom();
    } else {
        // Any other key goes to the base class, which decides whether to accept it.
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    event->accept();
}

int LogLinesView::_cursorInRow(int row, QPoint viewportPos) const {
    const QRect rect = visualRect(row);
    // If the row is scrolled out of view, the caret stays where it is.
    if (rect.isEmpty()) {
        return _selectionCursor;
    }
    if (viewportPos.y() < rect.top()) {
        return 0;
    }
    // bottom() is the row's last pixel, so a point on it or below selects to the end of the text.
    if (viewportPos.y() >= rect.bottom()) {
        return int(_model->line(row).text.size());
    }
    return _delegate->cursorAt(_model->index(row), rect.width(), viewportPos - rect.topLeft());
}

void LogLinesView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const QPoint pos = event->position().toPoint();
    const int row = rowAt(pos);
    // A click below the last row clears the selection.
    if (row < 0) {
        clearSelection();
        return;
    }
    _selectionRow = row;
    // The selection starts empty, with the anchor and the caret both at the click.
    _selectionAnchor = _selectionCursor = _cursorInRow(row, pos);
    _selecting = true;
    viewport()->update();
}

void LogLinesView::mouseMoveEvent(QMouseEvent* event) {
    if (!_selecting || !(event->buttons() & Qt::LeftButton)) {
        return;
    }
    // a selection stays inside the line where it started
    _selectionCursor = _cursorInRow(_selectionRow, event->position().toPoint());
    viewport()->update();
}

void LogLinesView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Releasing the button ends dragging but keeps the selection.
        _selecting = false;
    }
}

void LogLinesView::contextMenuEvent(QContextMenuEvent* event) {
    const int row = rowAt(event->pos());
    // A right-click on another row drops the selection, so that Copy reflects the line clicked.
    if (row != _selectionRow) {
        clearSelection();
    }
    QMenu* menu = createContextMenu(row);
    menu->exec(event->globalPos());
    // The menu is made anew for each opening and deleted when exec returns.
    delete menu;
}

QMenu* LogLinesView::createContextMenu(int row) {
    auto* menu = new QMenu(this);
    QAction* copyAction = menu->addAction(tr("Copy"), this, &LogLinesView::copy);
    copyAction->setObjectName(QStringLiteral("copyAction"));
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(!selectedText().isEmpty());
    QAction* selectAllAction =
        menu->addAction(tr("Select All"), this, [this, row] { selectAllInRow(row); });
    selectAllAction->setObjectName(QStringLiteral("selectAllAction"));
    selectAllAction->setShortcut(QKeySequence::SelectAll);
    // Copy needs a selection, Select All needs a real row, and Copy All needs at least one row;
    // Save is always enabled.
    selectAllAction->setEnabled(row >= 0 && _model && row < _model->rowCount());
    menu->addSeparator();
    QAction* copyAllAction = menu->addAction(tr("Copy All"), this, &LogLinesView::copyAll);
    copyAllAction->setObjectName(QStringLiteral("copyAllAction"));
    copyAllAction->setEnabled(_model && _model->rowCount() > 0);
    QAction* saveAction = menu->addAction(tr("Save Log…"), this, &LogLinesView::saveLog);
    saveAction->setObjectName(QStringLiteral("saveLogAction"));
    return menu;
}

void LogLinesView::copyAll() {
    if (_model && _model->rowCount() > 0) {
        // The model's text is copied, the notice rows included.
        QApplication::clipboard()->setText(_model->allText());
    }
}

void LogLinesView::saveLog() {
    const QString path = askForSavePath(window());
    if (!path.isEmpty()) {
        // The store writes the file itself; a cancelled dialog does nothing.
        LogsNotifiter::instance()->saveTo(path);
    }
}

QString LogLinesView::selectedText() const {
    if (!_model || _selectionRow < 0 || _selectionRow >= _model->rowCount()) {
        return {};
    }
    // The anchor and the caret may come in either order.
    const int start = std::min(_selectionAnchor, _selectionCursor);
    const int end = std::max(_selectionAnchor, _selectionCursor);
    return _model->line(_selectionRow).text.mid(start, end - start);
}

void LogLinesView::selectAllInRow(int row) {
    if (!_model || row < 0 || row >= _model->rowCount()) {
        return;
    }
    _selectionRow = row;
    _selectionAnchor = 0;
    // The whole line's text is selected.
    _selectionCursor = int(_model->line(row).text.size());
    viewport()->update();
}

void LogLinesView::clearSelection() {
    _selectionRow = -1;
    _selectionAnchor = _selectionCursor = 0;
    _selecting = false;
    viewport()->update();
}

void LogLinesView::copy() {
    const QString text = selectedText();
    // An empty selection leaves the clipboard as it was.
    if (!text.isEmpty()) {
        QApplication::clipboard()->setText(text);
    }
}

// ---------------------------------------------------------------------------------------------
// ConsoleLogWidget

LogLine ConsoleLogWidget::_buildLogItem(const LogsModel& entry) {
    LogLine line;
    line.text = logLineText(entry);
    // "[hh:mm:ss] " comes first, then the tag run "[tag] "
    line.tagStart = int(line.text.indexOf(QStringLiteral("] ")) + 2);
    // For "[12:00:00] [hid] x", the first "] " is at 9, so the tag starts at 11; the length is 3 +
    // 3 = 6, which covers "[hid] ".
    line.tagLength = int(entry.tap.size()) + 3;
    return line;
}

ConsoleLogWidget::ConsoleLogWidget(QWidget* parent)
    : QWidget(parent) {
    installAccessibleInterfaces(); // the lines are a list of their own to a screen reader
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    // A black card with the default margin; the lines are drawn white on it.
    auto* card = new Card(Qt::black, this);
    card->setObjectName(QStringLiteral("consoleCard"));
    // The scroll bar is thin and translucent, with no arrow buttons, so it does not stand out on
    // the black card.
    card->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px 0; }"
        "QScrollBar::handle:vertical { background: #80FFFFFF; border-radius: 3px;"
        " min-height: 16px; margin: 0 1px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
    outer->addWidget(card);

    auto* inner = new QVBoxLayout(card);
    inner->setContentsMargins(0, 2, 0, 2);
    _view = new LogLinesView(card);
    _view->setObjectName(QStringLiteral("consoleLines"));
    _view->setAccessibleName(QStringLiteral("Log"));
    // The model is parented to the view, so the view owns it.
    _view->setModel(new LogListModel(_view));
    inner->addWidget(_view);
}
