/*
 * Keeps one attached application window under control through a singleton that watches that
 * window's events, and works out where windows go from the display list the platform reports. The
 * window's own event filter does three jobs in order: it asks the close guard, it paints the
 * background colour, and it moves the window during a manual drag. The application-wide filter is
 * installed only while such a drag runs and is removed by stopManualDrag. DragHandleFilter turns a
 * press-and-move on a handle into startDragging. setSize relies on placedWindowRect, which in turn
 * relies on currentDisplays and primaryDisplay.
 */
#include "window_manager.h"

#include <QApplication>
#include <QCursor>
#include <QLineF>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>

WindowManager* WindowManager::instance() {
    // Created on the first call; every caller shares this one object and the window it holds.
    static auto* manager = new WindowManager;
    return manager;
}

void WindowManager::attach(QWidget* window) {
    if (_window)
        _window->removeEventFilter(this);
    // A manual drag of the previous window would otherwise keep the application-wide filter
    // installed and go on moving the newly attached window.
    stopManualDrag();
    _window = window;
    // The resize flag and the background colour belong to one window, so they start over here; the
    // close guard is kept.
    _resizable = true;
    _backgroundColor.reset();
    if (_window)
        _window->installEventFilter(this);
}

bool WindowManager::isFullScreen() const {
    return _window && _window->isFullScreen();
}

void WindowManager::setFullScreen(bool on) {
    if (!_window || _window->isFullScreen() == on)
        return;
    // setFlag works on the copy that windowState() returns and gives it back, so only the
    // full-screen bit changes.
    _window->setWindowState(_window->windowState().setFlag(Qt::WindowFullScreen, on));
}

bool WindowManager::isMaximized() const {
    return _window && _window->isMaximized();
}

void WindowManager::unmaximize() {
    if (_window && _window->isMaximized())
        _window->setWindowState(_window->windowState() & ~Qt::WindowMaximized);
}

bool WindowManager::isMinimized() const {
    return _window && _window->isMinimized();
}

void WindowManager::restore() {
    if (_window && _window->isMinimized())
        _window->setWindowState(_window->windowState() & ~Qt::WindowMinimized);
}

QRect WindowManager::bounds() const {
    return _window ? _window->frameGeometry() : QRect();
}

void WindowManager::setPosition(QPoint topLeft) {
    if (_window)
        _window->move(topLeft);
}

void WindowManager::setSize(QSize size) {
    if (!_window || !size.isValid())
        return;
    // The window grows or shrinks about its centre and stays inside the visible area of its
    // display; a page larger than that area gets the area and scrolls its content.
    // Placed by its outer rectangle: a frame the platform still draws around it counts too.
    const QRect outer = _window->frameGeometry();
    // Example: an outer frame of 1000x700 around a client area of 980x670 gives a frame of 20x30.
    // A request for 800x600 is placed as 820x630, and the client is then sized back to 800x600.
    const QSize frame = outer.size() - _window->geometry().size();
    const QRect placed = placedWindowRect(outer, size + frame, primaryDisplay(), currentDisplays());
    // a window that may not be resized keeps exactly the size the pages ask for
    if (_resizable)
        _window->resize(placed.size() - frame);
    else
        _window->setFixedSize(placed.size() - frame);
    _window->move(placed.topLeft());
}

void WindowManager::setBackgroundColor(QColor color) {
    if (!_window)
        return;
    // Painted under the window's content rather than set in the palette, which every child
    // would inherit. A see-through colour needs the translucent window the program creates.
    _backgroundColor = color;
    // The repaint reaches eventFilter, which fills the colour before the window paints its
    // content.
    _window->update();
}

void WindowManager::setSkipTaskbar(bool skip) {
    if (!_window)
        return;
    // Qt has no task-bar switch of its own: a tool window is the kind that desktops keep out of
    // the task bar.
    const bool skipping = _window->windowType() == Qt::Tool;
    if (skipping == skip)
        return;
    // Setting window flags takes the window down, so it is shown again only if it was visible
    // before.
    const bool wasVisible = _window->isVisible();
    // Only the window type is swapped; hints such as frameless or stays-on-top are kept.
    const Qt::WindowFlags others = _window->windowFlags() & ~Qt::WindowType_Mask;
    _window->setWindowFlags(others | (skip ? Qt::Tool : Qt::Window));
    if (wasVisible)
        _window->show();
}

void WindowManager::setResizable(bool resizable) {
    if (!_window)
        return;
    _resizable = resizable;
    if (resizable) {
        // This undoes the fixed size that an earlier non-resizable state or setSize left behind.
        _window->setMinimumSize(0, 0);
        _window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    } else {
        _window->setFixedSize(_window->size());
    }
}

