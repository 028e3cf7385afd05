// The confirmation dialog of the window frame (and of the progress page's close test).

#include "common/global.h"
#include "navigator.h"
#include "widgets/accessibility.h"
#include "widgets/custom_dialog.h"
#include "widgets/update_progress_dialog.h"
#include "widgets/windows_button.h"

#include <QLabel>
#include <QLayout>
#include <QPromise>
#include <QVBoxLayout>

#include <qcoro/qcorofuture.h>

#include <memory>

namespace {

constexpr int messagePixelSize = 14;

/// Lays its items out in rows aligned to the right edge, moving the later ones onto a new row
/// when a row is full.
class RightFlowLayout : public QLayout {
public:
    explicit RightFlowLayout(QWidget* parent)
        : QLayout(parent) {}
    ~RightFlowLayout() override {
        while (QLayoutItem* item = takeAt(0))
            delete item;
    }

    void addItem(QLayoutItem* item) override { _items.append(item); }
    int count() const override { return int(_items.size()); }
    QLayoutItem* itemAt(int index) const override { return _items.value(index); }
    QLayoutItem* takeAt(int index) override {
        return index >= 0 && index < int(_items.size()) ? _items.takeAt(index) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }
    QSize sizeHint() const override {
        // everything on one row
        int width = 0;
        int height = 0;
        for (const QLayoutItem* item : _items) {
            const QSize hint = item->sizeHint();
            width += hint.width() + (width > 0 ? spacing() : 0);
            height = std::max(height, hint.height());
        }
        const QMargins m = contentsMargins();
        return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
    }
    QSize minimumSize() const override {
        QSize size;
        for (const QLayoutItem* item : _items)
            size = size.expandedTo(item->minimumSize());
        const QMargins m = contentsMargins();
        return size + QSize(m.left() + m.right(), m.top() + m.bottom());
    }

private:
    /// Places the items in `rect` when `apply`; returns the height the rows need.
    int arrange(const QRect& rect, bool apply) const {
        const QRect area = rect.marginsRemoved(contentsMargins());
        QList<QList<QLayoutItem*>> rows;
        int rowWidth = 0;
        for (QLayoutItem* item : _items) {
            const int w = item->sizeHint().width();
            if (rows.isEmpty() || (rowWidth > 0 && rowWidth + spacing() + w > area.width())) {
                rows.append(QList<QLayoutItem*>());
                rowWidth = 0;
            }
            rowWidth += (rowWidth > 0 ? spacing() : 0) + w;
            rows.last().append(item);
        }
        int y = area.top();
        for (const QList<QLayoutItem*>& row : rows) {
            int width = 0;
            int height = 0;
            for (const QLayoutItem* item : row) {
                width += item->sizeHint().width() + (width > 0 ? spacing() : 0);
                height = std::max(height, item->sizeHint().height());
            }
            int x = area.right() + 1 - width;
            for (QLayoutItem* item : row) {
                const QSize hint = item->sizeHint();
                if (apply)
                    item->setGeometry(QRect(QPoint(x, y + (height - hint.height()) / 2), hint));
                x += hint.width() + spacing();
            }
            y += height + spacing();
        }
        if (!rows.isEmpty())
            y -= spacing();
        const QMargins m = contentsMargins();
        return y - area.top() + m.top() + m.bottom();
    }

    QList<QLayoutItem*> _items;
};

/// A word-wrapped message that asks for the width of its text on one line, so that the dialog
/// grows up to its widest before the text wraps (a wrapping QLabel prefers a narrow block).
class MessageLabel : public QLabel {
public:
    using QLabel::QLabel;
    QSize sizeHint() const override {
        const QMargins m = contentsMargins();
        const int lineWidth =
            fontMetrics()
                .boundingRect(QRect(0, 0, QWIDGETSIZE_MAX, QWIDGETSIZE_MAX), 0, text())
                .width() +
            m.left() + m.right() + 2 * margin();
        return QSize(lineWidth, heightForWidth(lineWidth));
    }
};

} // namespace

QCoro::Task<> showWindowsConfirmDialog(const QString& message, std::function<void()> onConfirm) {
    QPointer<Navigator> navigator = globalNavigatorKey().currentState();
    if (!navigator)
        co_return;

    // `message` is only read here, before the first suspension: callers may pass a temporary
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("confirmContent"));
    auto* label = new MessageLabel(message, content);
    label->setObjectName(QStringLiteral("confirmMessage"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    QFont messageFont = label->font();
    messageFont.setPixelSize(messagePixelSize);
    label->setFont(messageFont);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->addWidget(label);

    // the buttons need the dialog they close, which needs them first
    auto dialogRef = std::make_shared<QPointer<QWidget>>();
    auto closeDialog = [navigator, dialogRef] {
        if (navigator && *dialogRef)
            navigator->closeDialog(*dialogRef);
    };

    auto* actions = new QWidget;
    actions->setObjectName(QStringLiteral("confirmActions"));
    auto* flow = new RightFlowLayout(actions);
    flow->setContentsMargins(8, 8, 8, 8);
    flow->setSpacing(8);
    // With nothing to confirm the dialog only tells something ("Cannot close while updating."):
    // one button acknowledges it.
    const bool question = bool(onConfirm);
    WindowsButton* cancel = nullptr;
    if (question) {
        cancel = new WindowsButton(QStringLiteral("Cancel"), closeDialog, actions);
        cancel->setObjectName(QStringLiteral("cancelButton"));
    }
    auto* ok = new WindowsButton(
        QStringLiteral("OK"),
        [closeDialog, onConfirm = std::move(onConfirm)] {
            closeDialog();
            if (onConfirm)
                onConfirm();
        },
        actions);
    ok->setObjectName(QStringLiteral("okButton"));
    if (cancel)
        flow->addWidget(cancel);
    flow->addWidget(ok);

    auto* dialog = new CustomDialog(content, actions, closeDialog);
    dialog->setObjectName(QStringLiteral("confirmDialog"));
    if (!question)
        markAsAlert(dialog);
    *dialogRef = dialog;

    auto closed = std::make_shared<QPromise<void>>();
    QFuture<void> whenClosed = closed->future();
    closed->start();
    navigator->showDialog(dialog, false, [closed] { closed->finish(); });
    co_await whenClosed;
}
