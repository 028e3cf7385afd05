#include "navigator.h"

#include "widgets/accessibility.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShortcut>

#include <algorithm>
#include <utility>

namespace {

// The standard page transition of the maintenance screens: the page slides in from the right.
constexpr int transitionMs = 250;
// A dialog keeps this distance from every edge of the window.
constexpr int dialogInset = 20;

/// Covers the navigator below a dialog: invisible, but it takes every pointer event so nothing
/// behind the dialog reacts. A tap on it dismisses the dialog only when it was asked to.
class DialogBarrier : public QWidget {
public:
    explicit DialogBarrier(QWidget* parent)
        : QWidget(parent) {
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }
    std::function<void()> onTap;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        event->accept();
        _pressed = true;
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        event->accept();
        const bool tapped =
            std::exchange(_pressed, false) && rect().contains(event->position().toPoint());
        if (tapped && onTap)
            onTap();
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override { event->accept(); }
    void mouseMoveEvent(QMouseEvent* event) override { event->accept(); }
    void wheelEvent(QWheelEvent* event) override { event->accept(); }

private:
    bool _pressed = false;
};

/// Whether `widget` is `scope` or lies inside it.
bool within(const QWidget* widget, const QWidget* scope) {
    return widget && scope && (widget == scope || scope->isAncestorOf(widget));
}

bool takesTabFocus(const QWidget* widget) {
    return widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus &&
           !widget->focusProxy();
}

/// Sorts sibling widgets as a page is read: rows top to bottom, each row left to right. Two
/// widgets share a row when the middle of one lies within the height of the other.
void sortInReadingOrder(QList<QWidget*>& widgets) {
    std::stable_sort(widgets.begin(), widgets.end(), [](const QWidget* a, const QWidget* b) {
        return a->geometry().top() < b->geometry().top();
    });
    QList<QWidget*> sorted;
    for (qsizetype start = 0; start < widgets.size();) {
        const QRect first = widgets.at(start)->geometry();
        qsizetype end = start + 1;
        while (end < widgets.size()) {
            const QRect next = widgets.at(end)->geometry();
            const bool sameRow =
                (next.center().y() >= first.top() && next.center().y() <= first.bottom()) ||
                (first.center().y() >= next.top() && first.center().y() <= next.bottom());
            if (!sameRow)
                break;
            ++end;
        }
        QList<QWidget*> row = widgets.mid(start, end - start);
        std::stable_sort(row.begin(), row.end(), [](const QWidget* a, const QWidget* b) {
            return a->geometry().left() < b->geometry().left();
        });
        sorted += row;
        start = end;
    }
    widgets = sorted;
}

void appendInReadingOrder(const QWidget* parent, QList<QWidget*>& out) {
    QList<QWidget*> children;
    for (QObject* object : parent->children()) {
        auto* child = qobject_cast<QWidget*>(object);
        if (child && !child->isWindow() && child->isVisible())
            children.append(child);
    }
    sortInReadingOrder(children);
    for (QWidget* child : std::as_const(children)) {
        if (takesTabFocus(child))
            out.append(child);
        appendInReadingOrder(child, out);
    }
}

/// The shown children of `parent` that are widgets, in the order they were added.
QList<QWidget*> shownChildren(const QWidget* parent) {
    QList<QWidget*> result;
    for (QObject* object : parent->children()) {
        auto* child = qobject_cast<QWidget*>(object);
        if (child && !child->isWindow() && !child->isHidden())
            result.append(child);
    }
    return result;
}

/// Where `widget` sits below `scope`: per level, its object name and its place among the shown
/// siblings of that name.
QStringList pathOf(const QWidget* widget, const QWidget* scope) {
    QStringList path;
    for (const QWidget* w = widget; w && w != scope; w = w->parentWidget()) {
        int place = 0;
        for (const QWidget* sibling : shownChildren(w->parentWidget())) {
            if (sibling == w)
                break;
            if (sibling->objectName() == w->objectName())
                ++place;
        }
        path.prepend(w->objectName() + QLatin1Char('#') + QString::number(place));
    }
    return path;
}

/// The shown widget at `path` below `scope`, or null.
QWidget* widgetAt(QWidget* scope, const QStringList& path) {
    QWidget* current = scope;
    for (const QString& step : path) {
        const qsizetype hash = step.lastIndexOf(QLatin1Char('#'));
        const QString name = step.left(hash);
        int place = step.mid(hash + 1).toInt();
        QWidget* next = nullptr;
        for (QWidget* child : shownChildren(current)) {
            if (child->objectName() == name && place-- == 0) {
                next = child;
                break;
            }
        }
        if (!next)
            return nullptr;
        current = next;
    }
    return path.isEmpty() ? nullptr : current;
}

/// Scrolls every scrolling area around `widget` so that it is in view.
void bringIntoView(QWidget* widget) {
    for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(up)) {
            if (area->widget() && area->widget()->isAncestorOf(widget))
                area->ensureWidgetVisible(widget);
        }
    }
}