void WindowManager::setAlwaysOnTop(bool onTop) {
    setWindowFlagKeepingVisibility(Qt::WindowStaysOnTopHint, onTop);
}

void WindowManager::setFrameless() {
    setWindowFlagKeepingVisibility(Qt::FramelessWindowHint, true);
}

void WindowManager::show() {
    if (!_window)
        return;
    // A minimized window would otherwise stay iconified even after show and raise.
    restore();
    _window->show();
    _window->raise();
    _window->activateWindow();
}

void WindowManager::focus() {
    if (!_window)
        return;
    _window->activateWindow();
    // the keyboard goes to the window; within it, to what the page gave it to ("Start")
    if (!_window->focusWidget())
        _window->setFocus(Qt::ActiveWindowFocusReason);
}

void WindowManager::startDragging() {
    startDragging(QCursor::pos());
}

void WindowManager::startDragging(QPoint pressGlobalPos) {
    if (!_window)
        return;
    // startSystemMove returns false where the platform cannot move the window itself; then the
    // manual path below takes over.
    if (QWindow* handle = _window->windowHandle(); handle && handle->startSystemMove())
        return;
    // No system move (no window manager, or a platform without one): follow the pointer
    // ourselves until the button comes up.
    if (!_manualDragOffset)
        qApp->installEventFilter(this);
    // Example: a press at (500,300) on a window at (400,250) gives an offset of (100,50). When the
    // pointer later reaches (600,320), the window moves to (500,270).
    _manualDragOffset = pressGlobalPos - _window->pos();
}

void WindowManager::close() {
    if (!_window)
        return;
    // close() sends its Close event synchronously, so this flag is set only while that event
    // passes through eventFilter, and that lets our own close skip the guard.
    _closingOurselves = true;
    _window->close();
    _closingOurselves = false;
}

void WindowManager::setCloseGuard(std::function<bool()> mayClose) {
    _closeGuard = std::move(mayClose);
}

void WindowManager::stopManualDrag() {
    // Removing the filter only when a drag is running keeps the install and the remove paired.
    if (_manualDragOffset) {
        qApp->removeEventFilter(this);
        _manualDragOffset.reset();
    }
}

void WindowManager::setWindowFlagKeepingVisibility(Qt::WindowType flag, bool on) {
    if (!_window || _window->windowFlags().testFlag(flag) == on)
        return;
    // changing a flag takes the native window down; bring it back as it was
    const bool wasVisible = _window->isVisible();
    _window->setWindowFlag(flag, on);
    if (wasVisible)
        _window->show();
}

bool WindowManager::eventFilter(QObject* watched, QEvent* event) {
    // A close that the guard refuses is ignored and consumed, so the window stays open.
    if (watched == _window && event->type() == QEvent::Close && !_closingOurselves && _closeGuard &&
        !_closeGuard()) {
        event->ignore();
        return true;
    }
    if (watched == _window && event->type() == QEvent::Paint && _backgroundColor) {
        QPainter painter(_window);
        // The Source mode replaces the pixels, alpha included, so a see-through colour shows as
        // see-through instead of being blended over the old contents.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(_window->rect(), *_backgroundColor);
        // Returning false lets the window go on to paint its own content over the fill.
        return false;
    }
    // With no manual drag running, nothing after this point applies, whichever object the event
    // came from.
    if (!_manualDragOffset)
        return false;
    if (event->type() == QEvent::MouseMove) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // A move with the left button up means the release never came through, so the drag ends
        // here rather than following a free pointer.
        if (!mouse->buttons().testFlag(Qt::LeftButton)) {
            stopManualDrag();
        } else if (_window) {
            _window->move(mouse->globalPosition().toPoint() - *_manualDragOffset);
        }
    } else if (event->type() == QEvent::MouseButtonRelease) {
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            stopManualDrag();
    }
    return false;
}

