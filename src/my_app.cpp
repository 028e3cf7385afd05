#include "my_app.h"

#include "build_info.h"
#include "common/global.h"
#include "common/signal_relay.h"
#include "config_setting_widget.h"
#include "device_list_screen.h"
#include "my_custom_dialog.h"
#include "navigator.h"
#include "widgets/update_progress_dialog.h"
#include "widgets/update_view_complete.h"
#include "widgets/update_view_fail.h"
#include "widgets/update_view_nodevice.h"
#include "widgets/update_view_noupdate.h"
#include "widgets/update_view_progress.h"
#include "widgets/update_view_unconfirmed.h"
#include "window_manager.h"

#include <QApplication>
#include <QCursor>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QScrollArea>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include <qcoro/qcorotimer.h>

#include <chrono>
#include <csignal>

namespace {

// the standard blue swatch of the light theme
const QColor primaryBlue(0xFF2196F3u);
constexpr int appBarHeight = 56;

Navigator* enclosingNavigator(QWidget* widget) {
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* navigator = qobject_cast<Navigator*>(w))
            return navigator;
    }
    return globalNavigatorKey().currentState();
}

QWidget* notFoundPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("notFoundPage"));
    page->setAutoFillBackground(true);
    auto* text = new QLabel(QStringLiteral("404"), page);
    text->setAlignment(Qt::AlignCenter);
    auto* column = new QVBoxLayout(page);
    column->addWidget(text);
    return page;
}

QToolButton* appBarButton(QWidget* page, const QString& objectName, const QString& icon,
                          const QString& tooltip, const QString& route) {
    auto* button = new QToolButton;
    button->setObjectName(objectName);
    button->setIcon(QIcon(icon));
    button->setIconSize(QSize(24, 24));
    button->setToolTip(tooltip);
    button->setAutoRaise(true);
    button->setFixedSize(48, 48);
    // a light wash under the pointer, like an ink splash on the bar; the style's own hover
    // panel is white and would hide the white icon
    button->setStyleSheet(
        QStringLiteral("QToolButton { border: none; border-radius: 24px; background: transparent; }"
                       "QToolButton:hover { background: rgba(255, 255, 255, 40); }"
                       "QToolButton:pressed { background: rgba(255, 255, 255, 80); }"
                       "QToolButton:focus { border: 2px solid white; }"));
    // icons only: a screen reader reads what the tooltip says
    button->setAccessibleName(tooltip);
    button->setFocusPolicy(Qt::StrongFocus);
    QObject::connect(button, &QToolButton::clicked, page, [page, route] {
        if (Navigator* navigator = enclosingNavigator(page))
            navigator->pushReplacementNamed(route);
    });
    return button;
}

/// Centres the window on the display under the pointer, in that display's visible area.
void centreWindow() {
    WindowManager* manager = WindowManager::instance();
    const QSize size = manager->bounds().size();
    manager->setPosition(
        centredWindowPosition(size, primaryDisplay(), currentDisplays(), QCursor::pos()));
}

/// Whether an update is writing to a device: the progress page is the page in view (from
/// "Start" until the sequence ends, which removes it), or a dialog shows a write's progress.
bool updateIsWriting() {
    const Navigator* navigator = globalNavigatorKey().currentState();
    if (!navigator)
        return false;
    if (qobject_cast<UpdateViewProgress*>(navigator->topPage()))
        return true;
    const QList<QWidget*> dialogs = navigator->dialogs();
    return std::any_of(dialogs.cbegin(), dialogs.cend(),
                       [](const QWidget* dialog) { return dialog->findChild<ProgressView*>(); });
}

/// A close that does not come from the application itself (Alt+F4, the task bar, the end of the
/// session) would cut a write short: while one runs it is refused as the progress page's own
/// cross refuses it.
bool mayCloseWindow() {
    if (!updateIsWriting())
        return true;
    const QString refusal = QStringLiteral("Cannot close while updating.");
    const Navigator* navigator = globalNavigatorKey().currentState();
    const QWidget* top = navigator ? navigator->topDialog() : nullptr;
    const auto* shown = top ? top->findChild<QLabel*>(QStringLiteral("confirmMessage")) : nullptr;
    if (!shown || shown->text() != refusal)
        showWindowsConfirmDialog(refusal);
    return false;
}

} // namespace

void MyApp::configure(QApplication& app) {
    QApplication::setApplicationName(QString::fromLatin1(title));
    QApplication::setApplicationVersion(QString::fromLatin1(BuildInfo::version));
    // Desktops match the windows to the installed desktop file and icon by this name (Wayland)
    // or by the window class, which is the application name (X11; the desktop file's
    // StartupWMClass).
    QGuiApplication::setDesktopFileName(QString::fromLatin1(BuildInfo::appId));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/assets/icons/dorv-updater.svg")));
    // the light theme, with the standard blue as its primary colour and nothing else changed
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    QPalette palette = QApplication::style()->standardPalette();
    palette.setColor(QPalette::Highlight, primaryBlue);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, primaryBlue);
    app.setPalette(palette);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