bool isKeyEvent(const QEvent* event) {
    return event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease ||
           event->type() == QEvent::ShortcutOverride;
}

/// Tab or Shift+Tab (Backtab) without Ctrl or Alt; sets `next` to the direction.
bool isTabKey(const QKeyEvent* key, bool& next) {
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))
        return false;
    if (key->key() == Qt::Key_Backtab ||
        (key->key() == Qt::Key_Tab && (key->modifiers() & Qt::ShiftModifier))) {
        next = false;
        return true;
    }
    if (key->key() == Qt::Key_Tab) {
        next = true;
        return true;
    }
    return false;
}

} // namespace

Navigator::Navigator(RouteResolver resolver, QWidget* parent)
    : QWidget(parent)
    , _resolver(std::move(resolver)) {
    setObjectName(QStringLiteral("navigator"));
    installAccessibleInterfaces();
    // keys and focus are looked at before any widget of the window sees them
    qApp->installEventFilter(this);
}

Navigator::~Navigator() {
    // Dialogs leave the stack with the navigator: whoever waits for one to close is released.
    // The stack is emptied first so that such a caller sees no entries, and its widgets go now,
    // while their handlers still find a whole navigator.
    const QList<Entry> entries = std::exchange(_entries, {});
    const QList<QPointer<QWidget>> leaving = std::exchange(_inTransition, {});
    for (const Entry& entry : entries) {
        delete entry.barrier.data();
        delete entry.widget.data();
    }
    for (const QPointer<QWidget>& widget : leaving)
        delete widget.data();
    for (const Entry& entry : entries) {
        if (entry.isDialog && entry.onClosed)
            entry.onClosed();
    }
}

void Navigator::pushNamed(const QString& name) {
    pushEntry(name);
    emit stackChanged();
}

void Navigator::pushReplacementNamed(const QString& name) {
    const int previousTop = int(_entries.size()) - 1;
    QPropertyAnimation* transition = pushEntry(name);
    if (previousTop >= 0)
        removeEntry(previousTop, transition);
    emit stackChanged();
}

void Navigator::pop() {
    if (_entries.isEmpty())
        return;
    removeEntry(int(_entries.size()) - 1);
    emit stackChanged();
}

void Navigator::showDialog(QWidget* dialog, bool barrierDismissible,
                           std::function<void()> onClosed) {
    if (!dialog)
        return;
    auto* barrier = new DialogBarrier(this);
    barrier->setObjectName(QStringLiteral("dialogBarrier"));
    if (barrierDismissible) {
        QPointer<QWidget> guarded = dialog;
        barrier->onTap = [this, guarded] {
            if (guarded)
                closeDialog(guarded);
        };
    }
    saveFocusOfTop();
    // told apart from the pages before assistive technology first asks about it
    markAsDialog(dialog);
    dialog->setParent(this);
    Entry entry;
    entry.name = QStringLiteral("dialog");
    entry.widget = dialog;
    entry.id = dialog;
    entry.barrier = barrier;
    entry.isDialog = true;
    entry.dismissible = barrierDismissible;
    entry.onClosed = std::move(onClosed);
    _entries.append(std::move(entry));
    connect(dialog, &QObject::destroyed, &_handlers,
            [this](QObject* gone) { forgetDestroyed(gone); });

    barrier->setGeometry(rect());
    dialog->setGeometry(dialogGeometry(dialog));
    updateVisibility();
    focusTopEntry();
    emit stackChanged();
}

void Navigator::closeDialog(QWidget* dialog) {
    const int index = indexOf(dialog);
    if (index < 0 || !_entries.at(index).isDialog)
        return;
    removeEntry(index);
    emit stackChanged();
}

QStringList Navigator::stackNames() const {
    QStringList names;
    for (const Entry& entry : _entries)
        names.append(entry.name);
    return names;
}

QWidget* Navigator::topPage() const {
    for (auto it = _entries.crbegin(); it != _entries.crend(); ++it) {
        if (!it->isDialog)
            return it->widget;
    }
    return nullptr;
}

