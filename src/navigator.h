#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QPropertyAnimation;

/// How a route was resolved: the page to show and whether it animates in and out.
struct ResolvedRoute {
    QWidget* page = nullptr;
    bool animated = false; ///< the standard transition; generated routes show at once
};

/// The navigation stack of the one window: pages and modal overlay dialogs. Covered pages stay
/// alive (hidden, not destroyed) and keep following the stores they observe.
class Navigator : public QWidget {
    Q_OBJECT
public:
    using RouteResolver = std::function<ResolvedRoute(const QString& name)>;

    explicit Navigator(RouteResolver resolver, QWidget* parent = nullptr);
    ~Navigator() override;

    /// Pushes the page of `name` on top of the stack.
    void pushNamed(const QString& name);
    /// Pushes the page of `name` and removes the page below it (the current top page).
    void pushReplacementNamed(const QString& name);
    /// Removes the topmost entry: the top dialog if one is open, else the top page.
    void pop();

    /// Opens `dialog` as a modal overlay entry on top of the stack, centred in the navigator,
    /// without dimming what is below. A click outside closes it only when `barrierDismissible`.
    /// The navigator takes ownership; `onClosed` runs once the entry has left the stack,
    /// whichever way it was closed.
    void showDialog(QWidget* dialog, bool barrierDismissible, std::function<void()> onClosed = {});
    /// Closes the given dialog entry if it is still on the stack (not necessarily the top one).
    void closeDialog(QWidget* dialog);

    /// The widgets of `scope` that Tab reaches, in reading order: top to bottom, and left to
    /// right within a row, container by container (a scrolled list keeps its own order).
    static QList<QWidget*> focusOrder(QWidget* scope);

    int depth() const { return int(_entries.size()); }
    /// Route names of the stack, bottom first; dialogs show as "dialog".
    QStringList stackNames() const;
    QWidget* topPage() const;
    QWidget* topDialog() const;
    QList<QWidget*> pages() const;
    /// The open dialogs, bottom first.
    QList<QWidget*> dialogs() const;

signals:
    void stackChanged();

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    /// The keyboard belongs to the top entry: Tab moves within it in reading order, Enter presses
    /// the focused button, and while a dialog is on top no key and no focus reaches the pages
    /// below it.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry {
        QString name;
        QPointer<QWidget> widget;
        const QObject* id = nullptr; ///< the widget's identity, still known while it is destroyed
        QPointer<QWidget> barrier;   ///< dialogs only
        bool isDialog = false;
        bool dismissible = false; ///< dialogs only: a click outside or Escape closes it
        bool animated = false;
        std::function<void()> onClosed;
        QPointer<QWidget> savedFocus; ///< where the focus was when the entry was covered
        QStringList savedFocusPath;   ///< and where that widget sat, should it be rebuilt
    };
    /// Pushes the resolved page; returns the running transition when the route animates.
    QPropertyAnimation* pushEntry(const QString& name);
    /// Takes the entry off the stack. A removed page leaves with its transition when it was on
    /// top, or stays visible until `coveredBy` has finished sliding in over it.
    void removeEntry(int index, QPropertyAnimation* coveredBy = nullptr);
    void forgetDestroyed(const QObject* id);
    int indexOf(const QObject* id) const;
    QRect dialogGeometry(QWidget* dialog) const;
    void layoutEntries();
    void updateVisibility();
    /// The widget of the top entry (the keyboard's scope), or null.
    QWidget* topEntryWidget() const;
    /// Remembers where the focus is in the top entry before something covers it.
    void saveFocusOfTop();
    /// Gives the focus to the top entry unless it has it: where it was when the entry was
    /// covered, else the entry itself (its focus proxy, when it has one).
    void focusTopEntry();
    /// Gives the focus to where the top entry starts, while the first activation places it.
    void placeFirstFocus();
    /// Moves the focus to the next (or previous) widget of the top entry, wrapping around.
    bool moveFocus(bool next);

    RouteResolver _resolver;
    QList<Entry> _entries;
    /// Pages that stay visible while a transition runs over or with them; removed pages among
    /// them are no longer entries.
    QList<QPointer<QWidget>> _inTransition;
    /// Context of the handlers connected to the widgets of the stack; as a member it goes before
    /// the children are deleted, so no handler runs on a navigator being destroyed.
    QObject _handlers;
    /// Whether the window has been active: its first activation places the focus.
    bool _activated = false;
    /// From the first activation until the user presses a key or clicks.
    bool _placingFirstFocus = false;
};
