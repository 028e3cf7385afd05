// Start-up and navigation: centring of the window, the route table, the global navigation, the
// stack of pages and dialogs, the app-bar page and the window set-up sequence.

#include "support/shell.h"

#include "common/app_exit.h"
#include "config_setting_widget.h"
#include "device_list_screen.h"
#include "my_custom_dialog.h"
#include "widgets/update_view_complete.h"
#include "widgets/update_view_fail.h"
#include "widgets/update_view_nodevice.h"
#include "widgets/update_view_noupdate.h"
#include "widgets/update_view_progress.h"
#include "widgets/windows_button.h"
#include "window_manager.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <qcoro/qcorotask.h>

#include <memory>

// Tests the updater's start-up and navigation code through its public calls. The placement
// functions centredWindowPosition and placedWindowRect are checked against table rows of
// rectangles. The navigator, the Global push and pop helpers, dialogs and the WindowManager
// singleton are driven through windows that the shell test support builds. Most tests build a
// shell::Root whose window and navigator live for that test, and cleanup clears the global
// navigator key and detaches WindowManager after every row. Many checks use QTRY because page
// transitions animate and settle only after event-loop turns. The two metatype declarations let
// DisplayInfo and RouteEnum be used as QTest data columns.
Q_DECLARE_METATYPE(DisplayInfo)
Q_DECLARE_METATYPE(RouteEnum)

namespace {

// Builds a DisplayInfo from a full display size and an optional visible area. Without a visible
// area the visible position and size keep their DisplayInfo defaults, which the "no visible area"
// centring row expects to mean the full size from (0, 0).
DisplayInfo display(QSize size, std::optional<QRect> visible) {
    DisplayInfo info;
    info.size = size;
    if (visible) {
        info.visiblePosition = visible->topLeft();
        info.visibleSize = visible->size();
    }
    return info;
}

/// The single label of a "404" page, or null when the page shows anything else.
QLabel* onlyLabel(QWidget* page) {
    // findChildren searches every descendant, not only direct children, so a page with any further
    // nested label yields null.
    const QList<QLabel*> labels = page->findChildren<QLabel*>();
    return labels.size() == 1 ? labels.first() : nullptr;
}

/// A page that asks for its window size the first time it is shown, as the pages of the update
/// flow do.
class SizeRequestingPage : public QWidget {
public:
    // Only remembers the size; nothing is requested until the page is first shown.
    explicit SizeRequestingPage(QSize size)
        : _size(size) {}

protected:
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        // std::exchange sets _asked and returns its old value, so the frameless and size requests
        // go out only on the first show, even if the page is hidden and shown again.
        if (!std::exchange(_asked, true)) {
            WindowManager::instance()->setFrameless();
            WindowManager::instance()->setSize(_size);
        }
    }

private:
    QSize _size;
    bool _asked = false;
};

// A widget whose size hint is fixed by the test, so the dialog-centring rows can choose the size
// the dialog asks for.
class HintedWidget : public QWidget {
public:
    explicit HintedWidget(QSize hint)
        : _hint(hint) {}
    QSize sizeHint() const override { return _hint; }

private:
    QSize _hint;
};

} // namespace

// Each private slot is a test, and a slot named X_data supplies the rows that QTest runs X with,
// one row at a time, calling cleanup after each row.
class TestNavigation : public QObject {
    Q_OBJECT

private slots:
    // Installed once before all tests. keysStayInsideADialog swaps in a recording handler for its
    // own run and puts a no-op back at its end.
    void initTestCase() {
        // the result pages end the program; here they only may ask to
        setAppExitHandler([](int) {});
    }
    // Runs after every row. It unregisters the navigator and detaches the window, so that
    // Global::push and pop and the size requests of the next test cannot reach a window the
    // previous test destroyed.
    void cleanup() {
        globalNavigatorKey().setNavigator(nullptr);
        WindowManager::instance()->attach(nullptr);
    }