QWidget* Navigator::topDialog() const {
    for (auto it = _entries.crbegin(); it != _entries.crend(); ++it) {
        if (it->isDialog)
            return it->widget;
    }
    return nullptr;
}

QList<QWidget*> Navigator::pages() const {
    QList<QWidget*> result;
    for (const Entry& entry : _entries) {
        if (!entry.isDialog && entry.widget)
            result.append(entry.widget);
    }
    return result;
}

QList<QWidget*> Navigator::dialogs() const {
    QList<QWidget*> result;
    for (const Entry& entry : _entries) {
        if (entry.isDialog && entry.widget)
            result.append(entry.widget);
    }
    return result;
}

bool Navigator::event(QEvent* event) {
    // a dialog whose size hint changed asks its parent, the navigator, to lay it out again
    if (event->type() == QEvent::LayoutRequest)
        layoutEntries();
    return QWidget::event(event);
}

void Navigator::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutEntries();
}

QPropertyAnimation* Navigator::pushEntry(const QString& name) {
    ResolvedRoute route = _resolver ? _resolver(name) : ResolvedRoute{};
    if (!route.page)
        return nullptr;
    QWidget* page = route.page;
    QWidget* covered = topPage();

    saveFocusOfTop();
    page->setParent(this);
    Entry entry;
    entry.name = name;
    entry.widget = page;
    entry.id = page;
    entry.animated = route.animated;
    _entries.append(std::move(entry));
    connect(page, &QObject::destroyed, &_handlers,
            [this](QObject* gone) { forgetDestroyed(gone); });

    QPropertyAnimation* transition = nullptr;
    if (route.animated && isVisible() && width() > 0) {
        page->setGeometry(rect().translated(width(), 0));
        transition = new QPropertyAnimation(page, "pos", page);
        transition->setDuration(transitionMs);
        transition->setEasingCurve(QEasingCurve::OutCubic);
        transition->setStartValue(QPoint(width(), 0));
        transition->setEndValue(QPoint(0, 0));
        if (covered) {
            // the covered page stays in view under the incoming one until it has arrived
            _inTransition.append(covered);
            QPointer<QWidget> guarded = covered;
            connect(transition, &QObject::destroyed, &_handlers, [this, guarded] {
                _inTransition.removeAll(guarded);
                _inTransition.removeAll(nullptr);
                updateVisibility();
            });
        }
    } else {
        page->setGeometry(rect());
    }
    updateVisibility();
    focusTopEntry();
    if (transition)
        transition->start(QAbstractAnimation::DeleteWhenStopped);
    return transition;
}

void Navigator::removeEntry(int index, QPropertyAnimation* coveredBy) {
    const bool wasTopPage = !_entries.at(index).isDialog && _entries.at(index).widget == topPage();
    Entry entry = _entries.takeAt(index);
    QWidget* widget = entry.widget;
    // the entry that is now on top takes the focus before the leaving one is hidden, which would
    // otherwise pass it on by itself
    updateVisibility();
    focusTopEntry();

    if (entry.barrier) {
        entry.barrier->hide();
        entry.barrier->deleteLater();
    }
    if (widget) {
        QPropertyAnimation* leaving = nullptr;
        if (coveredBy && widget->isVisible()) {
            leaving = coveredBy;
        } else if (!entry.isDialog && entry.animated && wasTopPage && widget->isVisible() &&
                   width() > 0) {
            // leaving while still arriving: the arrival stops where it is
            for (auto* arriving :
                 widget->findChildren<QPropertyAnimation*>(Qt::FindDirectChildrenOnly))
                arriving->stop();
            leaving = new QPropertyAnimation(widget, "pos", widget);
            leaving->setDuration(transitionMs);
            leaving->setEasingCurve(QEasingCurve::InCubic);
            leaving->setStartValue(widget->pos());
            leaving->setEndValue(QPoint(width(), 0));
            leaving->start(QAbstractAnimation::DeleteWhenStopped);
        }
        if (leaving) {
            // it is off the stack already; it only stays in view until the transition is over
            widget->setAttribute(Qt::WA_TransparentForMouseEvents);
            _inTransition.append(widget);
            QPointer<QWidget> guarded = widget;
            connect(leaving, &QObject::destroyed, &_handlers, [this, guarded] {
                _inTransition.removeAll(guarded);
                _inTransition.removeAll(nullptr);
                if (guarded) {
                    guarded->hide();
                    guarded->deleteLater();
                }
                updateVisibility();
            });
        } else {
            widget->hide();
            widget->deleteLater();
        }
    }
    updateVisibility();
    focusTopEntry();
    if (entry.onClosed)
        entry.onClosed();
}

