/*
 * Maps route values to page names and forwards push and pop to the one navigator registered in the
 * process-wide key, doing nothing while none is set.
 */
#include "common/global.h"

#include "navigator.h"

QString routeName(RouteEnum route) {
    switch (route) {
    case RouteEnum::home:
        return QStringLiteral("/home");
    case RouteEnum::progress:
        return QStringLiteral("/progress");
    case RouteEnum::noDevice:
        // spelt this way in every route table
        return QStringLiteral("/nodevcie");
    case RouteEnum::completed:
        return QStringLiteral("/completed");
    case RouteEnum::updateFail:
        return QStringLiteral("/updatefail");
    case RouteEnum::unconfirmed:
        return QStringLiteral("/unconfirmed");
    }
    return {};
}

Navigator* GlobalNavigatorKey::currentState() const {
    // The QPointer becomes null once the navigator is destroyed, so push and pop do nothing then
    // instead of touching a dead object.
    return static_cast<Navigator*>(_navigator.data());
}

void GlobalNavigatorKey::setNavigator(Navigator* navigator) {
    _navigator = navigator;
}

GlobalNavigatorKey& globalNavigatorKey() {
    // Created on first use and shared by every caller for the rest of the process.
    static GlobalNavigatorKey key;
    return key;
}

void Global::push(RouteEnum route) {
    if (Navigator* navigator = globalNavigatorKey().currentState())
        navigator->pushNamed(routeName(route));
}

void Global::pop() {
    if (Navigator* navigator = globalNavigatorKey().currentState())
        navigator->pop();
}
