#include "navigator.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QResizeEvent>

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

} // namespace

Navigator::Navigator(RouteResolver resolver, QWidget* parent)
    : QWidget(parent)
    , _resolver(std::move(resolver)) {
    setObjectName(QStringLiteral("navigator"));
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
    dialog->setParent(this);
    Entry entry;
    entry.name = QStringLiteral("dialog");
    entry.widget = dialog;
    entry.id = dialog;
    entry.barrier = barrier;
    entry.isDialog = true;
    entry.onClosed = std::move(onClosed);
    _entries.append(std::move(entry));
    connect(dialog, &QObject::destroyed, &_handlers,
            [this](QObject* gone) { forgetDestroyed(gone); });

    barrier->setGeometry(rect());
    dialog->setGeometry(dialogGeometry(dialog));
    updateVisibility();
    dialog->setFocus();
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
    if (transition)
        transition->start(QAbstractAnimation::DeleteWhenStopped);
    return transition;
}

void Navigator::removeEntry(int index, QPropertyAnimation* coveredBy) {
    const bool wasTopPage = !_entries.at(index).isDialog && _entries.at(index).widget == topPage();
    Entry entry = _entries.takeAt(index);
    QWidget* widget = entry.widget;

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