void Navigator::forgetDestroyed(const QObject* id) {
    const int index = indexOf(id);
    if (index < 0)
        return;
    Entry entry = _entries.takeAt(index);
    if (entry.barrier)
        entry.barrier->deleteLater();
    updateVisibility();
    focusTopEntry();
    emit stackChanged();
    if (entry.isDialog && entry.onClosed)
        entry.onClosed();
}

int Navigator::indexOf(const QObject* id) const {
    if (!id)
        return -1;
    for (int i = 0; i < int(_entries.size()); ++i) {
        if (_entries.at(i).id == id)
            return i;
    }
    return -1;
}

QRect Navigator::dialogGeometry(QWidget* dialog) const {
    const QSize room(std::max(0, width() - 2 * dialogInset),
                     std::max(0, height() - 2 * dialogInset));
    const QSize hint = dialog->sizeHint().expandedTo(QSize(0, 0));
    const int w = std::min({hint.width(), room.width(), dialog->maximumWidth()});
    int h = dialog->hasHeightForWidth() ? dialog->heightForWidth(w) : -1;
    if (h < 0)
        h = hint.height();
    h = std::min({h, room.height(), dialog->maximumHeight()});
    return QRect((width() - w) / 2, (height() - h) / 2, w, h);
}

void Navigator::layoutEntries() {
    for (const Entry& entry : _entries) {
        if (entry.barrier)
            entry.barrier->setGeometry(rect());
        if (!entry.widget)
            continue;
        if (entry.isDialog)
            entry.widget->setGeometry(dialogGeometry(entry.widget));
        else
            entry.widget->resize(size());
    }
    for (const QPointer<QWidget>& widget : std::as_const(_inTransition)) {
        if (widget)
            widget->resize(size());
    }
}

void Navigator::updateVisibility() {
    // The top page and the dialogs above it are in view; opaque pages hide everything below.
    int lastPage = -1;
    for (int i = 0; i < int(_entries.size()); ++i) {
        if (!_entries.at(i).isDialog)
            lastPage = i;
    }
    for (int i = 0; i < int(_entries.size()); ++i) {
        const Entry& entry = _entries.at(i);
        const bool inView = i >= lastPage || _inTransition.contains(entry.widget);
        if (entry.barrier)
            entry.barrier->setVisible(inView);
        if (entry.widget)
            entry.widget->setVisible(inView);
    }
    // stacking order: entries bottom first, a page leaving the stack above the page it reveals,
    // dialogs above everything
    for (int i = 0; i <= lastPage; ++i) {
        if (_entries.at(i).widget)
            _entries.at(i).widget->raise();
    }
    for (const QPointer<QWidget>& widget : std::as_const(_inTransition)) {
        if (widget && indexOf(widget) < 0)
            widget->raise();
    }
    for (int i = lastPage + 1; i < int(_entries.size()); ++i) {
        const Entry& entry = _entries.at(i);
        if (entry.barrier)
            entry.barrier->raise();
        if (entry.widget)
            entry.widget->raise();
    }
}

QList<QWidget*> Navigator::focusOrder(QWidget* scope) {
    QList<QWidget*> order;
    if (scope)
        appendInReadingOrder(scope, order);
    return order;
}

QWidget* Navigator::topEntryWidget() const {
    return _entries.isEmpty() ? nullptr : _entries.last().widget.data();
}

void Navigator::saveFocusOfTop() {
    if (_entries.isEmpty())
        return;
    Entry& top = _entries.last();
    QWidget* focus = window()->focusWidget();
    if (within(focus, top.widget) && focus != top.widget) {
        top.savedFocus = focus;
        top.savedFocusPath = pathOf(focus, top.widget);
    }
}

void Navigator::focusTopEntry() {
    QWidget* scope = topEntryWidget();
    if (!scope)
        return;
    QWidget* focus = window()->focusWidget();
    if (within(focus, scope) && focus->isVisible())
        return;
    const Entry& top = _entries.last();
    QWidget* target = top.savedFocus;
    // a page may have rebuilt the part that had the focus meanwhile (a table row following its
    // device): its successor at the same place takes it
    if (!within(target, scope) || !target->isVisible())
        target = widgetAt(scope, top.savedFocusPath);
    if (!target || !target->isEnabled())
        target = scope;
    target->setFocus(Qt::OtherFocusReason);
}

