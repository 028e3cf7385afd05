#pragma once

#include "store/logs_notifiter.h"

#include <QAbstractListModel>
#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QFont>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTimer>

#include <functional>
#include <unordered_map>
#include <vector>

class QMenu;
class QTextLayout;

/// One console line as plain text, "[hh:mm:ss] [tag] message", and where its tag run lies (the
/// brackets and the space after them included), which is drawn in the accent colour.
struct LogLine {
    QString text;
    int tagStart = 0;
    int tagLength = 0;
};

/// The file-save dialog of "Save Log…": returns the chosen path, or an empty text when cancelled.
using SaveFileDialogFn = std::function<QString(QWidget* parent)>;
/// Replaces the file-save dialog (tests answer it); an empty function restores the native one.
void setSaveFileDialogForTests(SaveFileDialogFn dialog);

/// The rows of the log store, one per entry, oldest first. An announcement of the store inserts
/// the new rows at the end when it was an append and resets the model when the store was cleared,
/// so appending costs the same however long the log has grown. Once the store has dropped its
/// oldest entries, the first row says so, and the dropped entries' rows go.
class LogListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { TagStartRole = Qt::UserRole + 1, TagLengthRole };

    explicit LogListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    /// Qt::DisplayRole gives the line's text; the two roles above where its tag run lies.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    LogLine line(int row) const;

    /// Every line, one per row, joined by line feeds.
    QString allText() const;

private:
    void _sync();
    /// Rows before the first entry's: the notice of dropped entries, when there is one.
    int _noticeRows() const { return _dropped > 0 ? 1 : 0; }

    int _rows = 0;
    quint64 _generation = 0;
    qint64 _dropped = 0;
};

/// Lays out and paints one log line: white monospace text wrapped to the width, the tag run in
/// the light-blue accent colour.
class LogLineDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static QFont lineFont();
    static QColor tagColor() { return QColor(0xFF40C4FF); }
    /// Space kept free on the left and right of every line.
    static constexpr int horizontalPadding = 4;

    /// Fills `layout` with the line of `index` and wraps it to `textWidth`.
    static void layoutLine(QTextLayout& layout, const QModelIndex& index, qreal textWidth);

    /// The height of the wrapped line for the width of `option.rect`.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    /// Paints the line into `rect`, with the characters [selectionStart, selectionEnd) selected.
    void paintLine(QPainter* painter, const QRect& rect, const QModelIndex& index,
                   const QPalette& palette, int selectionStart = 0, int selectionEnd = 0) const;
    /// The character position under `pos` (relative to the line's rect).
    int cursorAt(const QModelIndex& index, int width, QPoint pos) const;
};

/// A scrolling list of log lines that lays out only the lines in view: the vertical scroll bar
/// counts entries rather than pixels, so no line outside the view has to be measured, and
/// heights are cached per row until the width changes. The position is kept as the top row and a
/// pixel offset into it; new rows below never move it. New rows repaint the view only when they
/// land inside it, at most refreshesPerSecond times a second however fast they come; rows below
/// the view only move the scroll bar, scrollBarRefreshesPerSecond times a second.
///
/// Text can be selected within one line with the pointer and copied (Ctrl+C or the context menu's
/// "Copy"); "Select All" selects the whole line under the pointer. The menu's "Copy All" copies
/// every line, "Save Log…" writes them to a file.
class LogLinesView : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int refreshesPerSecond = 60;
    /// While new lines land below the view only, its scroll bar catches up this often.
    static constexpr int scrollBarRefreshesPerSecond = 5;
    /// Measured heights kept at most.
    static constexpr size_t maxMeasuredRows = 65536;

    explicit LogLinesView(QWidget* parent = nullptr);

    void setModel(LogListModel* model);
    LogListModel* model() const { return _model; }
    /// The view takes ownership.
    void setItemDelegate(LogLineDelegate* delegate);
    LogLineDelegate* itemDelegate() const { return _delegate; }

    int topRow() const { return _topRow; }
    int topOffset() const { return _topOffset; }
    /// Scrolls so that `row` is the first line in view (as far as the end of the list allows).
    void scrollToRow(int row);
    /// Moves the view by `dy` pixels, down when positive.
    void scrollByPixels(int dy);
    void scrollToBottom();

    /// The row under a point of the viewport, or -1.
    int rowAt(QPoint viewportPos) const;
    /// The rectangle of `row` in the viewport; empty when it is not in view.
    QRect visualRect(int row) const;
    /// Rows currently in view, first to last (empty when there is none).
    QList<int> visibleRows() const;

    int selectedRow() const { return _selectionRow; }
    QString selectedText() const;
    void selectAllInRow(int row);
    void clearSelection();
    /// Puts the selected text on the clipboard; nothing when nothing is selected.
    void copy();
    /// Puts every line on the clipboard.
    void copyAll();
    /// Asks for a file and writes every line to it (off this thread); the log says where it went
    /// or why it did not.
    void saveLog();
    /// The context menu for `row`: "Copy", "Select All", "Copy All" and "Save Log…". The caller
    /// owns it.
    QMenu* createContextMenu(int row);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    int _rowHeight(int row) const;
    int _lineWidth() const;
    QStyleOptionViewItem _optionFor(int row, const QRect& rect) const;
    void _scheduleLayout();
    void _ensureLayout();
    void _clampPosition();
    void _syncScrollBar();
    int _cursorInRow(int row, QPoint viewportPos) const;
    void _rowsInserted(const QModelIndex& parent, int first, int last);
    void _rowsRemoved(const QModelIndex& parent, int first, int last);
    void _modelReset();
    /// True when row `row` would show, were it there: it lies above the view's bottom.
    bool _wouldShow(int row) const;
    /// Catches up with changed rows (scroll bar, and a repaint when `repaint`) at the next
    /// refresh, no sooner than 1/refreshesPerSecond after the last one.
    void _requestRefresh(bool repaint);
    void _refresh();

    QPointer<LogListModel> _model;
    LogLineDelegate* _delegate = nullptr;
    /// The heights measured for the current width, by row: only rows that were looked at (in
    /// view, or near the end for the scroll bar's range), so that neither its room nor the
    /// rows coming in grow with the length of the log.
    mutable std::unordered_map<int, int> _heights;
    /// Moves the measured heights of the rows from `first` on by `by` rows (those that would
    /// land before `first` are forgotten).
    void _shiftHeights(int first, int by);
    int _measuredWidth = -1;

    int _topRow = 0;
    int _topOffset = 0;
    int _maxTopRow = 0;
    int _maxTopOffset = 0;
    bool _layoutDirty = true;
    bool _layoutQueued = false;
    bool _syncingScrollBar = false;
    bool _inLayout = false;
    bool _repaintPending = false;
    QTimer _refreshTimer;
    QElapsedTimer _sinceRefresh;

    int _selectionRow = -1;
    int _selectionAnchor = 0;
    int _selectionCursor = 0;
    bool _selecting = false;
};

/// The log console: a black card holding the lines of the log store.
class ConsoleLogWidget : public QWidget {
    Q_OBJECT
public:
    explicit ConsoleLogWidget(QWidget* parent = nullptr);

    /// The text and tag run of one entry's line.
    static LogLine _buildLogItem(const LogsModel& entry);

    LogLinesView* view() const { return _view; }

private:
    LogLinesView* _view = nullptr;
};