    void centring_data() {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<DisplayInfo>("primary");
        QTest::addColumn<QList<DisplayInfo>>("displays");
        QTest::addColumn<QPoint>("pointer");
        QTest::addColumn<QSize>("requested"); ///< a page's later size request; invalid: none
        QTest::addColumn<QRect>("expected");

        // The wide display's visible area loses 40 rows at the bottom. The second display lies to
        // its right, with its visible area starting 30 below its top.
        const DisplayInfo wide = display({1920, 1080}, QRect(0, 0, 1920, 1040));
        const DisplayInfo second = display({1280, 1024}, QRect(1920, 30, 1280, 994));
        const QSize home(600, 260);
        const QSize none;
        // 660 = (1920 - 600) / 2 and 390 = (1040 - 260) / 2.
        QTest::addRow("one display: centred in its visible area")
            << home << wide << QList{wide} << QPoint(100, 100) << none
            << QRect(QPoint(660, 390), home);
        // The pointer at (2500, 500) lies in the second visible area, so the window centres there:
        // 1920 + (1280 - 600) / 2 = 2260 and 30 + (994 - 260) / 2 = 397.
        QTest::addRow("pointer on the second display")
            << home << wide << QList{wide, second} << QPoint(2500, 500) << none
            << QRect(QPoint(2260, 397), home);
        // (-50, -50) is inside no display, so the primary one is used, giving the same result as
        // the first row.
        QTest::addRow("pointer on no display: the primary one")
            << home << wide << QList{wide, second} << QPoint(-50, -50) << none
            << QRect(QPoint(660, 390), home);
        // the rectangle that catches the pointer starts at the visible position, not at the
        // display's own origin
        QTest::addRow("pointer above the second display's visible area: the primary one")
            << home << wide << QList{wide, second} << QPoint(1930, 10) << none
            << QRect(QPoint(660, 390), home);
        // (1024 - 600) / 2 = 212 and (768 - 260) / 2 = 254.
        QTest::addRow("display reporting no visible area: its full size from (0, 0)")
            << home << display({1024, 768}, {}) << QList{display({1024, 768}, {})} << QPoint(10, 10)
            << none << QRect(QPoint(212, 254), home);
        // 1001 / 2 - 600 / 2 = 200.5: the halves are not truncated on their own
        QTest::addRow("half pixels round once")
            << home << display({1001, 701}, QRect(0, 0, 1001, 701))
            << QList{display({1001, 701}, QRect(0, 0, 1001, 701))} << QPoint(1, 1) << none
            << QRect(QPoint(201, 221), home);
        // The offsets go negative rather than being clamped: (1024 - 1300) / 2 = -138 and (768 -
        // 900) / 2 = -66.
        QTest::addRow("window larger than the area: starts left of it")
            << QSize(1300, 900) << display({1024, 768}, QRect(0, 0, 1024, 768))
            << QList{display({1024, 768}, QRect(0, 0, 1024, 768))} << QPoint(1, 1) << none
            << QRect(-138, -66, 1300, 900);

        // the update window opens centred, then the device list asks for 1200 x 800
        const QSize list(1200, 800);
        // The update window first sits at (660, 390) with its centre at (960, 520). The 1200 x 800
        // page keeps that centre: 960 - 600 = 360 and 520 - 400 = 120.
        QTest::addRow("1920 x 1080: the device list grows about the centre")
            << home << wide << QList{wide} << QPoint(100, 100) << list
            << QRect(360, 120, 1200, 800);
        const DisplayInfo square = display({1280, 1024}, QRect(0, 0, 1280, 1024));
        // The window is first centred at (340, 382), with centre (640, 512). Growing about that
        // centre gives (40, 112), and the result still fits inside 1280 x 1024.
        QTest::addRow("1280 x 1024: the app-bar buttons stay on the display")
            << home << square << QList{square} << QPoint(1, 1) << list << QRect(40, 112, 1200, 800);
        const DisplayInfo laptop = display({1366, 768}, QRect(0, 28, 1366, 740));
        // 800 is taller than the 740 visible rows, so the height is cut to 740 and the top moves
        // to the visible top, 28. Horizontally the centre 683 gives 683 - 600 = 83.
        QTest::addRow("1366 x 768 with a panel: as high as the visible area")
            << home << laptop << QList{laptop} << QPoint(1, 100) << list
            << QRect(83, 28, 1200, 740);
        const DisplayInfo small = display({1024, 768}, QRect(0, 0, 1024, 768));
        // Neither 1200 nor 800 fits, so the window takes the whole visible area.
        QTest::addRow("1024 x 768: the whole visible area")
            << home << small << QList{small} << QPoint(1, 1) << list << QRect(0, 0, 1024, 768);
        // The centre from the second-display row is (2560, 527). 2560 - 600 = 1960 and 527 - 400 =
        // 127, which keep the window inside the second visible area.
        QTest::addRow("device list on the second display stays there")
            << home << wide << QList{wide, second} << QPoint(2500, 500) << list
            << QRect(1960, 127, 1200, 800);
    }
    void centring() {
        QFETCH(QSize, window);
        QFETCH(DisplayInfo, primary);
        QFETCH(QList<DisplayInfo>, displays);
        QFETCH(QPoint, pointer);
        QFETCH(QSize, requested);
        QFETCH(QRect, expected);
        // The first placement is the centred start-up window. A requested size is then placed from
        // that rectangle, the way a page asking for a new size would.
        QRect placed(centredWindowPosition(window, primary, displays, pointer), window);
        if (requested.isValid()) {
            placed = placedWindowRect(placed, requested, primary, displays);
            // and back to the update window: centred where the large page was centred
            const QRect back = placedWindowRect(placed, window, primary, displays);
            QCOMPARE(back.size(), window);
            QVERIFY(qAbs(back.center().x() - placed.center().x()) <= 1);
            QVERIFY(qAbs(back.center().y() - placed.center().y()) <= 1);
        }
        QCOMPARE(placed, expected);
    }

    void placementKeepsTheWindowInside_data() {
        QTest::addColumn<QRect>("current");
        QTest::addColumn<QSize>("requested");
        // In the first row the centre (1800, 1030) would put 1200 x 800 at (1200, 630). The right
        // edge is held at 1920 and the bottom at the panel's 1040, which gives (720, 240).
        QTest::addColumn<QRect>("expected");
        // a 1920 x 1080 display with a 40 high panel at the bottom
        QTest::addRow("dragged into the bottom right corner: pulled in as little as needed")
            << QRect(1500, 900, 600, 260) << QSize(1200, 800) << QRect(720, 240, 1200, 800);
        // The centre (100, 30) would put a 400 x 180 window at (-100, -60). Both edges are pulled
        // in to 0.
        QTest::addRow("dragged past the top left: pulled in")
            << QRect(-200, -100, 600, 260) << QSize(400, 180) << QRect(0, 0, 400, 180);
        // The centre is (700, 430): 700 - 250 = 450 and 430 - 100 = 330.
        QTest::addRow("fits where it is: only its size changes about the centre")
            << QRect(400, 300, 600, 260) << QSize(500, 200) << QRect(450, 330, 500, 200);
        // The size is bounded to the visible 1920 x 1040 and then placed at its top left.
        QTest::addRow("larger than the display both ways")
            << QRect(400, 300, 600, 260) << QSize(2500, 1500) << QRect(0, 0, 1920, 1040);
    }
    void placementKeepsTheWindowInside() {
        QFETCH(QRect, current);
        QFETCH(QSize, requested);
        QFETCH(QRect, expected);
        const DisplayInfo wide = display({1920, 1080}, QRect(0, 0, 1920, 1040));
        // The display list holds only the wide display, which is also the primary one.
        QCOMPARE(placedWindowRect(current, requested, wide, {wide}), expected);
    }

    void largePageFitsTheDisplayAndScrolls() {
        shell::Root root = shell::makeAppRoot({600, 260}, true);
        const QRect area = root.window->screen()->availableGeometry();
        // Moves the window near the bottom right of the available area, so the 1200 x 800 request
        // must also pull it back onto the display.
        root.window->move(area.topLeft() + QPoint(area.width() - 300, area.height() - 100));
        root.navigator->pushNamed(QStringLiteral("/device_list"));
        QWidget* page = root.navigator->topPage();

        // asked for 1200 x 800: as much of it as the display shows, all of it on the display
        QTRY_COMPARE(root.window->frameGeometry().size(), QSize(1200, 800).boundedTo(area.size()));
        QVERIFY2(area.contains(root.window->frameGeometry()),
                 qPrintable(QStringLiteral("%1,%2 %3x%4")
                                .arg(root.window->x())
                                .arg(root.window->y())
                                .arg(root.window->width())
                                .arg(root.window->height())));

        // a window smaller than the screen needs: the body scrolls under the app bar
        WindowManager::instance()->setSize(QSize(600, 400));
        // The app-bar page wraps its body in a scroll area named appBarScroll. At 600 wide the
        // device list keeps at least its minimum usable width, so a horizontal scroll range has to
        // appear.
        auto* scroll = page->findChild<QScrollArea*>(QStringLiteral("appBarScroll"));
        QVERIFY(scroll);
        auto* screen = page->findChild<DeviceListScreen*>();
        // QTRY waits because the scroll range is set only once the layout has handled the resize.
        QTRY_VERIFY(scroll->horizontalScrollBar()->maximum() > 0);
        QVERIFY(screen->width() >= DeviceListScreen::minimumUsableWidth);
        QVERIFY(page->findChild<QWidget*>(QStringLiteral("appBar"))->isVisible());
        // The app bar spans the page's full width even while the body beneath it scrolls.
        QCOMPARE(page->findChild<QWidget*>(QStringLiteral("appBar"))->width(), page->width());
    }

