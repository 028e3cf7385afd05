#pragma once

#include <QString>
#include <QWidget>

#include <memory>

#include <qcoro/qcorotask.h>

class QApplication;
class Navigator;

/// The application root: title, theme, locale, route table and route generator.
class MyApp {
public:
    static constexpr const char* title = "DOVR Update";
    static constexpr const char* initialRoute = "/home";

    /// Application name, light theme built from blue, en_US locale.
    static void configure(QApplication& app);
    /// Builds the navigator inside `window`, registers it with globalNavigatorKey and pushes the
    /// initial route.
    static Navigator* buildRoot(QWidget* window);
    /// Named routes first, then the generator; unknown names give the "404" page.
    static struct ResolvedRoute resolve(const QString& name);
    /// The app-bar page of a maintenance screen: draggable title, then the configuration,
    /// device list and home buttons, each replacing the current page.
    static QWidget* create(const QString& title, QWidget* body);
    /// The window set-up sequence: ready, hidden title bar, normal state, centred under the
    /// pointer, transparent, in the task bar, fixed size, not on top, frameless, shown, focused.
    static QCoro::Task<> setUpWindow();
    /// Relays SIGTERM and SIGHUP (a logout, a shutdown, a closed terminal) to the update window
    /// (MyCustomDialog::endOnSignal) for as long as the returned object lives.
    static std::unique_ptr<QObject> watchSessionEnd();
};
