#pragma once

// Fixtures for tests of the application shell and of anything that needs the navigator: a shown
// window with a navigator registered as the application's one. Header-only.

#include "common/global.h"
#include "my_app.h"
#include "navigator.h"
#include "widgets/windows_button.h"
#include "window_manager.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QSet>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

namespace shell {

/// A plain opaque page named after its route, for tests of the stack itself.
inline ResolvedRoute plainPage(const QString& name, bool animated = false) {
    auto* page = new QWidget;
    page->setObjectName(name);
    page->setAutoFillBackground(true);
    return {page, animated};
}

/// Resolves every name to a plain page; the names in `animated` use the standard transition.
inline Navigator::RouteResolver plainResolver(QSet<QString> animated = {}) {
    return [animated](const QString& name) { return plainPage(name, animated.contains(name)); };
}

struct Root {
    std::unique_ptr<QWidget> window;
    Navigator* navigator = nullptr;
};

/// A shown top-level window of `size` filled by a navigator that globalNavigatorKey reaches.
/// With `initialRoute` the navigator starts with that page. The window is also the one the
/// window-management requests go to when `attach` is set.
inline Root makeRoot(Navigator::RouteResolver resolver, QSize size = {600, 400},
                     const QString& initialRoute = QStringLiteral("/"), bool attach = false) {
    Root root;
    root.window = std::make_unique<QWidget>();
    root.window->resize(size);
    root.navigator = new Navigator(std::move(resolver), root.window.get());
    auto* column = new QVBoxLayout(root.window.get());
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(root.navigator);
    globalNavigatorKey().setNavigator(root.navigator);
    if (!initialRoute.isNull())
        root.navigator->pushNamed(initialRoute);
    WindowManager::instance()->attach(attach ? root.window.get() : nullptr);
    root.window->show();
    if (!QTest::qWaitForWindowExposed(root.window.get()))
        qWarning("test window not exposed");
    return root;
}

/// The application's own root (route table, initial route "/home") in a shown window.
inline Root makeAppRoot(QSize size = {600, 400}, bool attach = false) {
    Root root;
    root.window = std::make_unique<QWidget>();
    root.window->resize(size);
    root.navigator = MyApp::buildRoot(root.window.get());
    WindowManager::instance()->attach(attach ? root.window.get() : nullptr);
    root.window->show();
    if (!QTest::qWaitForWindowExposed(root.window.get()))
        qWarning("test window not exposed");
    return root;
}

/// Whether text can be measured and drawn at all: without fonts Qt draws empty boxes.
inline bool hasFonts() {
    return QFontMetrics(QFont()).inFont(QLatin1Char('A'));
}

/// Makes `window` the active window, as a click on it would; keys then go to its focus widget.
inline bool activate(QWidget* window) {
    window->activateWindow();
    return QTest::qWaitForWindowActive(window);
}

/// A key pressed and released where a real one goes: to the widget that has the window's focus
/// (the window itself when none has).
inline void pressKey(QWidget* window, int key, Qt::KeyboardModifiers modifiers = {}) {
    QWidget* target = window->focusWidget() ? window->focusWidget() : window;
    QTest::keyClick(target, Qt::Key(key), modifiers);
}

/// How a focus stop is named in the tests: a push button of the application as "[label]", any
/// other button by its text or else its accessible name, a text field by its accessible name,
/// anything else by its object name.
inline QString describe(const QWidget* widget) {
    if (!widget)
        return QStringLiteral("<none>");
    if (const auto* button = qobject_cast<const WindowsButton*>(widget))
        return QLatin1Char('[') + button->label() + QLatin1Char(']');
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text().isEmpty() ? button->accessibleName() : button->text();
    if (!widget->accessibleName().isEmpty())
        return widget->accessibleName();
    return widget->objectName();
}

} // namespace shell
