#include "widgets/custom_dialog.h"

#include "widgets/custom_window.h"
#include "widgets/windows_button.h"
#include "window_manager.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

namespace {

const QColor frameColor(0xFFEFEFEDu);

int preferredHeight(const QWidget* widget, int width) {
    if (!widget || widget->isHidden())
        return 0;
    int height = widget->hasHeightForWidth() ? widget->heightForWidth(width) : -1;
    if (height < 0)
        height = widget->sizeHint().height();
    return std::max({height, widget->minimumSizeHint().height(), widget->minimumHeight(), 0});
}

} // namespace

CustomDialog::CustomDialog(QWidget* content, QWidget* actions, std::function<void()> closeAction,
                           QWidget* parent)
    : QWidget(parent)
    , _content(content)
    , _actions(actions) {
    setObjectName(QStringLiteral("customDialog"));
    // the dialog paints only its border; the frame inside it paints the rest, with square
    // corners, and nothing outside the dialog is covered
    setAttribute(Qt::WA_NoMousePropagation);

    _frame = new QWidget(this);
    _frame->setObjectName(QStringLiteral("dialogFrame"));
    QPalette palette = _frame->palette();
    palette.setColor(QPalette::Window, frameColor);
    _frame->setPalette(palette);
    _frame->setAutoFillBackground(true);

    _titleBar = CustomWindow::makeTitleBar(true, closeAction, &_closeButton);
    _titleBar->setParent(_frame);
    // The drag waits for the interception query; the program never intercepts closing, so in
    // practice every drag starts.
    WindowManager::installDragHandle(_titleBar,
                                     [] { return !WindowManager::instance()->isPreventClose(); });

    _contentArea = new QScrollArea(_frame);
    _contentArea->setObjectName(QStringLiteral("dialogContentArea"));
    _contentArea->setFrameShape(QFrame::NoFrame);
    _contentArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _contentArea->setWidgetResizable(true);
    _contentArea->setFocusPolicy(Qt::NoFocus); // the keyboard goes to the buttons
    _contentArea->setAutoFillBackground(false);
    _contentArea->viewport()->setAutoFillBackground(false);
    _contentArea->viewport()->installEventFilter(this);
    if (_content) {
        _contentArea->setWidget(_content);
        _content->installEventFilter(this);
    }
    if (_actions) {
        _actions->setParent(_frame);
        _actions->installEventFilter(this);
        // the last action ("OK") is where the keyboard starts
        const QList<WindowsButton*> buttons = _actions->findChildren<WindowsButton*>();
        if (!buttons.isEmpty())
            setFocusProxy(buttons.last());
    }
    _closeAction = std::move(closeAction);
}

void CustomDialog::keyPressEvent(QKeyEvent* event) {
    // Escape does what the cross does
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        if (_closeAction) {
            const std::function<void()> close = _closeAction;
            close();
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

QSize CustomDialog::sizeHint() const {
    int width = _titleBar->sizeHint().width();
    if (_content)
        width = std::max(width, _content->sizeHint().width());
    if (_actions)
        width = std::max(width, _actions->sizeHint().width());
    width = std::clamp(width + 2 * borderWidth, minWidth, maxWidth);
    return QSize(width, heightForWidth(width));
}

QSize CustomDialog::minimumSizeHint() const {
    return QSize(0, CustomWindow::titleBarHeight);
}

int CustomDialog::heightForWidth(int width) const {
    const int inner = width - 2 * borderWidth;
    return CustomWindow::titleBarHeight + std::min(contentHeight(inner), maxContentHeight) +
           actionsHeight(inner) + 2 * borderWidth;
}

int CustomDialog::contentHeight(int width) const {
    return preferredHeight(_content, width);
}

int CustomDialog::actionsHeight(int width) const {
    return preferredHeight(_actions, width);
}

void CustomDialog::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutParts();
}

bool CustomDialog::eventFilter(QObject* /*watched*/, QEvent* event) {
    // a part whose size changed: new size hint for the navigator, new places for the parts
    if (event->type() == QEvent::LayoutRequest) {
        updateGeometry();
        layoutParts();
    }
    return false;
}

void CustomDialog::paintEvent(QPaintEvent* /*event*/) {
    // only the border: the frame inside it paints the rest
    QPainter painter(this);
    painter.setPen(Qt::NoPen);
    painter.setBrush(borderColor());
    painter.drawRect(rect());
}

void CustomDialog::layoutParts() {
    const QRect inside =
        rect().marginsRemoved(QMargins(borderWidth, borderWidth, borderWidth, borderWidth));
    const int w = inside.width();
    const int h = inside.height();
    _frame->setGeometry(inside);
    _titleBar->setGeometry(0, 0, w, CustomWindow::titleBarHeight);
    const int below = std::max(0, h - CustomWindow::titleBarHeight);
    const int actions = std::min(actionsHeight(w), below);
    if (_actions)
        _actions->setGeometry(0, h - actions, w, actions);
    const int areaHeight = below - actions;
    // Decided here, for the full width: the scroll area's own choice keeps a bar it no longer
    // needs once narrower content has grown taller under it.
    _contentArea->setVerticalScrollBarPolicy(
        contentHeight(w) > areaHeight ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    _contentArea->setGeometry(0, CustomWindow::titleBarHeight, w, areaHeight);
}
