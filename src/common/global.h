#pragma once

#include <QPointer>
#include <QString>

class Navigator;

/// The pages the update flow opens through Global::push.
enum class RouteEnum { home, progress, noDevice, completed, updateFail, unconfirmed };

/// "/home", "/progress", "/nodevcie", "/completed", "/updatefail", "/unconfirmed" by the value's
/// index.
QString routeName(RouteEnum route);

/// The process-wide handle to the application's navigator; yields none before the root exists.
class GlobalNavigatorKey {
public:
    Navigator* currentState() const;
    void setNavigator(Navigator* navigator);

private:
    // held as a QObject so that this header needs no complete Navigator
    QPointer<QObject> _navigator;
};

GlobalNavigatorKey& globalNavigatorKey();

/// Navigation that needs no reference to a page.
class Global {
public:
    /// Pushes the page of the route's name; nothing without a navigator.
    static void push(RouteEnum route);
    /// Removes the top entry (an open dialog first); nothing without a navigator.
    static void pop();
};