    void routeTable_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("pageClass"); ///< empty: the "404" page
        QTest::addColumn<QString>("appBarTitle");
        QTest::addColumn<bool>("animated");

        // Pages without an app bar are checked by their class alone, and none of them animates.
        QTest::addRow("/home") << "/home"
                               << "MyCustomDialog"
                               << "" << false;
        QTest::addRow("/progress") << "/progress"
                                   << "UpdateViewProgress"
                                   << "" << false;
        QTest::addRow("/nodevcie, spelt so") << "/nodevcie"
                                             << "UpdateViewNodevice"
                                             << "" << false;
        QTest::addRow("/completed") << "/completed"
                                    << "UpdateViewComplete"
                                    << "" << false;
        QTest::addRow("/updatefail") << "/updatefail"
                                     << "UpdateViewFail"
                                     << "" << false;
        QTest::addRow("/noupdate") << "/noupdate"
                                   << "UpdateViewNoupdate"
                                   << "" << false;
        // App-bar routes wrap the screen under a titled bar and animate. The test looks for the
        // screen among the page's descendants.
        QTest::addRow("/device_list") << "/device_list"
                                      << "DeviceListScreen"
                                      << "Connected Devices" << true;
        QTest::addRow("/firmware_update") << "/firmware_update"
                                          << "ConfigSettingWidget"
                                          << "Configuar System" << true;
        // Names must match exactly. The root, a different case, a changed letter, an empty name
        // and a trailing slash all resolve to the 404 page, never to a null page.
        QTest::addRow("/ is no page") << "/"
                                      << ""
                                      << "" << false;
        QTest::addRow("case differs") << "/Home"
                                      << ""
                                      << "" << false;
        QTest::addRow("one letter differs") << "/nodevice"
                                            << ""
                                            << "" << false;
        QTest::addRow("empty name") << ""
                                    << ""
                                    << "" << false;
        QTest::addRow("trailing slash") << "/device_list/"
                                        << ""
                                        << "" << false;
    }
    void routeTable() {
        QFETCH(QString, name);
        QFETCH(QString, pageClass);
        QFETCH(QString, appBarTitle);
        QFETCH(bool, animated);

        // The test takes ownership of the resolved page, and unique_ptr deletes it at the end of
        // the row.
        const ResolvedRoute route = MyApp::resolve(name);
        const std::unique_ptr<QWidget> page(route.page);
        QVERIFY(page);
        QCOMPARE(route.animated, animated);
        // An empty class selects the 404 checks. An empty title means the page itself is the
        // screen. Otherwise the screen must be a descendant of a page whose appBarTitle label
        // shows the title.
        if (pageClass.isEmpty()) {
            QLabel* label = onlyLabel(page.get());
            QVERIFY2(label, "the 404 page shows one text and nothing else");
            QCOMPARE(label->text(), QStringLiteral("404"));
            QVERIFY(label->alignment().testFlag(Qt::AlignHCenter));
            QVERIFY(label->alignment().testFlag(Qt::AlignVCenter));
        } else if (appBarTitle.isEmpty()) {
            // inherits takes the class name as Latin-1. If the check fails, the message names the
            // class that was actually built.
            QVERIFY2(page->inherits(pageClass.toLatin1()), page->metaObject()->className());
        } else {
            auto* title = page->findChild<QLabel*>(QStringLiteral("appBarTitle"));
            QVERIFY(title);
            QCOMPARE(title->text(), appBarTitle);
            bool hasBody = false;
            for (QWidget* child : page->findChildren<QWidget*>())
                hasBody = hasBody || child->inherits(pageClass.toLatin1());
            QVERIFY2(hasBody, "the screen sits below the app bar");
        }
    }

    void globalPushOpensRouteOfTheValue_data() {
        QTest::addColumn<RouteEnum>("route");
        QTest::addColumn<QString>("name");
        // Each RouteEnum value maps to one route name, in the spelling the table uses, such as
        // "/nodevcie" for noDevice.
        QTest::addRow("home") << RouteEnum::home << "/home";
        QTest::addRow("progress") << RouteEnum::progress << "/progress";
        QTest::addRow("noDevice") << RouteEnum::noDevice << "/nodevcie";
        QTest::addRow("completed") << RouteEnum::completed << "/completed";
        QTest::addRow("updateFail") << RouteEnum::updateFail << "/updatefail";
        QTest::addRow("unconfirmed") << RouteEnum::unconfirmed << "/unconfirmed";
    }
    void globalPushOpensRouteOfTheValue() {
        QFETCH(RouteEnum, route);
        QFETCH(QString, name);
        // Global::push must reach this navigator, so makeRoot registers it with the global key.
        // The plain resolver starts the stack at "/" and names each page after its route, so
        // objectName identifies the pushed page.
        shell::Root root = shell::makeRoot(shell::plainResolver());
        QPointer<QWidget> first = root.navigator->topPage();

        Global::push(route);

        QCOMPARE(root.navigator->stackNames(), (QStringList{"/", name}));
        QCOMPARE(root.navigator->topPage()->objectName(), name);
        QVERIFY(first); // pushing only adds
    }

    void globalPushReachesThePageOfTheRouteTable() {
        // The application root starts with the route table's "/home" page alone.
        shell::Root root = shell::makeAppRoot();
        QCOMPARE(root.navigator->stackNames(), QStringList{"/home"});

        Global::push(RouteEnum::noDevice);

        // qobject_cast checks the page's real class, not only the name on the stack.
        QVERIFY(qobject_cast<UpdateViewNodevice*>(root.navigator->topPage()));
        QCOMPARE(root.navigator->stackNames(), (QStringList{"/home", "/nodevcie"}));
        QVERIFY(root.navigator->topPage()->isVisible());
    }

    void globalWithoutNavigatorDoesNothing() {
        // A navigator made directly, not through shell::makeRoot, is never registered with the
        // global key.
        QPointer<Navigator> orphan = new Navigator(shell::plainResolver());
        orphan->pushNamed(QStringLiteral("/a"));
        // a navigator nobody registered is not the application's
        QVERIFY(!globalNavigatorKey().currentState());

        // With no registered navigator, both calls must return without effect, so the orphan's
        // stack keeps its one route.
        Global::push(RouteEnum::progress);
        Global::pop();

        QCOMPARE(orphan->stackNames(), QStringList{"/a"});
        delete orphan;
        // and a registered one that has gone is no navigator either
        QVERIFY(!globalNavigatorKey().currentState());
        // Even after the deletion the key reports no navigator, and the global calls are still
        // no-ops.
        Global::push(RouteEnum::home);
        Global::pop();
    }

    void coveredPagesStayAliveAndHidden_data() {
        QTest::addColumn<bool>("animated");
        // The same stack checks run with no animation and with "/b" and "/c" using the transition.
        QTest::addRow("generated routes") << false;
        QTest::addRow("routes with the transition") << true;
    }
    void coveredPagesStayAliveAndHidden() {
        QFETCH(bool, animated);
        // The set passed to plainResolver names the routes that animate.
        shell::Root root = shell::makeRoot(
            shell::plainResolver(animated ? QSet<QString>{"/b", "/c"} : QSet<QString>{}));
        QPointer<QWidget> a = root.navigator->topPage();
        root.navigator->pushNamed(QStringLiteral("/b"));
        QPointer<QWidget> b = root.navigator->topPage();
        root.navigator->pushNamed(QStringLiteral("/c"));
        QPointer<QWidget> c = root.navigator->topPage();

        QCOMPARE(root.navigator->depth(), 3);
        // QTRY is used because covered pages may be hidden only when the transition ends. The
        // QPointers prove that the covered pages were not deleted.
        QTRY_VERIFY(a && b && !a->isVisible() && !b->isVisible());
        QVERIFY(c->isVisible());
        // A pushed page ends up filling the navigator's whole rectangle.
        QTRY_COMPARE(c->geometry(), root.navigator->rect());

        root.navigator->pop();
        QCOMPARE(root.navigator->depth(), 2);
        QCOMPARE(root.navigator->topPage(), b.data());
        QVERIFY(b->isVisible());
        // The popped page is deleted, possibly only after further event-loop turns, so QTRY waits
        // for the QPointer to clear.
        QTRY_VERIFY(!c); // the page that left the stack ends
        QVERIFY(a && !a->isVisible());
        // The uncovered page is checked at once, without waiting.
        QCOMPARE(b->geometry(), root.navigator->rect());
    }

    void generatedRoutesAppearAtOnce() {
        shell::Root root = shell::makeRoot(shell::plainResolver());
        QPointer<QWidget> first = root.navigator->topPage();
        root.navigator->pushNamed(QStringLiteral("/next"));
        // no event loop turn: nothing is in between
        QCOMPARE(root.navigator->topPage()->geometry(), root.navigator->rect());
        QVERIFY(!first->isVisible());
        root.navigator->pop();
        QVERIFY(first->isVisible());
        // At this point the popped page is still found as a child of the navigator by its
        // objectName, but it is hidden.
        QVERIFY(!root.navigator->findChild<QWidget*>(QStringLiteral("/next"))->isVisible());
    }

    void appBarButtonsReplaceTheScreen_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("tooltip");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("pageClass");

        // Each button is looked up by object name, and its tooltip and icon are checked before the
        // click.
        QTest::addRow("configuration from the device list") << "/device_list"
                                                            << "configurationButton"
                                                            << "Go to Configuration"
                                                            << "/firmware_update"
                                                            << "ConfigSettingWidget";
        // Pressing the button of the screen already shown still builds a new page instead of
        // keeping the old one.
        QTest::addRow("device list again: a fresh one") << "/device_list"
                                                        << "deviceListButton"
                                                        << "Go to Device Online"
                                                        << "/device_list"
                                                        << "DeviceListScreen";
        QTest::addRow("home from the configuration") << "/firmware_update"
                                                     << "homeButton"
                                                     << "Go to Home"
                                                     << "/home"
                                                     << "MyCustomDialog";
    }
    void appBarButtonsReplaceTheScreen() {
        QFETCH(QString, from);
        QFETCH(QString, button);
        QFETCH(QString, tooltip);
        QFETCH(QString, to);
        QFETCH(QString, pageClass);

        shell::Root root = shell::makeAppRoot();
        root.navigator->pushNamed(from);
        QPointer<QWidget> screen = root.navigator->topPage();
        // QTRY waits for the arrival transition to bring the page to the navigator's origin before
        // the click.
        QTRY_COMPARE(screen->pos(), QPoint(0, 0));
        auto* toolButton = screen->findChild<QToolButton*>(button);
        QVERIFY(toolButton);
        QCOMPARE(toolButton->toolTip(), tooltip);
        QVERIFY(!toolButton->icon().isNull());

        QTest::mouseClick(toolButton, Qt::LeftButton);

        // App-bar buttons replace the top page rather than push: "/home" stays beneath it and the
        // stack stays two deep.
        QCOMPARE(root.navigator->stackNames(), (QStringList{"/home", to}));
        QWidget* replacement = root.navigator->topPage();
        QVERIFY(replacement != screen);
        // The replacement may be the screen itself or an app-bar page wrapping it, so the page and
        // all its descendants are checked.
        bool isPage = replacement->inherits(pageClass.toLatin1());
        for (QWidget* child : replacement->findChildren<QWidget*>())
            isPage = isPage || child->inherits(pageClass.toLatin1());
        QVERIFY(isPage);
        // The replaced screen is deleted, not only hidden.
        QTRY_VERIFY(!screen);
        QTRY_COMPARE(replacement->geometry(), root.navigator->rect());
        QVERIFY(replacement->isVisible());
    }

    void shortcutRoundTripsLeaveOneUpdateWindow_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("screen");
        QTest::addRow("device list") << int(Qt::Key_D) << "/device_list";
        QTest::addRow("configuration") << int(Qt::Key_C) << "/firmware_update";
    }
    void shortcutRoundTripsLeaveOneUpdateWindow() {
        QFETCH(int, key);
        QFETCH(QString, screen);
        shell::Root root = shell::makeAppRoot({600, 260});
        QVERIFY(shell::activate(root.window.get()));
        // Three round trips, so that any update windows left behind would show as a count above
        // one at the end.
        for (int trip = 0; trip < 3; ++trip) {
            // Ctrl+Shift with the key replaces the whole stack with the screen, and "/home" does
            // not stay beneath it.
            shell::pressKey(root.window.get(), key, Qt::ControlModifier | Qt::ShiftModifier);
            QCOMPARE(root.navigator->stackNames(), QStringList{screen});
            QWidget* page = root.navigator->topPage();
            QTRY_COMPARE(page->pos(), QPoint(0, 0));
            // The home button brings back a stack holding a single "/home" page.
            QTest::mouseClick(page->findChild<QToolButton*>(QStringLiteral("homeButton")),
                              Qt::LeftButton);
            QCOMPARE(root.navigator->stackNames(), QStringList{"/home"});
            QTRY_COMPARE(root.navigator->topPage()->pos(), QPoint(0, 0));
        }
        // the windows that left are gone, not only off the stack
        QTRY_COMPARE(root.navigator->findChildren<MyCustomDialog*>().size(), 1);
    }

    void navigatorGoesAwayInTheMiddleOfATransition_data() {
        QTest::addColumn<bool>("popToo");
        QTest::addRow("a screen arriving") << false;
        QTest::addRow("a screen arriving and leaving") << true;
    }
    void navigatorGoesAwayInTheMiddleOfATransition() {
        QFETCH(bool, popToo);
        const QString screen = QStringLiteral("/device_list");
        // Only the device-list route animates, so the push, and in the second row the pop, start
        // transitions.
        shell::Root root = shell::makeRoot(shell::plainResolver({screen}));
        root.navigator->pushNamed(screen);
        if (popToo)
            root.navigator->pop();
        QPointer<Navigator> navigator = root.navigator;
        // Destroying the window takes the navigator with it, as the QPointer check shows, while
        // the transitions are still running.
        root.window.reset(); // the animations are still running
        QVERIFY(!navigator);
        QTest::qWait(50); // nothing may fire into the destroyed navigator
    }

    void popClosesTheDialogBeforeAnyPage() {
        shell::Root root = shell::makeRoot(shell::plainResolver());
        root.navigator->pushNamed(QStringLiteral("/b"));
        QWidget* page = root.navigator->topPage();
        QPointer<QWidget> dialog = new QWidget;
        int closed = 0;
        // The second argument of showDialog is whether a click on the barrier dismisses the
        // dialog, as the barrier row below relies on. The callback counts closes.
        root.navigator->showDialog(dialog, false, [&closed] { ++closed; });
        // The dialog goes on the stack above the pages under the name "dialog", and the page
        // beneath stays visible.
        QCOMPARE(root.navigator->stackNames(), (QStringList{"/", "/b", "dialog"}));
        QVERIFY(dialog->isVisible() && page->isVisible());

        // Global::pop removes the top dialog before any page and runs its callback once.
        Global::pop();

        QCOMPARE(closed, 1);
        QCOMPARE(root.navigator->stackNames(), (QStringList{"/", "/b"}));
        QVERIFY(!root.navigator->topDialog());
        QVERIFY(page->isVisible());
        // The closed dialog is deleted as well.
        QTRY_VERIFY(!dialog);

        // The second pop removes the page, and the dialog callback does not run again.
        Global::pop();
        QCOMPARE(root.navigator->stackNames(), QStringList{"/"});
        QCOMPARE(closed, 1);
    }

    void dialogLeavingAnyWayRunsOnClosedOnce_data() {
        QTest::addColumn<QString>("way");
        QTest::addRow("closed by reference") << "closeDialog";
        QTest::addRow("popped") << "pop";
        QTest::addRow("deleted by its owner") << "delete";
        QTest::addRow("tap on a dismissible barrier") << "barrier";
    }
    void dialogLeavingAnyWayRunsOnClosedOnce() {
        QFETCH(QString, way);
        shell::Root root = shell::makeRoot(shell::plainResolver());
        auto* dialog = new QWidget;
        dialog->resize(100, 50);
        int closed = 0;
        // Only the barrier row makes the dialog dismissible by a click outside it.
        root.navigator->showDialog(dialog, way == "barrier", [&closed] { ++closed; });
        // The guard shows deletion in every way, including the delete row, where the raw pointer
        // dangles afterwards.
        QPointer<QWidget> guard = dialog;

        if (way == "closeDialog")
            root.navigator->closeDialog(dialog);
        else if (way == "pop")
            root.navigator->pop();
        else if (way == "delete")
            delete dialog;
        else
            QTest::mouseClick(root.navigator->childAt(2, 2), Qt::LeftButton, {}, QPoint(2, 2));

        // Each way of leaving must run the callback exactly once and leave only the root page.
        QCOMPARE(closed, 1);
        QCOMPARE(root.navigator->stackNames(), QStringList{"/"});
        QTRY_VERIFY(!guard);
        root.navigator->closeDialog(dialog); // gone already: nothing happens
        QCOMPARE(closed, 1);
    }

    void dialogIsCentredInsideTheWindow_data() {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QSize>("dialogHint");
        QTest::addColumn<QRect>("expected");
        // (600 - 200) / 2 = 200 and (400 - 100) / 2 = 150.
        QTest::addRow("fits") << QSize(600, 400) << QSize(200, 100) << QRect(200, 150, 200, 100);
        // The dialog is bounded to the window less 20 on each side, 300 - 40 = 260 and 200 - 40 =
        // 160, and placed at (20, 20).
        QTest::addRow("too large: 20 from every edge")
            << QSize(300, 200) << QSize(500, 400) << QRect(20, 20, 260, 160);
    }
    void dialogIsCentredInsideTheWindow() {
        QFETCH(QSize, window);
        QFETCH(QSize, dialogHint);
        QFETCH(QRect, expected);
        shell::Root root = shell::makeRoot(shell::plainResolver(), window);
        auto* dialog = new HintedWidget(dialogHint);
        // The dialog's size comes from its size hint, and its geometry is checked at once, with no
        // event-loop turn.
        root.navigator->showDialog(dialog, false);
        QCOMPARE(dialog->geometry(), expected);
    }

    void setUpWindowLeavesANormalCentredFixedWindow_data() {
        QTest::addColumn<Qt::WindowState>("initialState");
        QTest::addRow("normal") << Qt::WindowNoState;
        QTest::addRow("maximised") << Qt::WindowMaximized;
        QTest::addRow("minimised") << Qt::WindowMinimized;
        QTest::addRow("full screen") << Qt::WindowFullScreen;
    }
    void setUpWindowLeavesANormalCentredFixedWindow() {
        QFETCH(Qt::WindowState, initialState);
        // The window starts as stays-on-top and 500 x 300, and setUpWindow must undo both.
        QWidget window(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
        window.setAttribute(Qt::WA_TranslucentBackground);
        window.resize(500, 300);
        // the first page asks for its own size when it is first shown
        auto* page = new SizeRequestingPage(QSize(600, 260));
        // The page is part of the window, so its first show sends the frameless and size requests
        // while setUpWindow runs.
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(page);
        window.setWindowState(initialState);
        // Attaching makes this window the one that WindowManager's requests act on, and cleanup
        // detaches it.
        WindowManager::instance()->attach(&window);

        // QCoro::waitFor runs the coroutine to completion in a local event loop.
        QCoro::waitFor(MyApp::setUpWindow());

        QVERIFY(window.isVisible());
        // Only the maximised, minimised and full-screen bits must be cleared; other state bits may
        // remain.
        QCOMPARE(window.windowState() &
                     (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen),
                 Qt::WindowStates{});
        QVERIFY(window.windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(!window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QCOMPARE(window.windowType(), Qt::Window); // keeps its task-bar entry
        QCOMPARE(window.size(), QSize(600, 260));
        QCOMPARE(window.minimumSize(), window.maximumSize()); // not resizable

        // centred for the size the page asked for, on the only display of the test platform
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(window.pos(),
                 QPoint(area.x() + (area.width() - 600) / 2, area.y() + (area.height() - 260) / 2));

        // later size requests keep the window fixed at their size
        WindowManager::instance()->setSize(QSize(400, 180));
        QCOMPARE(window.size(), QSize(400, 180));
        QCOMPARE(window.minimumSize(), QSize(400, 180));
        QCOMPARE(window.maximumSize(), QSize(400, 180));
    }

    void tabFollowsReadingOrder_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QStringList>("order"); ///< the first focus stop, then one per Tab

        // The three app-bar buttons, named by their tooltips, in focus order.
        const QStringList appBar{"Go to Configuration", "Go to Device Online", "Go to Home"};
        // After the last stop the focus wraps round to the first again, which is why "[Start]" is
        // listed twice.
        QTest::addRow("update window: Start first, then the cross")
            << "/home" << QStringList{"[Start]", "Close window", "[Close]", "[Start]"};
        QTest::addRow("failure page")
            << "/updatefail" << QStringList{"[Close]", "Close window", "[Close]"};
        QTest::addRow("no-device page")
            << "/nodevcie" << QStringList{"[Ok]", "Close window", "[Ok]"};
        // a yes/no choice is one stop, at its selected button; the arrows choose within it
        QTest::addRow("configuration: app bar, fields row by row, the choices")
            << "/firmware_update"
            << QStringList{"configurationPage"} + appBar +
                   QStringList{"Vendor ID",
                               "Product ID",
                               "Usage Page",
                               "Firmware Version",
                               "Recive Packet Length",
                               "Send Packet Length",
                               "Firmware Address",
                               "SRAM Size",
                               "yes",
                               "yes",
                               "Go to Configuration"};
        // The page itself takes the first stop, under the object name the test gives it. From the
        // console, the focus wraps to the first app-bar button, not back to the page.
        QTest::addRow("device list: app bar, file panel, console")
            << "/device_list"
            << QStringList{"deviceListPage"} + appBar +
                   QStringList{"Select Firmware File", "Refresh Devices", "Clear Logs", "Log",
                               "Go to Configuration"};
    }
    void tabFollowsReadingOrder() {
        QFETCH(QString, route);
        QFETCH(QStringList, order);
        shell::Root root = shell::makeAppRoot({700, 500});
        QVERIFY(shell::activate(root.window.get()));
        // Other routes replace "/home", so each one is the only page on the stack.
        if (route != QLatin1String("/home"))
            root.navigator->pushReplacementNamed(route);
        QWidget* page = root.navigator->topPage();
        // The two app-bar pages are given object names, so that shell::describe has something to
        // report when the page itself holds the first focus.
        page->setObjectName(route == "/firmware_update" ? "configurationPage"
                            : route == "/device_list"   ? "deviceListPage"
                                                        : page->objectName());
        QTRY_COMPARE(page->pos(), QPoint(0, 0));

        // The focus the page sets on arrival is the first stop, and each later stop comes from one
        // Tab.
        QCOMPARE(shell::describe(root.window->focusWidget()), order.first());
        QStringList visited{order.first()};
        for (int i = 1; i < order.size(); ++i) {
            shell::pressKey(root.window.get(), Qt::Key_Tab);
            visited << shell::describe(root.window->focusWidget());
        }
        QCOMPARE(visited, order);
        // Shift+Tab walks back the same way
        QStringList back{visited.last()};
        // Starting from the last, wrapped-around stop, order.size() - 2 presses of Shift+Tab
        // should reach the second stop. For the update window, [Start] goes back to [Close] and
        // then to "Close window", which rebuilds the list without its first entry.
        for (int i = 1; i < order.size() - 1; ++i) {
            shell::pressKey(root.window.get(), Qt::Key_Tab, Qt::ShiftModifier);
            back.prepend(shell::describe(root.window->focusWidget()));
        }
        QCOMPARE(back, visited.mid(1));
    }

    void keysStayInsideADialog_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<bool>("progressDialog"); ///< else the close question of the page
        QTest::addRow("close question over the update window") << "/home" << false;
        QTest::addRow("progress dialog over the device list") << "/device_list" << true;
    }
    void keysStayInsideADialog() {
        QFETCH(QString, route);
        QFETCH(bool, progressDialog);
        QList<int> exits;
        // Exit requests are recorded rather than ignored, so the test can show that no key ended
        // the program.
        setAppExitHandler([&exits](int status) { exits << status; });
        shell::Root root = shell::makeAppRoot({900, 600});
        QVERIFY(shell::activate(root.window.get()));
        if (route != QLatin1String("/home"))
            root.navigator->pushReplacementNamed(route);
        QTRY_COMPARE(root.navigator->topPage()->pos(), QPoint(0, 0));
        QPointer<QWidget> page = root.navigator->topPage();
        QWidget* dialog = nullptr;
        if (progressDialog) {
            // what the device list shows while it writes: not closed by a click outside
            dialog = new QWidget;
            (new QVBoxLayout(dialog))
                ->addWidget(new ProgressView(DevicesModelNotifiter::create(DeviceModel())));
            root.navigator->showDialog(dialog, false);
        } else {
            // Clicking the window's cross does not close it at once. It opens the close question,
            // which becomes the top dialog.
            QTest::mouseClick(qobject_cast<CustomWindow*>(page.data())->closeButton(),
                              Qt::LeftButton);
            dialog = root.navigator->topDialog();
        }
        QVERIFY(dialog);
        // The stack names are saved so that each later step can be checked to have left them
        // unchanged.
        const QStringList stack = root.navigator->stackNames();
        // The focus counts as inside when it is on the dialog itself or on any of its descendants.
        auto inDialog = [&] {
            QWidget* focus = root.window->focusWidget();
            return focus && (focus == dialog || dialog->isAncestorOf(focus));
        };
        QVERIFY(inDialog());

        // Tab and Shift+Tab go round the dialog and never leave it
        for (int i = 0; i < 6; ++i) {
            // Every third press is Shift+Tab, so the focus is walked both ways.
            shell::pressKey(root.window.get(), Qt::Key_Tab,
                            i % 3 == 2 ? Qt::ShiftModifier : Qt::NoModifier);
            QVERIFY2(inDialog(), qPrintable(shell::describe(root.window->focusWidget())));
        }
        // keys sent to the page's buttons as if the focus had slipped there go nowhere
        for (QWidget* button : page->findChildren<QWidget*>()) {
            // WindowsButton is tested on its own next to QAbstractButton, so that either kind gets
            // the keys.
            if (qobject_cast<WindowsButton*>(button) || qobject_cast<QAbstractButton*>(button)) {
                QTest::keyClick(button, Qt::Key_Space);
                QTest::keyClick(button, Qt::Key_Return);
            }
        }
        QCOMPARE(root.navigator->stackNames(), stack);
        QVERIFY(exits.isEmpty());
        // and a page widget that is given the focus hands it back
        page->findChild<QAbstractButton*>()->setFocus();
        QTRY_VERIFY(inDialog());

        if (progressDialog) {
            // nothing on the keyboard closes the progress dialog
            for (int key : {Qt::Key_Escape, Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter})
                shell::pressKey(root.window.get(), key);
            QCOMPARE(root.navigator->stackNames(), stack);
            QCOMPARE(root.navigator->topDialog(), dialog);
        } else {
            // two Tabs from "OK" reach "Cancel"; Space there answers the question, and only
            // the question
            shell::pressKey(root.window.get(), Qt::Key_Tab);
            shell::pressKey(root.window.get(), Qt::Key_Tab);
            QCOMPARE(shell::describe(root.window->focusWidget()), QStringLiteral("[Cancel]"));
            // Cancel removes the question and leaves "/home" open, with no exit request and the
            // window still shown.
            shell::pressKey(root.window.get(), Qt::Key_Space);
            QCOMPARE(root.navigator->stackNames(), QStringList{"/home"});
            QVERIFY(exits.isEmpty());
            QVERIFY(root.window->isVisible());
        }
        // Restores the no-op handler, because the recording lambda refers to a local list that
        // ends with this test.
        setAppExitHandler([](int) {});
    }

    void accessibleNamesAndRoles_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("count"); ///< how many shown elements have that role and name

        const int button = QAccessible::Button;
        QTest::addRow("update window: Start") << "/home" << button << "Start" << 1;
        // the cross asks first, the footer's "Close" ends at once: two names
        QTest::addRow("update window: Close") << "/home" << button << "Close" << 1;
        QTest::addRow("update window: the cross") << "/home" << button << "Close window" << 1;
        // a frame named as the desktop names the window (the program's name, without a title)
        QTest::addRow("update window: the frame") << "/home" << int(QAccessible::Window)
                                                  << QGuiApplication::applicationDisplayName() << 1;
        // A route ending in "?" means the "/home" window with its close question open.
        QTest::addRow("close question: OK") << "/home?" << button << "OK" << 1;
        QTest::addRow("close question: Cancel") << "/home?" << button << "Cancel" << 1;
        QTest::addRow("close question: the dialog's cross and Close")
            << "/home?" << button << "Close" << 2;
        QTest::addRow("close question: a dialog named by its title")
            << "/home?" << int(QAccessible::Dialog) << "Updater Program" << 1;
        QTest::addRow("progress page: the bar")
            << "/progress" << int(QAccessible::ProgressBar) << "Update progress" << 1;
        QTest::addRow("progress page: the cross") << "/progress" << button << "Close window" << 1;
        QTest::addRow("failure page: Close") << "/updatefail" << button << "Close" << 1;
        QTest::addRow("failure page: the cross") << "/updatefail" << button << "Close window" << 1;
        QTest::addRow("completion page") << "/completed" << button << "Ok" << 1;
        // Rows built in loops get their names through the printf-style format of addRow.
        for (const char* tooltip : {"Go to Configuration", "Go to Device Online", "Go to Home"}) {
            QTest::addRow("app bar: %s", tooltip) << "/device_list" << button << tooltip << 1;
        }
        for (const char* caption : {"Select Firmware File", "Refresh Devices", "Clear Logs"}) {
            QTest::addRow("file panel: %s", caption) << "/device_list" << button << caption << 1;
        }
        for (const char* title :
             {"name", "vid", "pid", "usage page", "usage", "version", "action"}) {
            QTest::addRow("device table: column %s", title)
                << "/device_list" << int(QAccessible::ColumnHeader) << title << 1;
        }
        QTest::addRow("device table")
            << "/device_list" << int(QAccessible::Table) << "Devices" << 1;
        QTest::addRow("console: a list") << "/device_list" << int(QAccessible::List) << "Log" << 1;
        QTest::addRow("file panel: the chosen file")
            << "/device_list" << int(QAccessible::StaticText) << "None" << 1;
        for (const char* caption :
             {"Vendor ID", "Product ID", "Usage Page", "Firmware Version", "Recive Packet Length",
              "Send Packet Length", "Firmware Address", "SRAM Size"}) {
            QTest::addRow("configuration: %s", caption)
                << "/firmware_update" << int(QAccessible::EditableText) << caption << 1;
        }
        QTest::addRow("configuration: the yes choices")
            << "/firmware_update" << int(QAccessible::RadioButton) << "yes" << 2;
    }
    void accessibleNamesAndRoles() {
        QFETCH(QString, route);
        QFETCH(int, role);
        QFETCH(QString, name);
        QFETCH(int, count);
        shell::Root root = shell::makeAppRoot({900, 600});
        // A trailing "?" opens the close question from the window's cross instead of naming a
        // route.
        const bool question = route.endsWith(QLatin1Char('?'));
        if (question) {
            QTest::mouseClick(qobject_cast<CustomWindow*>(root.navigator->topPage())->closeButton(),
                              Qt::LeftButton);
            QVERIFY(root.navigator->topDialog());
        } else if (route != QLatin1String("/home")) {
            root.navigator->pushReplacementNamed(route);
        }
        QTRY_COMPARE(root.navigator->topPage()->pos(), QPoint(0, 0));

        // every element in view, from the window down
        int found = 0;
        // std::function lets the lambda call itself for each child. Invisible nodes are skipped
        // together with their whole subtree, so hidden and covered widgets are not counted.
        std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
            if (!node || node->state().invisible)
                return;
            if (int(node->role()) == role && node->text(QAccessible::Name) == name)
                ++found;
            for (int i = 0; i < node->childCount(); ++i)
                walk(node->child(i));
        };
        // The walk starts at the window's accessible interface, so nothing outside the window is
        // counted.
        walk(QAccessible::queryAccessibleInterface(root.window.get()));
        // The count must be exact: a name that appears twice in view fails the row just as a
        // missing one does.
        QCOMPARE(found, count);
    }

    void firstActivationFocusesStart_data() {
        QTest::addColumn<bool>("crossFirst");
        // a window manager may activate the window before the page has placed its focus (the
        // toolkit then takes the first widget of its chain) or after something gave it away
        QTest::addRow("no focus yet") << false;
        QTest::addRow("the cross had it") << true;
    }
    void firstActivationFocusesStart() {
        QFETCH(bool, crossFirst);
        shell::Root root = shell::makeAppRoot({600, 260});
        auto* window = qobject_cast<CustomWindow*>(root.navigator->topPage());
        QVERIFY(window);
        // Clears any focus the page set, so the first activation starts with none or, in the
        // second row, with the cross holding the focus.
        if (QWidget* focus = root.window->focusWidget())
            focus->clearFocus();
        if (crossFirst)
            window->closeButton()->setFocus(Qt::OtherFocusReason);
        QVERIFY(shell::activate(root.window.get()));
        // The first activation moves the focus to Start in both rows.
        QTRY_COMPARE(shell::describe(root.window->focusWidget()), QStringLiteral("[Start]"));
        // later activations leave the focus where the user put it
        window->closeButton()->setFocus(Qt::TabFocusReason);
        // Activating a second window and then coming back must not move the focus off the cross.
        QWidget other;
        other.show();
        QVERIFY(shell::activate(&other));
        QTRY_VERIFY(!root.window->isActiveWindow());
        QVERIFY(shell::activate(root.window.get()));
        // One turn of the event loop lets the activation be handled, and the focus is then
        // compared without QTRY, since it must not change at all.
        QCoreApplication::processEvents();
        QCOMPARE(root.window->focusWidget(), window->closeButton());
    }

    void configurationPageShowsEveryFieldWhole() {
        if (!shell::hasFonts())
            QSKIP("no fonts: texts have no size");
        // opened from the update window, which fixed the window at its own small size
        shell::Root root = shell::makeAppRoot({600, 260}, true);
        // Keeps the window fixed, so the page has to fit its fields inside the size the update
        // window set.
        WindowManager::instance()->setResizable(false);
        root.navigator->pushReplacementNamed(QStringLiteral("/firmware_update"));
        auto* page = root.navigator->topPage();
        QTRY_COMPARE(page->pos(), QPoint(0, 0));
        // This rectangle is window-local. Each control's top left is mapped into it to test that
        // the whole control lies inside.
        const QRect window = root.window->rect();
        auto whole = [&](const QWidget* control) {
            return window.contains(
                QRect(control->mapTo(root.window.get(), QPoint(0, 0)), control->size()));
        };
        const QList<QLineEdit*> edits = page->findChildren<QLineEdit*>();
        // Eight fields, one for each configuration value listed in the tab-order test.
        QCOMPARE(edits.size(), 8);
        for (const QLineEdit* edit : edits) {
            // QTRY waits because the layout may still be settling after the replacement.
            QTRY_VERIFY2(whole(edit), qPrintable(edit->accessibleName()));
            // the longest value (the product IDs) is not cut
            QVERIFY2(edit->fontMetrics().horizontalAdvance(edit->text()) <
                         edit->contentsRect().width(),
                     qPrintable(edit->accessibleName()));
        }
        for (const QRadioButton* radio : page->findChildren<QRadioButton*>())
            QVERIFY2(whole(radio), qPrintable(radio->text()));
        QCOMPARE(root.window->size(), root.window->maximumSize()); // still not resizable
        WindowManager::instance()->attach(nullptr);
    }

    void requestsWithoutAWindowDoNothing() {
        WindowManager* manager = WindowManager::instance();
        // With no window attached, every request must return without effect: the bounds stay empty
        // and the window does not count as maximised.
        manager->attach(nullptr);
        manager->setSize(QSize(10, 10));
        manager->setFrameless();
        manager->show();
        manager->startDragging();
        manager->close();
        QCOMPARE(manager->bounds(), QRect());
        QVERIFY(!manager->isMaximized());
        // setUpWindow must also finish, rather than wait for a window that is never attached.
        QCoro::waitFor(MyApp::setUpWindow());
    }
};

// QTEST_MAIN creates the QApplication that the widgets need and runs every private slot. The moc
// include supplies the meta-object for the Q_OBJECT class defined in this file.
QTEST_MAIN(TestNavigation)
#include "tst_navigation.moc"
