// The window frame, the dialog frame, the confirmation dialog and the push button.

#include "support/shell.h"

#include "widgets/custom_dialog.h"
#include "widgets/custom_window.h"
#include "widgets/update_progress_dialog.h"
#include "widgets/windows_button.h"

#include <QAccessible>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <memory>

namespace {

// The exact wording the confirmation dialog must show when a window frame's cross is clicked and
// the frame has no close action of its own; windowFrameCloseAsksFirst compares the
// "confirmMessage" label against it, so both must change together.
const QString closeQuestion = QStringLiteral("Are you sure you want to close the program?");

/// A body or footer that wants exactly `height` pixels.
QWidget* block(int height) {
    // A fixed vertical size policy together with setFixedHeight pins the minimum and maximum to
    // `height`, so no layout can stretch or squeeze the block; windowFrameLayout relies on a
    // footer of exactly 44 pixels.
    auto* widget = new QWidget;
    widget->setMinimumHeight(height);
    widget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    widget->setFixedHeight(height);
    return widget;
}

/// A resolver whose every page is a window frame around an empty body, with `closeAction`.
Navigator::RouteResolver framedPages(std::function<void()> closeAction = {}) {
    // closeAction is captured by value, so every page the resolver builds gets its own copy; left
    // empty, the frames fall back to asking before they close. Each frame is named after its
    // route.
    return [closeAction](const QString& name) {
        auto* frame = new CustomWindow(new QWidget, nullptr, closeAction);
        frame->setObjectName(name);
        return ResolvedRoute{frame, false};
    };
}

CustomDialog* openDialog(Navigator* navigator) {
    // Yields null both when there is no navigator and when the top dialog is not a CustomDialog,
    // since qobject_cast returns null on a type mismatch; callers verify the result before using
    // it.
    return qobject_cast<CustomDialog*>(navigator ? navigator->topDialog() : nullptr);
}

QRgb pixel(QWidget* widget, QPoint at) {
    // Renders the widget afresh on every call, so two calls around a state change can be compared
    // at the same point.
    return widget->grab().toImage().pixel(at);
}

} // namespace

class TestWindowFrame : public QObject {
    Q_OBJECT

private slots:
    // Runs after every test function, so each test starts with no global navigator and no attached
    // window; confirmDialogWithoutNavigatorOpensNothing depends on this.
    void cleanup() {
        globalNavigatorKey().setNavigator(nullptr);
        WindowManager::instance()->attach(nullptr);
    }