namespace {

/// Turns a press-and-move on a handle into a window drag.
class DragHandleFilter : public QObject {
public:
    DragHandleFilter(QObject* parent, std::function<bool()> mayDrag)
        : QObject(parent)
        , _mayDrag(std::move(mayDrag)) {}

protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            // The press is consumed so that the handle does not act on it; other buttons pass
            // through.
            if (mouse->button() != Qt::LeftButton)
                return false;
            _pressGlobal = mouse->globalPosition().toPoint();
            return true;
        }
        case QEvent::MouseMove: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (!_pressGlobal || !mouse->buttons().testFlag(Qt::LeftButton))
                return false;
            const QPoint now = mouse->globalPosition().toPoint();
            // Moves within the start-drag distance are still swallowed, so the handle does not
            // react to them either.
            if (QLineF(*_pressGlobal, now).length() <= QApplication::startDragDistance())
                return true;
            // Clearing the stored press means each press starts at most one drag; later moves in
            // the same press pass through.
            const QPoint pressedAt = *std::exchange(_pressGlobal, std::nullopt);
            if (!_mayDrag || _mayDrag())
                WindowManager::instance()->startDragging(pressedAt);
            return true;
        }
        case QEvent::MouseButtonRelease:
            _pressGlobal.reset();
            return false;
        default:
            return false;
        }
    }

private:
    std::function<bool()> _mayDrag;
    std::optional<QPoint> _pressGlobal;
};

} // namespace

void WindowManager::installDragHandle(QWidget* handle, std::function<bool()> mayDrag) {
    if (handle)
        handle->installEventFilter(new DragHandleFilter(handle, std::move(mayDrag)));
}

QPoint centredWindowPosition(QSize windowSize, const DisplayInfo& primary,
                             const QList<DisplayInfo>& displays, QPoint pointer) {
    const DisplayInfo* chosen = &primary;
    for (const DisplayInfo& display : displays) {
        // The pointer test uses the visible position but the full size, as the declaration in the
        // header describes.
        const QRect rect(display.visiblePosition.value_or(QPoint(0, 0)), display.size);
        if (rect.contains(pointer)) {
            chosen = &display;
            break;
        }
    }
    const QPoint areaPos = chosen->visiblePosition.value_or(QPoint(0, 0));
    const QSize areaSize = chosen->visibleSize.value_or(chosen->size);
    const double left = areaPos.x() + areaSize.width() / 2.0 - windowSize.width() / 2.0;
    const double top = areaPos.y() + areaSize.height() / 2.0 - windowSize.height() / 2.0;
    // Example: a visible area of 1920x1040 at (0,0) and a window of 801x600 give left 559.5, which
    // lround turns into 560, and top 220.
    return QPoint(int(std::lround(left)), int(std::lround(top)));
}

namespace {

QRect visibleArea(const DisplayInfo& display) {
    return {display.visiblePosition.value_or(QPoint(0, 0)),
            display.visibleSize.value_or(display.size)};
}

} // namespace

QRect placedWindowRect(QRect current, QSize requested, const DisplayInfo& primary,
                       const QList<DisplayInfo>& displays) {
    QRect area = visibleArea(primary);
    for (const DisplayInfo& display : displays) {
        if (visibleArea(display).contains(current.center())) {
            area = visibleArea(display);
            break;
        }
    }
    // An empty area (no display reported) leaves the requested size uncut and, further down, the
    // position unclamped.
    const QSize size = area.isEmpty() ? requested : requested.boundedTo(area.size());
    // centred where it was centred (half pixels rounded once, as the centring does)
    const double centreX = current.x() + current.width() / 2.0;
    const double centreY = current.y() + current.height() / 2.0;
    QRect placed(QPoint(int(std::lround(centreX - size.width() / 2.0)),
                        int(std::lround(centreY - size.height() / 2.0))),
                 size);
    if (area.isEmpty())
        return placed;
    // Since the size was cut to the area, the upper bound is never below the lower one. Example:
    // an area of 1920 wide with a 400-wide window centred at x 1800 gives left 1600, which is
    // clamped to 1520.
    placed.moveLeft(std::clamp(placed.left(), area.left(), area.right() + 1 - size.width()));
    placed.moveTop(std::clamp(placed.top(), area.top(), area.bottom() + 1 - size.height()));
    return placed;
}

QList<DisplayInfo> currentDisplays() {
    QList<DisplayInfo> result;
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect visible = screen->availableGeometry();
        DisplayInfo info;
        info.size = screen->geometry().size();
        // When the available geometry is invalid, both optionals stay empty, and the full size at
        // (0,0) serves as the visible area.
        if (visible.isValid()) {
            info.visiblePosition = visible.topLeft();
            info.visibleSize = visible.size();
        }
        result.append(info);
    }
    return result;
}

DisplayInfo primaryDisplay() {
    const QList<DisplayInfo> all = currentDisplays();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const int index = int(QGuiApplication::screens().indexOf(screen));
        // The index works because currentDisplays keeps the platform's screen order. Without a
        // primary screen, an empty DisplayInfo is returned, which gives an empty area.
        if (index >= 0 && index < int(all.size()))
            return all.at(index);
    }
    return {};
}