Navigator* MyApp::buildRoot(QWidget* window) {
    auto* navigator = new Navigator(&MyApp::resolve, window);
    if (window) {
        QLayout* column = window->layout();
        if (!column) {
            column = new QVBoxLayout(window);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(0);
        }
        column->addWidget(navigator);
    }
    globalNavigatorKey().setNavigator(navigator);
    WindowManager::instance()->setCloseGuard(&mayCloseWindow);
    navigator->pushNamed(QString::fromLatin1(initialRoute));
    return navigator;
}

ResolvedRoute MyApp::resolve(const QString& name) {
    // the two maintenance screens are named routes with the standard transition
    if (name == QLatin1String("/device_list"))
        return {create(QStringLiteral("Connected Devices"), new DeviceListScreen), true};
    if (name == QLatin1String("/firmware_update"))
        return {create(QStringLiteral("Configuar System"), new ConfigSettingWidget), true};

    // the route generator: pages that appear and go at once
    if (name == QLatin1String("/home"))
        return {new MyCustomDialog, false};
    if (name == QLatin1String("/progress"))
        return {new UpdateViewProgress, false};
    if (name == QLatin1String("/nodevcie"))
        return {new UpdateViewNodevice, false};
    if (name == QLatin1String("/completed"))
        return {new UpdateViewComplete, false};
    if (name == QLatin1String("/updatefail"))
        return {new UpdateViewFail, false};
    if (name == QLatin1String("/noupdate"))
        return {new UpdateViewNoupdate, false};
    if (name == QLatin1String("/unconfirmed"))
        return {new UpdateViewUnconfirmed, false};
    return {notFoundPage(), false};
}

QWidget* MyApp::create(const QString& title, QWidget* body) {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("appBarPage"));
    page->setAutoFillBackground(true);

    auto* bar = new QWidget(page);
    bar->setObjectName(QStringLiteral("appBar"));
    bar->setFixedHeight(appBarHeight);
    QPalette barPalette = bar->palette();
    barPalette.setColor(QPalette::Window, primaryBlue);
    barPalette.setColor(QPalette::WindowText, Qt::white);
    barPalette.setColor(QPalette::ButtonText, Qt::white);
    bar->setPalette(barPalette);
    bar->setAutoFillBackground(true);

    auto* titleLabel = new QLabel(title, bar);
    titleLabel->setObjectName(QStringLiteral("appBarTitle"));
    titleLabel->setTextFormat(Qt::PlainText);
    QFont titleFont = titleLabel->font();
    titleFont.setPixelSize(20);
    titleLabel->setFont(titleFont);
    // only the title moves the window
    WindowManager::installDragHandle(titleLabel);

    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 0, 4, 0);
    row->setSpacing(0);
    row->addWidget(titleLabel, 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addWidget(appBarButton(
        page, QStringLiteral("configurationButton"), QStringLiteral(":/assets/icons/gear.svg"),
        QStringLiteral("Go to Configuration"), QStringLiteral("/firmware_update")));
    row->addWidget(appBarButton(
        page, QStringLiteral("deviceListButton"), QStringLiteral(":/assets/icons/devices.svg"),
        QStringLiteral("Go to Device Online"), QStringLiteral("/device_list")));
    row->addWidget(appBarButton(page, QStringLiteral("homeButton"),
                                QStringLiteral(":/assets/icons/house.svg"),
                                QStringLiteral("Go to Home"), QStringLiteral("/home")));

    if (!body)
        body = new QWidget;
    body->setObjectName(body->objectName().isEmpty() ? QStringLiteral("appBarBody")
                                                     : body->objectName());
    // The body fills the page; on a display too small for the page the window is cut down to
    // the display and the body scrolls below the app bar rather than being squeezed.
    auto* scroll = new QScrollArea(page);
    scroll->setObjectName(QStringLiteral("appBarScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidget(body);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(bar);
    column->addWidget(scroll, 1);
    return page;
}

QCoro::Task<> MyApp::setUpWindow() {
    WindowManager* manager = WindowManager::instance();

    // 1. ready to show: once the event loop runs, the root has been built beside us
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    // 2. a hidden title bar is a macOS title-bar style; nothing to do elsewhere
    // 3.-5. back to the normal state
    if (manager->isFullScreen())
        manager->setFullScreen(false);
    if (manager->isMaximized())
        manager->unmaximize();
    if (manager->isMinimized())
        manager->restore();
    // 6. centred on the display under the pointer
    centreWindow();
    const QSize centredSize = manager->bounds().size();
    const QPoint centredAt = manager->bounds().topLeft();
    // 7.-11.
    manager->setBackgroundColor(QColor(0, 0, 0, 0));
    manager->setSkipTaskbar(false);
    manager->setResizable(false);
    manager->setAlwaysOnTop(false);
    manager->setFrameless();
    // 12. shown as the active window. Showing is what makes the first page ask for its size; the
    // window is centred again for that size unless something else has moved it meanwhile.
    manager->show();
    if (manager->bounds().size() != centredSize && manager->bounds().topLeft() == centredAt)
        centreWindow();
    // 13.
    manager->focus();
}

std::unique_ptr<QObject> MyApp::watchSessionEnd() {
    QList<int> numbers{SIGTERM};
#ifdef SIGHUP
    numbers.append(SIGHUP);
#endif
    auto relay = std::make_unique<SignalRelay>(numbers);
    QObject::connect(relay.get(), &SignalRelay::received, relay.get(),
                     [](int number) { MyCustomDialog::endOnSignal(number); });
    return relay;
}
