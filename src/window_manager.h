#pragma once

#include <QColor>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <functional>
#include <optional>

/// The window-management facility for the one application window. Every request on a window
/// that does not exist yet, or that the platform cannot carry out, leaves things unchanged.
class WindowManager : public QObject {
    Q_OBJECT
public:
    static WindowManager* instance();

    /// The application window the requests apply to.
    void attach(QWidget* window);
    QWidget* window() const { return _window; }

    bool isFullScreen() const;
    void setFullScreen(bool on);
    bool isMaximized() const;
    void unmaximize();
    bool isMinimized() const;
    void restore();
    QRect bounds() const;
    void setPosition(QPoint topLeft);
    void setSize(QSize size);
    void setBackgroundColor(QColor color);
    void setSkipTaskbar(bool skip);
    void setResizable(bool resizable);
    void setAlwaysOnTop(bool onTop);
    void setFrameless();
    void show();
    void focus();
    /// Moves the window with the pointer until the button is released: a system move where the
    /// platform offers one, a manual move otherwise (e.g. no window manager).
    void startDragging();
    /// The same, for a drag whose pointer went down at `pressGlobalPos` (screen coordinates):
    /// the manual move keeps the window point under that press under the pointer.
    void startDragging(QPoint pressGlobalPos);
    /// Makes `handle` a drag handle of the window: pressing on it (or on a child that does not
    /// take the press) and moving further than the start-drag distance starts a drag, when
    /// `mayDrag` (if given) allows it at that moment.
    static void installDragHandle(QWidget* handle, std::function<bool()> mayDrag = {});
    /// Whether closing is intercepted. The application never turns this on.
    bool isPreventClose() const { return false; }
    /// Closes the window: the application's own close, which no guard questions.
    void close();
    /// Asked when the window is to close for any other reason (Alt+F4, the task bar, the
    /// session): false keeps the window open. Without a guard every such close goes ahead.
    void setCloseGuard(std::function<bool()> mayClose);

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void stopManualDrag();
    /// Changes one window flag, keeping the window shown when it was.
    void setWindowFlagKeepingVisibility(Qt::WindowType flag, bool on);

    QPointer<QWidget> _window;
    /// pointer position minus window position while a manual move runs
    std::optional<QPoint> _manualDragOffset;
    bool _resizable = true;
    std::optional<QColor> _backgroundColor;
    std::function<bool()> _closeGuard;
    bool _closingOurselves = false;
};

/// One display as the display query facility reports it.
struct DisplayInfo {
    QSize size;                            ///< full size
    std::optional<QPoint> visiblePosition; ///< top-left of the visible area, if reported
    std::optional<QSize> visibleSize;      ///< size of the visible area, if reported
};

/// Where the centring step of the window set-up puts a window of `windowSize`: on the first
/// display whose rectangle (visible position, full size) contains the pointer, else the primary;
/// centred in that display's visible area.
QPoint centredWindowPosition(QSize windowSize, const DisplayInfo& primary,
                             const QList<DisplayInfo>& displays, QPoint pointer);

/// Where a window that lies at `current` goes when a page asks for `requested`: its size is the
/// requested one, cut down to the visible area of the display that holds the window's centre
/// (else the primary display); it keeps its centre where it was, and is then moved as little as
/// needed to lie inside that area.
QRect placedWindowRect(QRect current, QSize requested, const DisplayInfo& primary,
                       const QList<DisplayInfo>& displays);

/// The displays as the platform reports them, in its order, and the primary one among them.
QList<DisplayInfo> currentDisplays();
DisplayInfo primaryDisplay();