    void windowFrameLayout_data() {
        QTest::addColumn<int>("footerHeight"); ///< 0: no footer
        QTest::addRow("without footer the body takes all below the title bar") << 0;
        QTest::addRow("footer as tall as it needs at the bottom") << 44;
    }
    void windowFrameLayout() {
        QFETCH(int, footerHeight);
        QWidget* body = new QWidget;
        // Zero means no footer at all, not a footer of zero height.
        QWidget* footer = footerHeight ? block(footerHeight) : nullptr;
        CustomWindow frame(body, footer);
        frame.resize(600, 260);
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));

        QCOMPARE(frame.titleBar()->geometry(), QRect(0, 0, 600, 28));
        // The title bar is 28 pixels tall, and the body fills what remains; with a 44-pixel footer
        // it is 260 - 28 - 44 = 188 tall, and the footer starts at y 216.
        QCOMPARE(body->geometry(), QRect(0, 28, 600, 260 - 28 - footerHeight));
        if (footer)
            QCOMPARE(footer->geometry(), QRect(0, 260 - footerHeight, 600, footerHeight));
        // the cross sits at the right end of the bar
        const QRect cross = frame.closeButton()->geometry();
        // QRect::right() is left + width - 1, so 599 means the cross touches the right edge of the
        // 600-wide frame.
        QCOMPARE(cross.right(), 599);
        QVERIFY(cross.top() >= 0 && cross.bottom() <= 27);
        auto* caption = frame.titleBar()->findChild<QLabel*>();
        QVERIFY(caption);
        QCOMPARE(caption->text(), QStringLiteral("Updater Program"));
        QCOMPARE(caption->font().weight(), QFont::Normal);

        // the colours: slate bar, light frame behind an empty body
        const QImage image = frame.grab().toImage();
        // Three pixels left of the cross and two below the top lies in the bar but off the cross,
        // where only the bar colour shows.
        QCOMPARE(QColor(image.pixel(cross.left() - 3, 2)), QColor(0xFF68778Au));
        // Five pixels below the bar at mid-width lies in the empty body, so the frame's own
        // background shows through it.
        QCOMPARE(QColor(image.pixel(300, 28 + 5)), QColor(0xFFEFEFEDu));
    }

    void closeCrossStaysVisible_data() {
        QTest::addColumn<bool>("pressed");
        QTest::addRow("under the pointer") << false;
        QTest::addRow("held down") << true;
    }
    void closeCrossStaysVisible() {
        QFETCH(bool, pressed);
        CustomWindow frame(new QWidget);
        frame.resize(400, 200);
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        QWidget* cross = frame.closeButton();
        QTest::mouseMove(cross, QPoint(3, 3));
        // Enter events arrive asynchronously, so underMouse is polled until the pointer is
        // registered over the cross.
        QTRY_VERIFY(cross->underMouse());
        if (pressed)
            QTest::mousePress(cross, Qt::LeftButton, {}, QPoint(3, 3));

        // the panel behind the white cross stays dark enough for the cross to show
        const QImage image = frame.titleBar()->grab().toImage();
        const QPoint origin = cross->geometry().topLeft();
        // Two pixels in from the cross's corner samples the panel behind it; the centre samples
        // the white cross itself. Lightness runs 0 to 255, so the checks demand a dark panel below
        // 170 and a near-white centre above 230.
        const QColor corner = image.pixelColor(origin + QPoint(2, 2));
        const QColor centre = image.pixelColor(cross->geometry().center());
        QVERIFY2(corner.lightness() < 170, qPrintable(corner.name()));
        QVERIFY2(centre.lightness() > 230, qPrintable(centre.name()));
        // Pairs the earlier press with a release, so the held variant does not leave the cross
        // down.
        if (pressed)
            QTest::mouseRelease(cross, Qt::LeftButton, {}, QPoint(3, 3));
    }

    void windowFrameCloseRunsItsOwnActionOnly() {
        int closes = 0;
        // Every page here is a frame whose close action only counts, so one click must run it once
        // and do nothing else.
        shell::Root root = shell::makeRoot(framedPages([&closes] { ++closes; }), {600, 260},
                                           QStringLiteral("/"), true);
        auto* frame = qobject_cast<CustomWindow*>(root.navigator->topPage());
        QVERIFY(frame);

        QTest::mouseClick(frame->closeButton(), Qt::LeftButton);

        QCOMPARE(closes, 1);
        QVERIFY(!root.navigator->topDialog()); // no question asked
        // The frame does not close the window itself; closing is left entirely to the given
        // action.
        QVERIFY(root.window->isVisible());
    }

    void windowFrameCloseAsksFirst_data() {
        QTest::addColumn<QString>("answer"); ///< objectName of what is clicked in the dialog
        QTest::addColumn<bool>("windowCloses");
        QTest::addRow("Cancel keeps the window") << "cancelButton" << false;
        QTest::addRow("the dialog's own cross keeps the window") << "closeButton" << false;
        QTest::addRow("OK closes the window") << "okButton" << true;
    }
    void windowFrameCloseAsksFirst() {
        QFETCH(QString, answer);
        QFETCH(bool, windowCloses);
        // framedPages() without an action makes the cross ask before closing.
        shell::Root root = shell::makeRoot(framedPages(), {600, 260}, QStringLiteral("/"), true);
        auto* frame = qobject_cast<CustomWindow*>(root.navigator->topPage());

        QTest::mouseClick(frame->closeButton(), Qt::LeftButton);

        CustomDialog* dialog = openDialog(root.navigator);
        QVERIFY(dialog);
        QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("confirmMessage"))->text(),
                 closeQuestion);
        // The dialog is laid over the page without hiding it.
        QVERIFY(frame->isVisible()); // not dimmed away: the page stays in view

        auto* target = dialog->findChild<QWidget*>(answer);
        QVERIFY(target);
        QTest::mouseClick(target, Qt::LeftButton);

        // Whatever is clicked, the dialog is gone and only the single page remains; only the
        // answer decides whether the root window is hidden.
        QVERIFY(!root.navigator->topDialog());
        QCOMPARE(root.navigator->depth(), 1);
        QCOMPARE(root.window->isVisible(), !windowCloses);
    }

    void confirmDialogClosesEveryWayAndCompletes_data() {
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("withConfirm");
        QTest::addColumn<int>("confirmed");
        QTest::addRow("Cancel") << "cancelButton" << true << 0;
        QTest::addRow("close cross") << "closeButton" << true << 0;
        QTest::addRow("OK runs onConfirm") << "okButton" << true << 1;
        QTest::addRow("OK without onConfirm only closes") << "okButton" << false << 0;
        QTest::addRow("Global::pop") << "pop" << true << 0;
        QTest::addRow("Escape, as the cross") << "escape" << true << 0;
        QTest::addRow("Enter on OK, where the keyboard starts") << "enter" << true << 1;
    }
    void confirmDialogClosesEveryWayAndCompletes() {
        QFETCH(QString, way);
        QFETCH(bool, withConfirm);
        QFETCH(int, confirmed);
        shell::Root root = shell::makeRoot(shell::plainResolver());
        int confirms = 0;
        bool dialogGoneWhenConfirmed = false;
        std::function<void()> onConfirm;
        if (withConfirm) {
            // Records whether the dialog had already been removed when onConfirm ran, which lets
            // the test check that confirming comes after closing.
            onConfirm = [&] {
                ++confirms;
                dialogGoneWhenConfirmed = !root.navigator->topDialog();
            };
        }

        // The task is held but never awaited; it stays pending while the dialog is open and must
        // finish once it closes by any way listed in the data.
        QCoro::Task<> task = showWindowsConfirmDialog(QStringLiteral("Proceed?"), onConfirm);
        CustomDialog* dialog = openDialog(root.navigator);
        QVERIFY(dialog);
        // The QPointer turns null when the dialog object is deleted, which the last check waits
        // for.
        QPointer<CustomDialog> guard = dialog;
        QVERIFY(!task.isReady());
        // "Cancel" then "OK", both push buttons of the application; a dialog with nothing to
        // confirm only tells something, and "OK" alone acknowledges it
        auto* cancel = dialog->findChild<WindowsButton*>(QStringLiteral("cancelButton"));
        auto* ok = dialog->findChild<WindowsButton*>(QStringLiteral("okButton"));
        QVERIFY(ok);
        QCOMPARE(ok->label(), QStringLiteral("OK"));
        // With onConfirm there are two buttons, Cancel and OK; without it, only OK.
        QCOMPARE(dialog->findChildren<WindowsButton*>().size(), withConfirm ? 2 : 1);
        if (withConfirm) {
            QVERIFY(cancel);
            QCOMPARE(cancel->label(), QStringLiteral("Cancel"));
            QVERIFY(cancel->x() < ok->x());
        }

        // Closing through Global::pop, with no click, counts as not confirmed.
        if (way == "pop") {
            Global::pop();
        } else if (way == "escape" || way == "enter") {
            // Key events only reach the focus widget of an active window, so the window is
            // activated first; focus starts on OK, which is why Return confirms in the "enter" row
            // and Escape acts like the cross.
            QVERIFY(shell::activate(root.window.get()));
            QCOMPARE(root.window->focusWidget(), ok);
            shell::pressKey(root.window.get(), way == "escape" ? Qt::Key_Escape : Qt::Key_Return);
        } else {
            auto* target = dialog->findChild<QWidget*>(way);
            QVERIFY(target);
            QTest::mouseClick(target, Qt::LeftButton);
        }

        // The page below is never popped along with the dialog; depth stays 1 in every row.
        QVERIFY(!root.navigator->topDialog());
        QCOMPARE(root.navigator->depth(), 1); // the page below stays
        QCOMPARE(confirms, confirmed);
        if (confirmed)
            QVERIFY(dialogGoneWhenConfirmed);
        // Completion and deletion may happen later in the event loop, so both are polled with
        // QTRY.
        QTRY_VERIFY(task.isReady());
        QTRY_VERIFY(!guard);
    }

    void confirmDialogWithoutNavigatorOpensNothing() {
        // cleanup leaves no navigator, so the dialog has nowhere to open; the task must be ready
        // at once and onConfirm must never run.
        QVERIFY(!globalNavigatorKey().currentState());
        bool confirmed = false;
        QCoro::Task<> task =
            showWindowsConfirmDialog(QStringLiteral("x"), [&] { confirmed = true; });
        QVERIFY(task.isReady());
        QVERIFY(!confirmed);
    }

    void clicksOutsideTheDialogDoNothing() {
        // a page with a button in its corner, under where the barrier lies
        auto resolver = [](const QString& name) {
            auto* page = new QWidget;
            page->setObjectName(name);
            auto* button = new QPushButton(QStringLiteral("behind"), page);
            button->setObjectName(QStringLiteral("behind"));
            // The button covers (0,0) to (79,29), so (10,10) and the second click at (15,10) both
            // fall on it while staying outside the dialog.
            button->setGeometry(0, 0, 80, 30);
            return ResolvedRoute{page, false};
        };
        shell::Root root = shell::makeRoot(resolver, {600, 400});
        auto* behind = root.navigator->topPage()->findChild<QPushButton*>();
        QSignalSpy clicks(behind, &QPushButton::clicked);
        QCoro::Task<> task = showWindowsConfirmDialog(QStringLiteral("Proceed?"));
        CustomDialog* dialog = openDialog(root.navigator);
        QVERIFY(dialog && !dialog->geometry().contains(QPoint(10, 10)));

        // delivered like a real click, to whatever lies under the pointer there
        const QPoint outside = root.navigator->mapTo(root.window.get(), QPoint(10, 10));
        QTest::mouseClick(root.window->windowHandle(), Qt::LeftButton, {}, outside);
        QTest::mouseClick(root.window->windowHandle(), Qt::LeftButton, {}, outside + QPoint(5, 0));

        QCOMPARE(clicks.count(), 0);
        // Neither click dismisses the dialog or lets the page behind receive it.
        QCOMPARE(root.navigator->topDialog(), dialog);
        QVERIFY(root.navigator->topPage()->isVisible());
        QVERIFY(!task.isReady());
        // The dialog is closed here so the pending task can finish before the test ends.
        Global::pop();
        QTRY_VERIFY(task.isReady());
    }

    void dialogSize_data() {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<int>("messageLength");
        QTest::addColumn<bool>("scrolls");
        QTest::addRow("short message") << QSize(800, 600) << 20 << false;
        QTest::addRow("a question as long as the close question") << QSize(600, 260) << 45 << false;
        QTest::addRow("long message wraps at 500") << QSize(900, 700) << 400 << false;
        QTest::addRow("very long message scrolls") << QSize(900, 900) << 6000 << true;
        // Rows with a small window check the 20-pixel margin and scrolling together.
        QTest::addRow("small window: 20 from every edge") << QSize(260, 200) << 300 << true;
    }
    void dialogSize() {
        QFETCH(QSize, window);
        QFETCH(int, messageLength);
        QFETCH(bool, scrolls);
        if (!shell::hasFonts())
            QSKIP("no fonts: text has no size");
        shell::Root root = shell::makeRoot(shell::plainResolver(), window);
        QString message;
        // Appends "word " until the length reaches messageLength; for 20 that takes four words, 20
        // characters, trimmed to 19; for 45, nine words and 44 characters after trimming.
        while (message.size() < messageLength)
            message += QStringLiteral("word ");
        QCoro::Task<> task = showWindowsConfirmDialog(message.trimmed());
        CustomDialog* dialog = openDialog(root.navigator);
        QVERIFY(dialog);
        // Lets pending layout requests run so the geometry read below is final.
        QCoreApplication::processEvents();

        // The dialog must fit 20 pixels inside every edge of the navigator; a navigator 260 wide
        // leaves a span 220 wide starting at x 20.
        const QRect inside = root.navigator->rect().adjusted(20, 20, -20, -20);
        QVERIFY2(inside.contains(dialog->geometry()), "at least 20 from every edge");
        QVERIFY(dialog->width() <= 500);
        // The dialog is centred horizontally in the navigator.
        QCOMPARE(dialog->geometry().center().x(), root.navigator->rect().center().x());
        QScrollArea* area = dialog->contentArea();
        QVERIFY(area->height() <= 400);
        // Scrolling is detected by the scroll bar range: a maximum above zero means the content is
        // taller than the area.
        QCOMPARE(area->verticalScrollBar()->maximum() > 0, scrolls);
        auto* label = dialog->findChild<QLabel*>(QStringLiteral("confirmMessage"));
        // Rows shorter than 50 characters must stay on one line and rows over 100 must wrap; no
        // row falls between the two thresholds.
        if (messageLength < 50)
            QVERIFY2(label->height() < 2 * label->fontMetrics().height(),
                     "a message that fits stays on one line");
        if (messageLength > 100)
            QVERIFY2(label->height() > 2 * label->fontMetrics().height(), "the message wraps");
        // the buttons stay inside the dialog and in view
        for (auto* button : dialog->findChildren<WindowsButton*>()) {
            // Button positions are mapped into dialog coordinates, because the buttons sit inside
            // nested layouts.
            const QRect inDialog(button->mapTo(dialog, QPoint(0, 0)), button->size());
            QVERIFY(dialog->rect().contains(inDialog));
        }
        Global::pop();
        QTRY_VERIFY(task.isReady());
    }

    void actionsWrapWhenTooNarrow_data() {
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<bool>("oneRow");
        QTest::addRow("room for both") << 600 << true;
        // At 120 pixels wide, the two buttons no longer fit side by side.
        QTest::addRow("OK moves onto a new line") << 120 << false;
    }
    void actionsWrapWhenTooNarrow() {
        QFETCH(int, windowWidth);
        QFETCH(bool, oneRow);
        if (!shell::hasFonts())
            QSKIP("no fonts: labels have no size");
        shell::Root root = shell::makeRoot(shell::plainResolver(), {windowWidth, 400});
        QCoro::Task<> task = showWindowsConfirmDialog(QStringLiteral("Go?"), [] {});
        CustomDialog* dialog = openDialog(root.navigator);
        QCoreApplication::processEvents();
        auto* cancel = dialog->findChild<WindowsButton*>(QStringLiteral("cancelButton"));
        auto* ok = dialog->findChild<WindowsButton*>(QStringLiteral("okButton"));
        // Both button rectangles are mapped into dialog coordinates so they can be compared with
        // each other and with the dialog's rect.
        const QRect c(cancel->mapTo(dialog, QPoint(0, 0)), cancel->size());
        const QRect o(ok->mapTo(dialog, QPoint(0, 0)), ok->size());

        QVERIFY(!c.intersects(o));
        QCOMPARE(c.top() == o.top(), oneRow);
        if (oneRow)
            QVERIFY(c.right() < o.left());
        else
            QVERIFY(o.top() > c.bottom());
        // aligned to the right edge, and in view
        QCOMPARE(dialog->width() - 1 - o.right(), dialog->width() - 1 - (oneRow ? o : c).right());
        // The rightmost buttons sit no more than 10 pixels from the dialog's right edge.
        QVERIFY(dialog->width() - 1 - o.right() <= 10);
        QVERIFY(dialog->rect().contains(o) && dialog->rect().contains(c));
        Global::pop();
        QTRY_VERIFY(task.isReady());
    }

    void dialogFollowsItsContent() {
        if (!shell::hasFonts())
            QSKIP("no fonts: text has no size");
        shell::Root root = shell::makeRoot(shell::plainResolver(), {800, 600});
        auto* content = new QWidget;
        auto* text = new QLabel(QStringLiteral("short"), content);
        (new QVBoxLayout(content))->addWidget(text);
        // Built directly instead of through showWindowsConfirmDialog, so the test owns the content
        // widget and can change it after showing.
        auto* dialog = new CustomDialog(content, new QWidget, [] {});
        root.navigator->showDialog(dialog, false);
        QCoreApplication::processEvents();
        const QRect before = dialog->geometry();

        text->setText(QStringLiteral("several lines\nof text that\nare much longer than before"
                                     "\nand then some more\nand more"));

        // The resize follows the content's layout request later in the event loop, so the height
        // is polled; the dialog must then still be centred in both directions.
        QTRY_VERIFY(dialog->height() > before.height());
        QVERIFY(dialog->width() >= before.width());
        QCOMPARE(dialog->geometry().center(), root.navigator->rect().center());
        QVERIFY(dialog->contentArea()->height() >= text->sizeHint().height());
    }

    void dialogCaptionIsBold() {
        CustomDialog dialog(new QWidget, new QWidget, [] {});
        auto* caption = dialog.titleBar()->findChild<QLabel*>();
        QCOMPARE(caption->text(), QStringLiteral("Updater Program"));
        // Unlike the window frame's caption, which windowFrameLayout requires to be of normal
        // weight.
        QCOMPARE(caption->font().weight(), QFont::Bold);
    }

    void titleBarsDragTheWindow_data() {
        QTest::addColumn<bool>("dialog");
        QTest::addRow("window frame") << false;
        QTest::addRow("dialog frame") << true;
    }
    void titleBarsDragTheWindow() {
        QFETCH(bool, dialog);
        shell::Root root = shell::makeRoot(framedPages(), {600, 260}, QStringLiteral("/"), true);
        QWidget* bar = qobject_cast<CustomWindow*>(root.navigator->topPage())->titleBar();
        // Default-constructed so the dialog's task, when there is one, lives until the end of the
        // test.
        QCoro::Task<> task;
        if (dialog) {
            task = showWindowsConfirmDialog(QStringLiteral("Proceed?"));
            bar = openDialog(root.navigator)->titleBar();
        }
        const QPoint start = root.window->pos();

        // Press at (50,14), then move to (80,34), then to (90,44): a total offset of (40,30),
        // which the window must follow in full, including the distance moved before the drag
        // began.
        QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(50, 14));
        QTest::mouseMove(bar, QPoint(80, 34)); // beyond the start-drag distance: the drag starts
        QTest::mouseMove(bar, QPoint(90, 44)); // and the window follows the pointer
        QCOMPARE(root.window->pos(), start + QPoint(40, 30));
        QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(90, 44));
        // After the release, further moves must leave the window where it is.
        QTest::mouseMove(bar, QPoint(120, 20));
        QCOMPARE(root.window->pos(), start + QPoint(40, 30)); // released: the drag is over
        if (dialog)
            Global::pop();
    }

    void buttonSinksWhilePressed() {
        WindowsButton button(QStringLiteral("OK"));
        button.resize(button.sizeHint());
        // Three pixels below the top edge, at mid-width, lies just inside the border where the
        // raised or sunk shading is drawn.
        const QPoint top(button.width() / 2, 3);
        const QColor raised = pixel(&button, top);
        QVERIFY(!button.isPressed());

        QTest::mousePress(&button, Qt::LeftButton);
        QVERIFY(button.isPressed());
        const QColor sunk = pixel(&button, top);
        QTest::mouseRelease(&button, Qt::LeftButton);
        QVERIFY(!button.isPressed());

        // raised: light shade at the top; sunk: the dark shade is on top
        QVERIFY2(raised.red() > sunk.red() && raised.blue() > sunk.blue(),
                 qPrintable(raised.name() + " vs " + sunk.name()));
        // Each channel may be up to 6 away from the expected shade: 0xED and 0xF1 raised, 0xD5 and
        // 0xDE sunk.
        QVERIFY(qAbs(raised.red() - 0xED) <= 6 && qAbs(raised.green() - 0xF1) <= 6);
        QVERIFY(qAbs(sunk.red() - 0xD5) <= 6 && qAbs(sunk.green() - 0xDE) <= 6);
        QCOMPARE(QColor(pixel(&button, top)), raised); // back up after the release
        // the border
        QCOMPARE(QColor(pixel(&button, QPoint(button.width() / 2, 1))), QColor(0xFF616161u));
    }

    void buttonWorksFromTheKeyboard_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("sinksWhileHeld");
        QTest::addRow("Space: sinks while held, taps on release") << int(Qt::Key_Space) << true;
        QTest::addRow("Enter") << int(Qt::Key_Enter) << false;
        QTest::addRow("Return") << int(Qt::Key_Return) << false;
    }
    void buttonWorksFromTheKeyboard() {
        QFETCH(int, key);
        QFETCH(bool, sinksWhileHeld);
        int taps = 0;
        QWidget window;
        auto* button = new WindowsButton(
            QStringLiteral("Start"), [&taps] { ++taps; }, &window);
        button->resize(button->sizeHint());
        window.show();
        QVERIFY(shell::activate(&window));
        // Focus is cleared first, to capture an unfocused image to compare with.
        button->clearFocus();
        const QImage unfocused = button->grab().toImage();
        button->setFocus(Qt::TabFocusReason);
        QVERIFY(button->hasFocus());
        // the focus shows: a blue ring inside the border
        const QImage focused = button->grab().toImage();
        // Four pixels in from the left at mid-height lies inside the border, where the focus ring
        // is drawn.
        QCOMPARE(focused.pixelColor(4, button->height() / 2), WindowsButton::focusColor());
        QVERIFY(unfocused.pixelColor(4, button->height() / 2) != WindowsButton::focusColor());

        // Space sinks the button and taps only on release; Enter and Return tap on the press and
        // leave the button up. Either way the count ends at exactly one tap, so releasing Enter or
        // Return must not tap again.
        QTest::keyPress(button, Qt::Key(key));
        QCOMPARE(button->isPressed(), sinksWhileHeld);
        QCOMPARE(taps, sinksWhileHeld ? 0 : 1);
        QTest::keyRelease(button, Qt::Key(key));
        QVERIFY(!button->isPressed());
        QCOMPARE(taps, 1);
    }

    void spaceGivenUpWhenTheFocusLeaves() {
        int taps = 0;
        QWidget window;
        auto* button = new WindowsButton(
            QStringLiteral("Start"), [&taps] { ++taps; }, &window);
        auto* other = new WindowsButton(QStringLiteral("Close"), {}, &window);
        other->move(0, 40);
        window.show();
        QVERIFY(shell::activate(&window));
        button->setFocus();
        QTest::keyPress(button, Qt::Key_Space);
        QVERIFY(button->isPressed());
        // Moving focus away while Space is held gives up the press, so the later release on the
        // button taps nothing.
        other->setFocus();
        QVERIFY(!button->isPressed());
        QTest::keyRelease(button, Qt::Key_Space);
        QCOMPARE(taps, 0);
    }

    void buttonIsAnAccessiblePushButton() {
        int taps = 0;
        WindowsButton button(QStringLiteral("Start"), [&taps] { ++taps; });
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&button);
        QVERIFY(accessible);
        QCOMPARE(accessible->role(), QAccessible::Button);
        QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("Start"));
        QVERIFY(accessible->state().focusable);
        QAccessibleActionInterface* actions = accessible->actionInterface();
        QVERIFY(actions);
        QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
        // The accessible press action taps once, just like a click.
        actions->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(taps, 1);
        QTest::mousePress(&button, Qt::LeftButton);
        // The accessible pressed state follows the mouse press and release.
        QVERIFY(accessible->state().pressed);
        QTest::mouseRelease(&button, Qt::LeftButton);
        QVERIFY(!accessible->state().pressed);
    }

    void buttonLabelIsBlackSize14() {
        if (!shell::hasFonts())
            QSKIP("no fonts: no label to look at");
        WindowsButton button(QStringLiteral("OK"));
        QCOMPARE(button.font().pixelSize(), 14);
        button.resize(button.sizeHint());
        const QImage image = button.grab().toImage();
        bool black = false;
        // Passes if any single pixel has lightness below 40; the 0x616161 border has lightness 97,
        // so only the label can pass the check.
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                black = black || QColor(image.pixel(x, y)).lightness() < 40;
        }
        QVERIFY2(black, "the label is drawn in black");
    }

    void buttonTapsOnlyOnRelease_data() {
        // Moves are offsets from the press point, applied in order while the button is held.
        QTest::addColumn<QList<QPoint>>("moves"); ///< offsets from the press point while held
        QTest::addColumn<int>("taps");
        QTest::addRow("press and release") << QList<QPoint>{} << 1;
        QTest::addRow("a wobble within the tolerance") << QList<QPoint>{QPoint(2, 1)} << 1;
        QTest::addRow("moved far away") << QList<QPoint>{QPoint(0, 200)} << 0;
        QTest::addRow("away and back: still abandoned")
            << QList<QPoint>{QPoint(200, 0), QPoint(0, 0)} << 0;
    }
    void buttonTapsOnlyOnRelease() {
        QFETCH(QList<QPoint>, moves);
        QFETCH(int, taps);
        int tapped = 0;
        WindowsButton button(QStringLiteral("Tap"), [&tapped] { ++tapped; });
        button.resize(button.sizeHint());
        const QPoint press = button.rect().center();

        QTest::mousePress(&button, Qt::LeftButton, {}, press);
        QCOMPARE(tapped, 0); // nothing before the release
        QPoint last = press;
        for (const QPoint& offset : moves) {
            last = press + offset;
            QTest::mouseMove(&button, last);
        }
        // A small wobble keeps the button down, but a move far away lifts it, and moving back over
        // it does not press it again.
        QCOMPARE(button.isPressed(), taps == 1); // an abandoned press is up before the release
        // Released at the last pointer position, so an abandoned press ends away from the button
        // or back on it without tapping.
        QTest::mouseRelease(&button, Qt::LeftButton, {}, last);

        QCOMPARE(tapped, taps);
        QVERIFY(!button.isPressed());
    }

    void buttonWithoutActionStillSinks() {
        // Built with only a label, so there is no action to run, yet pressing still sinks the
        // button and releasing lifts it.
        WindowsButton button(QStringLiteral("Idle"));
        QTest::mousePress(&button, Qt::LeftButton);
        QVERIFY(button.isPressed());
        QTest::mouseRelease(&button, Qt::LeftButton);
        QVERIFY(!button.isPressed());
    }
};

// Builds the application and runs every private slot in turn, each data row separately, calling
// cleanup after each test function.
QTEST_MAIN(TestWindowFrame)
#include "tst_window_frame.moc"
