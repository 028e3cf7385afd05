// The log console: line format, following the store (append, clear, dropped entries), the scroll
// position, only the lines in view being laid out and repainted, selecting and copying within one
// line, and copying or saving every line.

#include "store/logs_notifiter.h"
#include "widgets/console_log_widget.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>

#include <memory>

namespace {

/// Counts how many lines the view measures.
class CountingDelegate : public LogLineDelegate {
public:
    using LogLineDelegate::LogLineDelegate;
    // Counts each measurement and then defers to the real delegate, so line heights are the same
    // as without the counter.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        ++calls;
        return LogLineDelegate::sizeHint(option, index);
    }
    // The counter is mutable because sizeHint is const; tests reset it to 0 before each step they
    // measure.
    mutable int calls = 0;
};

// Every entry is tagged "Devices" and numbered from 0, so with the default prefix the rows read
// "entry 0" up to "entry count−1".
void addLogs(int count, const QString& prefix = QStringLiteral("entry ")) {
    for (int i = 0; i < count; ++i) {
        LogsNotifiter::instance()->addLog(QStringLiteral("Devices"), prefix + QString::number(i));
    }
}

// Without a font that has glyphs, text has no width, so tests that look at pixels or wrapping skip
// instead of failing.
bool hasGlyphs() {
    return QFontMetrics(LogLineDelegate::lineFont()).inFont(QLatin1Char('A'));
}

/// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    // The counter filters events for as long as it exists; the tests create it only after the
    // first paints have settled.
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    // Returning false lets every event, paints included, go on to the widget; the filter only
    // counts them.
    bool eventFilter(QObject*, QEvent* event) override {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

/// Every line of the console's model, joined by line feeds.
QString modelText(const LogListModel* model) {
    // Lines are joined without a trailing line feed; the saved file is expected to have one more
    // at its end.
    QStringList lines;
    for (int row = 0; row < model->rowCount(); ++row) {
        lines.append(model->data(model->index(row)).toString());
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

class TestConsoleLog : public QObject {
    Q_OBJECT

    std::unique_ptr<ConsoleLogWidget> _console;

    /// A shown console of the screen's size.
    ConsoleLogWidget* showConsole(QSize size = {600, 100}) {
        // Replacing the unique_ptr destroys any console an earlier step made; a null result means
        // the window never showed, so each caller checks it with QVERIFY.
        _console = std::make_unique<ConsoleLogWidget>();
        _console->resize(size);
        _console->show();
        if (!QTest::qWaitForWindowExposed(_console.get())) {
            return nullptr;
        }
        // Lets the layout and paints that showing the window queued run before a test reads the
        // view.
        QCoreApplication::processEvents();
        return _console.get();
    }

private slots:
    // The store is one shared instance, so each test starts from an empty log, and the clipboard
    // is emptied so a copy check cannot pass on text left by an earlier test.
    void init() {
        LogsNotifiter::instance()->clearLogs();
        QApplication::clipboard()->clear();
    }
    // The console goes first, while the store still exists, and then the entry limit and the
    // save-dialog hook that single tests replace are reset so they don't carry over.
    void cleanup() {
        _console.reset();
        LogsNotifiter::instance()->setEntryLimitForTests(0);
        setSaveFileDialogForTests({});
    }

    // tagRun is the part of the line that holds the tag, with its brackets and the one space after
    // them.
    void lineFormat_data() {
        QTest::addColumn<QTime>("time");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("tagRun");

        // The tag run starts after "[hh:mm:ss] ", which is 11 characters, so here it is "[Devices]
        // " at offset 11.
        QTest::addRow("midnight pads every number") << QTime(0, 0, 0) << "Devices"
                                                    << "Found device: DORV"
                                                    << "[00:00:00] [Devices] Found device: DORV"
                                                    << "[Devices] ";
        QTest::addRow("morning pads hours, minutes and seconds")
            << QTime(7, 3, 9) << "0x2B73:0x005C:0xFFC0:0x0001"
            << "Get Device Version"
            << "[07:03:09] [0x2B73:0x005C:0xFFC0:0x0001] Get Device Version"
            << "[0x2B73:0x005C:0xFFC0:0x0001] ";
        QTest::addRow("evening counts hours to 23") << QTime(21, 5, 7) << "x"
                                                    << "m"
                                                    << "[21:05:07] [x] m"
                                                    << "[x] ";
        // An empty tag still gets its pair of brackets and its space, so the message keeps its
        // column.
        QTest::addRow("empty tag keeps its brackets and space") << QTime(9, 30, 0) << ""
                                                                << "message"
                                                                << "[09:30:00] [] message"
                                                                << "[] ";
        QTest::addRow("empty message ends after the tag's space") << QTime(12, 0, 0) << "Devices"
                                                                  << ""
                                                                  << "[12:00:00] [Devices] "
                                                                  << "[Devices] ";
        // The tag's own brackets stay inside the outer pair, so the tag run ends at the second
        // closing bracket.
        QTest::addRow("[send] tag inside one pair of brackets")
            << QTime(23, 59, 59) << "0x2B73:0x005C:0xFFC0:0x0001[send]"
            << "0xC0,0x04"
            << "[23:59:59] [0x2B73:0x005C:0xFFC0:0x0001[send]] 0xC0,0x04"
            << "[0x2B73:0x005C:0xFFC0:0x0001[send]] ";
        // Markup and entities are shown as written, not read as rich text.
        QTest::addRow("markup is text") << QTime(1, 2, 3) << "<i>t</i>"
                                        << "<b>DORV</b> &amp;"
                                        << "[01:02:03] [<i>t</i>] <b>DORV</b> &amp;"
                                        << "[<i>t</i>] ";
    }
    void lineFormat() {
        QFETCH(QTime, time);
        QFETCH(QString, tag);
        QFETCH(QString, message);
        QFETCH(QString, expected);
        QFETCH(QString, tagRun);

        // The 789 ms added to the time must not show: the rows expect whole seconds, so
        // 00:00:00.789 reads as "[00:00:00]".
        const LogsModel entry{
            message, QDateTime(QDate(2024, 5, 6), time.addMSecs(789)).toMSecsSinceEpoch(), tag};
        // The built line carries the text along with where its tag run starts and how long it is;
        // the painter colours that run.
        const LogLine line = ConsoleLogWidget::_buildLogItem(entry);
        QCOMPARE(line.text, expected);
        QCOMPARE(line.text.mid(line.tagStart, line.tagLength), tagRun);
    }

    // The model follows the shared store without being given it, so entries added through the
    // store show up as rows.
    void linesFollowTheStore() {
        LogListModel model;
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

        addLogs(3);
        QCOMPARE(model.rowCount(), 3);
        // An append that inserts rows instead of resetting the model lets a view keep its scroll
        // position and selection.
        QCOMPARE(inserted.count(), 3); // each append only adds its row
        QCOMPARE(reset.count(), 0);
        QVERIFY(model.data(model.index(0)).toString().endsWith(QLatin1String("[Devices] entry 0")));
        QVERIFY(model.data(model.index(2)).toString().endsWith(QLatin1String("entry 2")));

        // Clearing the store resets the model once instead of removing its rows one by one.
        LogsNotifiter::instance()->clearLogs();
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(reset.count(), 1);

        addLogs(1, QStringLiteral("after clear "));
        QCOMPARE(model.rowCount(), 1);
        QVERIFY(model.data(model.index(0)).toString().endsWith(QLatin1String("after clear 0")));
    }

    // With no lines, the middle of the console is expected to be pure black, the background.
    void emptyConsoleIsBlack() {
        ConsoleLogWidget* console = showConsole();
        QVERIFY(console);
        QVERIFY(console->view()->visibleRows().isEmpty());
        const QImage image = console->grab().toImage();
        QCOMPARE(image.pixelColor(image.width() / 2, image.height() / 2), QColor(Qt::black));
    }

    // The tag "TAGTAGTAG" and the message "MMMMMMMM" are long enough for each to have columns that
    // hold only its own glyphs.
    void lineColours() {
        if (!hasGlyphs()) {
            QSKIP("no font with glyphs installed");
        }
        LogsNotifiter::instance()->addLog(QStringLiteral("TAGTAGTAG"), QStringLiteral("MMMMMMMM"));
        ConsoleLogWidget* console = showConsole();
        QVERIFY(console);
        const QImage image = console->view()->viewport()->grab().toImage();
        const QRect line = console->view()->visualRect(0);
        QVERIFY(!line.isEmpty());
        // the tag run, a third of the way in, is drawn light blue; the message at the end white
        auto count = [&](int fromX, int toX, QColor colour) {
            int n = 0;
            for (int x = fromX; x < toX; ++x) {
                for (int y = line.top(); y <= line.bottom(); ++y) {
                    n += image.pixelColor(x, y) == colour;
                }
            }
            return n;
        };
        // Columns are measured with the width of 'M'; the tag run starts after the 11 characters
        // of "[hh:mm:ss] " plus its own bracket, and the message after 11 + 12 = 23 characters.
        const int charWidth = QFontMetrics(LogLineDelegate::lineFont()).horizontalAdvance('M');
        const int tagFrom = LogLineDelegate::horizontalPadding + 11 * charWidth;
        const int messageFrom = LogLineDelegate::horizontalPadding + 23 * charWidth;
        // The tag's columns must hold the tag colour and no white, and the message's columns the
        // opposite, so neither colour spills into the other run.
        QVERIFY(count(tagFrom, tagFrom + 9 * charWidth, LogLineDelegate::tagColor()) > 0);
        QCOMPARE(count(tagFrom, tagFrom + 9 * charWidth, Qt::white), 0);
        QVERIFY(count(messageFrom, messageFrom + 8 * charWidth, Qt::white) > 0);
        QCOMPARE(count(messageFrom, messageFrom + 8 * charWidth, LogLineDelegate::tagColor()), 0);
    }

    // The long message repeats a 13-character phrase 12 times, 156 characters in all, which cannot
    // fit on one row of a 400-pixel console.
    void longLinesWrap() {
        LogsNotifiter::instance()->addLog(QStringLiteral("Devices"), QStringLiteral("short"));
        LogsNotifiter::instance()->addLog(QStringLiteral("Devices"),
                                          QStringLiteral("long message ").repeated(12));
        ConsoleLogWidget* console = showConsole({400, 300});
        QVERIFY(console);
        LogLinesView* view = console->view();
        const int oneLine = view->visualRect(0).height();
        QVERIFY(view->visualRect(1).height() >= 3 * oneLine);

        console->resize(1600, 300);
        QCoreApplication::processEvents();
        // After widening to 1600 pixels the long line is expected to fit on one row again, so
        // heights are measured anew on resize; QTRY allows for a layout that comes later.
        QTRY_COMPARE(view->visualRect(1).height(), oneLine);
    }

    void dumpsWrapBetweenBytes_data() {
        QTest::addColumn<int>("width");
        QTest::addRow("narrow") << 170;
        QTest::addRow("odd width") << 333;
        QTest::addRow("wider") << 517;
        QTest::addRow("console of the device list") << 1150;
    }
    // Odd and narrow widths put the break at many different points in the dump.
    void dumpsWrapBetweenBytes() {
        QFETCH(int, width);
        if (!hasGlyphs()) {
            QSKIP("no fonts: text has no width");
        }
        // a frame as it is dumped: a few bytes of command, then the zeros that pad it
        QStringList bytes{"0x00", "0xC1", "0x3E", "0x12", "0x34", "0x56", "0x78", "0x9A"};
        // Pads the dump to 64 bytes, each written as "0xNN" and separated by commas.
        while (bytes.size() < 64) {
            bytes << QStringLiteral("0x00");
        }
        LogsNotifiter::instance()->addLog(QStringLiteral("0x2B73:0x005C:0xFFC0:0x0001[send]"),
                                          QStringLiteral("Send: ") + bytes.join(QLatin1Char(',')));
        LogListModel model;
        QTextLayout layout;
        // Lays out row 0 of a fresh model at the given width, the way the view would, without
        // needing a shown window.
        LogLineDelegate::layoutLine(layout, model.index(0), width);

        // More than two rows are needed, so the breaks between rows are really tested.
        QVERIFY(layout.lineCount() > 2);
        const QString text = layout.text();
        for (int i = 0; i < layout.lineCount(); ++i) {
            const QTextLine line = layout.lineAt(i);
            // No row may be wider than the width it was laid out for.
            QVERIFY(line.naturalTextWidth() <= width);
            // a row never ends inside a byte ("0x0" and "0,0x00…")
            const int end = line.textStart() + line.textLength();
            // The last row is skipped because its end is the end of the text, with no character
            // after it.
            if (i + 1 < layout.lineCount()) {
                // A break is allowed only where a letter or digit does not stand on both sides, as
                // after a comma; a break between "0x0" and "0" fails.
                QVERIFY2(!text.at(end - 1).isLetterOrNumber() || !text.at(end).isLetterOrNumber(),
                         qPrintable(text.mid(line.textStart(), line.textLength())));
            }
        }
    }

    void scrollPositionStaysOnAppend_data() {
        // Appending must not move the view in any of these cases, not even when it is at the
        // bottom.
        QTest::addColumn<int>("position"); // -1: at the bottom
        QTest::addRow("at the top") << 0;
        QTest::addRow("in the middle") << 40;
        QTest::addRow("at the bottom, not following") << -1;
    }
    void scrollPositionStaysOnAppend() {
        QFETCH(int, position);
        addLogs(100);
        ConsoleLogWidget* console = showConsole();
        QVERIFY(console);
        LogLinesView* view = console->view();
        if (position < 0) {
            view->scrollToBottom();
        } else {
            view->scrollToRow(position);
        }
        // Records the top row, the pixel offset into it and the rows in view, all of which must be
        // the same after 50 more entries.
        const int topRow = view->topRow();
        const int topOffset = view->topOffset();
        const QList<int> before = view->visibleRows();
        QVERIFY(!before.isEmpty());

        addLogs(50, QStringLiteral("new "));
        QCoreApplication::processEvents();
        QCOMPARE(view->model()->rowCount(), 150);
        QCOMPARE(view->topRow(), topRow);
        QCOMPARE(view->topOffset(), topOffset);
        QCOMPARE(view->visibleRows(), before);
        // The scroll bar's value is the top row's number, so the scroll bar counts rows, not
        // pixels.
        QCOMPARE(view->verticalScrollBar()->value(), topRow);

        view->scrollToBottom(); // the new entries are reached by scrolling
        QCOMPARE(view->visibleRows().last(), 149);
    }

    // Starts scrolled to row 60 with a selection in row 61, so clearing has both a position and a
    // selection to undo.
    void clearEmptiesTheConsole() {
        addLogs(100);
        ConsoleLogWidget* console = showConsole();
        QVERIFY(console);
        LogLinesView* view = console->view();
        view->scrollToRow(60);
        view->selectAllInRow(61);

        LogsNotifiter::instance()->clearLogs();
        QCoreApplication::processEvents();
        // After clearing, nothing is in view, the top row is back at 0 and no text is selected.
        QVERIFY(view->visibleRows().isEmpty());
        QCOMPARE(view->topRow(), 0);
        QCOMPARE(view->selectedText(), QString());

        // A line added after the clear appears as row 0, so the view does not stay at its old
        // position.
        addLogs(1, QStringLiteral("again "));
        QCoreApplication::processEvents();
        QCOMPARE(view->visibleRows(), QList<int>{0});
    }

    // The console is built by hand here so the counting delegate is in place before the view first
    // lays out.
    void onlyLinesInViewAreLaidOut() {
        addLogs(100000);
        _console = std::make_unique<ConsoleLogWidget>();
        auto* delegate = new CountingDelegate;
        _console->view()->setItemDelegate(delegate);
        _console->resize(600, 100);
        _console->show();
        QVERIFY(QTest::qWaitForWindowExposed(_console.get()));
        QCoreApplication::processEvents();
        LogLinesView* view = _console->view();

        // a screenful at the top and one at the end (for the scroll bar's range), not 100,000
        QVERIFY2(delegate->calls < 100, qPrintable(QString::number(delegate->calls)));
        QVERIFY(!view->visibleRows().isEmpty());
        // A scroll range above 99,000 for 100,000 rows shows the range comes from the row count,
        // not from measuring every row.
        QVERIFY(view->verticalScrollBar()->maximum() > 99000);

        delegate->calls = 0;
        // Doubling the log to 200,000 rows must again measure fewer than 100 lines.
        addLogs(100000, QStringLiteral("more "));
        QCoreApplication::processEvents();
        QCOMPARE(view->model()->rowCount(), 200000);
        QVERIFY2(delegate->calls < 100, qPrintable(QString::number(delegate->calls)));

        delegate->calls = 0;
        // Jumping deep into the log and then to its end, with a forced repaint after each, still
        // measures fewer than 100 lines.
        view->scrollToRow(150000);
        view->viewport()->repaint();
        view->scrollToBottom();
        view->viewport()->repaint();
        // 200,000 rows end at row 199,999.
        QCOMPARE(view->visibleRows().last(), 199999);
        QVERIFY2(delegate->calls < 100, qPrintable(QString::number(delegate->calls)));
    }

    void selectionStaysInOneLine() {
        addLogs(5);
        ConsoleLogWidget* console = showConsole({600, 200});
        QVERIFY(console);
        LogLinesView* view = console->view();
        QWidget* viewport = view->viewport();
        const QRect first = view->visualRect(1);
        const QRect third = view->visualRect(3);

        // press at the start of line 1 and drag down to line 3: only line 1 is selected
        QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(1, first.center().y()));
        // The move event is built by hand so it carries the left button held down, as a real drag
        // would.
        QMouseEvent move(QEvent::MouseMove, QPointF(third.center()),
                         viewport->mapToGlobal(third.center()), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, third.center());
        QCOMPARE(view->selectedRow(), 1);
        const QString line1 = view->model()->data(view->model()->index(1)).toString();
        QCOMPARE(view->selectedText(), line1);

        // Ctrl+C copies just the selected line.
        QTest::keyClick(viewport, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), line1);
    }

    void clickGivesTheKeyboardToTheConsole() {
        addLogs(60);
        ConsoleLogWidget* console = showConsole({600, 200});
        QVERIFY(console);
        console->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(console));
        LogLinesView* view = console->view();
        // Row 0 is put at the top and the focus taken away, so both the focus and the scroll that
        // follow come from the click and the key.
        view->scrollToRow(0);
        view->clearFocus();
        QVERIFY(!view->hasFocus());
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(1).center());
        QTRY_VERIFY(view->hasFocus());
        // so that the keys that move through the lines reach it
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
        QTRY_VERIFY(view->topRow() > 0);
    }

    void linesAreAListForAssistiveTechnology() {
        addLogs(3);
        ConsoleLogWidget* console = showConsole({600, 200});
        QVERIFY(console);
        // The view presents itself as a list named "Log", with one list item per row whose name is
        // that row's text.
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(console->view());
        QVERIFY(list);
        QCOMPARE(list->role(), QAccessible::List);
        QCOMPARE(list->text(QAccessible::Name), QStringLiteral("Log"));
        const LogListModel* model = console->view()->model();
        QCOMPARE(list->childCount(), model->rowCount());
        for (int row = 0; row < model->rowCount(); ++row) {
            QAccessibleInterface* line = list->child(row);
            QVERIFY(line);
            QCOMPARE(line->role(), QAccessible::ListItem);
            QCOMPARE(line->text(QAccessible::Name), model->data(model->index(row)).toString());
            // Each item gives its own row back through indexOfChild and points back to the list as
            // its parent.
            QCOMPARE(list->indexOfChild(line), row);
            QCOMPARE(line->parent(), list);
        }
        // a line that arrives is a line more, readable at once
        addLogs(1);
        // QTRY allows the accessible list to learn of the new row after the event loop has run.
        QTRY_COMPARE(list->childCount(), 4);
        QCOMPARE(list->child(3)->text(QAccessible::Name), model->data(model->index(3)).toString());
        // a cleared log leaves no line behind
        LogsNotifiter::instance()->clearLogs();
        QTRY_COMPARE(list->childCount(), 0);
    }

    void contextMenuCopiesOneLine() {
        addLogs(5);
        ConsoleLogWidget* console = showConsole({600, 200});
        QVERIFY(console);
        LogLinesView* view = console->view();

        // The menu is built for row 2 and returned for the caller to own, here the unique_ptr; its
        // actions are found by object name.
        std::unique_ptr<QMenu> menu(view->createContextMenu(2));
        auto* copy = menu->findChild<QAction*>(QStringLiteral("copyAction"));
        auto* selectAll = menu->findChild<QAction*>(QStringLiteral("selectAllAction"));
        QVERIFY(copy && selectAll);
        QCOMPARE(copy->text(), QStringLiteral("Copy"));
        QCOMPARE(selectAll->text(), QStringLiteral("Select All"));
        // Copy is disabled while nothing is selected, while Copy All and Save Log are enabled in
        // the same menu.
        QVERIFY(!copy->isEnabled()); // nothing selected yet
        for (const auto& [name, text] :
             {std::pair{"copyAllAction", "Copy All"}, std::pair{"saveLogAction", "Save Log…"}}) {
            auto* action = menu->findChild<QAction*>(QString::fromLatin1(name));
            QVERIFY(action && action->isEnabled());
            QCOMPARE(action->text(), QString::fromUtf8(text));
        }

        // Select All selects the whole of the row the menu was opened on, here row 2.
        selectAll->trigger();
        const QString line2 = view->model()->data(view->model()->index(2)).toString();
        QCOMPARE(view->selectedText(), line2);
        // A new menu is built to see Copy's state now that something is selected.
        menu.reset(view->createContextMenu(2));
        auto* copyNow = menu->findChild<QAction*>(QStringLiteral("copyAction"));
        QVERIFY(copyNow->isEnabled());
        copyNow->trigger();
        QCOMPARE(QApplication::clipboard()->text(), line2);
    }
    void newLinesRepaintOnlyWhenInView_data() {
        QTest::addColumn<int>("before");
        // -1 means the view is scrolled to the bottom; repaint says whether new lines should land
        // in view.
        QTest::addColumn<int>("position"); // -1: at the bottom
        QTest::addColumn<bool>("repaint");
        QTest::addRow("below a full view at the top") << 100 << 0 << false;
        QTest::addRow("below a full view at the bottom") << 100 << -1 << false;
        // Two lines fill only part of a 100-pixel view, so the new lines land in the empty room
        // below them.
        QTest::addRow("into the room under a few lines") << 2 << 0 << true;
    }
    void newLinesRepaintOnlyWhenInView() {
        QFETCH(int, before);
        QFETCH(int, position);
        QFETCH(bool, repaint);
        addLogs(before);
        ConsoleLogWidget* console = showConsole();
        QVERIFY(console);
        LogLinesView* view = console->view();
        if (position < 0) {
            view->scrollToBottom();
        }
        // The first paints are let through before counting, so only paints caused by the appends
        // are counted.
        QTest::qWait(50); // the first paints are done
        const int range = view->verticalScrollBar()->maximum();
        PaintCounter counter(view->viewport());

        for (int i = 0; i < 20; ++i) {
            addLogs(1, QStringLiteral("new "));
            QCoreApplication::processEvents();
        }

        if (repaint) {
            QTRY_VERIFY(counter.paints > 0);
        } else {
            QTest::qWait(100);
            // New lines below a full view must not repaint it, whether the view is at the top or
            // the bottom.
            QCOMPARE(counter.paints, 0);
            // the scroll bar follows all the same
            QTRY_COMPARE(view->verticalScrollBar()->maximum(), range + 20);
        }
    }

    void repaintsAtMostSixtyTimesASecond() {
        // every new line lands in view, one per turn of the event loop
        ConsoleLogWidget* console = showConsole({600, 900});
        QVERIFY(console);
        QTest::qWait(50);
        PaintCounter counter(console->view()->viewport());
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 40; ++i) {
            addLogs(1);
            QTest::qWait(1);
        }
        QTest::qWait(50); // the last repaint
        const qint64 elapsed = clock.elapsed();

        QVERIFY(counter.paints > 0);
        // the bound grows with the time taken: a slow machine only allows more
        QVERIFY2(counter.paints <= elapsed * LogLinesView::refreshesPerSecond / 1000 + 2,
                 qPrintable(QStringLiteral("%1 paints in %2 ms").arg(counter.paints).arg(elapsed)));
        // Holding repaints back must not lose lines: all 40 are in view at the end.
        QCOMPARE(console->view()->visibleRows().size(), 40);
    }

    void droppedEntriesAreSaidInTheFirstLine() {
        auto* store = LogsNotifiter::instance();
        // The limit is two segments, so adding three segments and 5 more entries pushes the oldest
        // entries out.
        const int segment = int(LogsNotifiter::segmentCapacity);
        store->setEntryLimitForTests(2 * segment);
        addLogs(segment);
        ConsoleLogWidget* console = showConsole();
        QVERIFY(console);
        LogLinesView* view = console->view();
        // The view is put on the last lines of the first segment, and row segment−2 is selected,
        // so dropping entries takes both the lines in view and the selection.
        view->scrollToRow(segment - 3); // the view's lines are among the first to go
        QVERIFY(view->visibleRows().contains(segment - 1));
        view->selectAllInRow(segment - 2);

        addLogs(2 * segment + 5, QStringLiteral("more "));
        QCoreApplication::processEvents();

        const LogListModel* model = view->model();
        QVERIFY(store->droppedCount() > 0);
        // The model has one row more than the store: row 0 is the notice that gives how many
        // entries were dropped.
        QCOMPARE(model->rowCount(), store->size() + 1);
        const QString first = model->data(model->index(0)).toString();
        QVERIFY2(
            first.contains(
                QStringLiteral("] [Log] %1 older entries were dropped").arg(store->droppedCount())),
            qPrintable(first));
        // Row 1 is the store's oldest kept entry, formatted just as logLineText formats it.
        QCOMPARE(model->data(model->index(1)).toString(), logLineText(store->at(0)));
        // The last entry added is numbered 2 × segment + 4, since numbering starts at 0.
        QVERIFY(model->data(model->index(model->rowCount() - 1))
                    .toString()
                    .endsWith(QStringLiteral("more %1").arg(2 * segment + 4)));
        // the view stands where its lines went, on lines that exist; the selection went with them
        QVERIFY(!view->visibleRows().isEmpty());
        QVERIFY(view->visibleRows().last() < model->rowCount());
        QCOMPARE(view->selectedText(), QString());

        // Clearing removes the notice row too, leaving no rows at all.
        store->clearLogs();
        QCOMPARE(model->rowCount(), 0);
    }

    void copyAllAndSaveLog_data() {
        // "file" names a directory that is created, "nowhere" one that is not, so writing to it
        // fails; an empty string stands for a cancelled dialog.
        QTest::addColumn<QString>("where"); // "file", "nowhere" (no such directory), "" (cancel)
        QTest::addRow("saved") << "file";
        QTest::addRow("directory missing") << "nowhere";
        QTest::addRow("cancelled") << "";
    }
    void copyAllAndSaveLog() {
        QFETCH(QString, where);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The path goes through a subdirectory, so only the "file" row, which creates that
        // directory, can be written.
        const QString path = where.isEmpty() ? QString() : dir.filePath(where + "/log.txt");
        if (where == QLatin1String("file")) {
            QVERIFY(QDir(dir.path()).mkdir(where));
        }
        LogsNotifiter::instance()->addLog(QStringLiteral("Devices"),
                                          QStringLiteral("Found device: DORV"));
        LogsNotifiter::instance()->addLog(QStringLiteral("0x2B73:0x005C:0xFFC0:0x0001[send]"),
                                          QStringLiteral("0xC0,0x00"));
        ConsoleLogWidget* console = showConsole();
        QVERIFY(console);
        LogLinesView* view = console->view();
        // The lines are read before saving, because saving adds a line to the log that the file
        // must not hold.
        const QString lines = modelText(view->model());

        view->copyAll();
        QCOMPARE(QApplication::clipboard()->text(), lines);

        int asked = 0;
        // The hook takes the place of the file dialog, returns the row's path and counts how often
        // it is asked.
        setSaveFileDialogForTests([&](QWidget*) {
            ++asked;
            return path;
        });
        view->saveLog();
        QCOMPARE(asked, 1);
        if (where.isEmpty()) {
            QTest::qWait(100);
            // A cancelled save writes nothing and adds no line to the log.
            QCOMPARE(LogsNotifiter::instance()->size(), 2); // nothing done, nothing said
            return;
        }
        // Saving, whether it succeeds or fails, reports the result in one more log line; QTRY
        // allows the line to come later.
        QTRY_COMPARE(LogsNotifiter::instance()->size(), 3);
        const LogsModel said = LogsNotifiter::instance()->logs().last();
        // The field named tap holds the entry's tag, here "Log".
        QCOMPARE(said.tap, QStringLiteral("Log"));
        QFile file(path);
        if (where == QLatin1String("file")) {
            QCOMPARE(said.log, QStringLiteral("Log saved to ") + path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            // The file holds every line, each ending with a line feed, so it has one more line
            // feed than the joined text.
            QCOMPARE(QString::fromUtf8(file.readAll()), lines + QLatin1Char('\n'));
        } else {
            // The failure line names the path and then, after ": ", the reason, and no file is
            // left behind.
            QVERIFY2(said.log.startsWith(QStringLiteral("Could not save the log to ") + path +
                                         QStringLiteral(": ")),
                     qPrintable(said.log));
            QVERIFY(!file.exists());
        }
    }
};

// Widgets, the clipboard and window activation need a full application object, which QTEST_MAIN
// creates.
QTEST_MAIN(TestConsoleLog)
#include "tst_console_log.moc"