void Navigator::placeFirstFocus() {
    if (!_placingFirstFocus)
        return;
    if (QWidget* scope = topEntryWidget())
        scope->setFocus(Qt::ActiveWindowFocusReason);
}

bool Navigator::moveFocus(bool next) {
    QWidget* scope = topEntryWidget();
    if (!scope)
        return false;
    const QList<QWidget*> order = focusOrder(scope);
    if (order.isEmpty()) {
        scope->setFocus(Qt::OtherFocusReason);
        return true;
    }
    const qsizetype count = order.size();
    const qsizetype current = order.indexOf(window()->focusWidget());
    QWidget* target = nullptr;
    if (current < 0)
        target = next ? order.first() : order.last();
    else
        target = order.at((current + (next ? 1 : count - 1)) % count);
    target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // the focus came from the keyboard: the style shows where it is
    window()->setAttribute(Qt::WA_KeyboardFocusChange);
    target->update();
    bringIntoView(target);
    return true;
}

bool Navigator::focusNextPrevChild(bool next) {
    return moveFocus(next);
}

void Navigator::keyPressEvent(QKeyEvent* event) {
    // Escape reaches here from a dialog that did not take it itself: one that a click outside
    // closes closes the same way. Others (the progress dialog) stay.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier &&
        !_entries.isEmpty() && _entries.last().isDialog) {
        if (_entries.last().dismissible)
            closeDialog(_entries.last().widget);
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool Navigator::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::WindowActivate && watched == window() && !std::exchange(_activated, true)) {
        // The window's first activation puts the keyboard where the top entry starts ("Start"),
        // whatever order the events come in. Under a window manager the toolkit, once it has
        // told the widgets, may still hand the focus to the first widget of its own chain (the
        // title bar's cross); so the focus is placed now and once more after the activation has
        // run its course, unless the user has pressed a key or clicked meanwhile.
        _placingFirstFocus = true;
        placeFirstFocus();
        QMetaObject::invokeMethod(
            this, [this] { placeFirstFocus(); }, Qt::QueuedConnection);
        return false;
    }
    if (type == QEvent::KeyPress || type == QEvent::MouseButtonPress)
        _placingFirstFocus = false;
    if (!isKeyEvent(event) && type != QEvent::FocusIn && type != QEvent::Shortcut)
        return false;
    QWidget* receiver = qobject_cast<QWidget*>(watched);
    if (type == QEvent::Shortcut) {
        // a shortcut belongs to the widget it was made for
        if (auto* shortcut = qobject_cast<QShortcut*>(watched))
            receiver = qobject_cast<QWidget*>(shortcut->parent());
    }
    if (!receiver || receiver->window() != window() || _entries.isEmpty())
        return false;
    QWidget* scope = topEntryWidget();
    const bool dialogOnTop = _entries.last().isDialog;
    const bool inside = within(receiver, scope);

    if (type == QEvent::FocusIn) {
        // Nothing below a dialog may hold the focus; it goes back into the dialog, once the
        // change under way has finished.
        if (dialogOnTop && !inside && scope) {
            QPointer<QWidget> dialog = scope;
            QMetaObject::invokeMethod(
                this,
                [this, dialog] {
                    if (dialog && dialog == topEntryWidget())
                        focusTopEntry();
                },
                Qt::QueuedConnection);
        }
        return false;
    }
    if (type == QEvent::Shortcut)
        return dialogOnTop && !inside;

    auto* key = static_cast<QKeyEvent*>(event);
    bool next = true;
    if (type == QEvent::KeyPress && isTabKey(key, next))
        return moveFocus(next);
    // The navigator and the window around it see what the top entry let through (Escape from a
    // dialog), or keys while nothing has the focus: theirs to handle.
    const bool belowAll = receiver == this || receiver->isAncestorOf(this);
    if (!inside && !belowAll)
        return dialogOnTop; // keys meant for a page below a dialog go nowhere
    // Enter presses the focused button, as Space does (the application's own button answers
    // both itself)
    if (type == QEvent::KeyPress && !key->isAutoRepeat() &&
        (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        key->modifiers() == Qt::NoModifier) {
        if (auto* button = qobject_cast<QAbstractButton*>(receiver);
            button && button->isEnabled()) {
            button->click();
            return true;
        }
    }
    return false;
}
