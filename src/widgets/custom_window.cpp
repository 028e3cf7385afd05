/*
 * Builds the application's own window frame as one vertical column: the slate title bar at index
 * 0, then the body, then an optional footer. The constructor adds the title bar before calling
 * setBody and setFooter, so the body always lands at index 1 and the footer after it. setBody and
 * setFooter delete what they replace. setFooter also moves the keyboard's focus to the new
 * footer's last WindowsButton when the old footer held it.
 */
#include "widgets/custom_window.h"

#include "widgets/update_progress_dialog.h"
#include "widgets/windows_button.h"
#include "window_manager.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QColor titleBarColor(0xFF68778Au);
const QColor frameColor(0xFFEFEFEDu);
// The cross is drawn 16 px square inside a button that is titleBarHeight square, so it sits
// centred with room for the hover wash.
constexpr int closeSymbolSize = 16;
constexpr int captionPixelSize = 14;

// The Window colour only paints when autoFillBackground is on; without it the palette change would
// not show.
void fillWith(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

} // namespace

QWidget* CustomWindow::makeTitleBar(bool boldCaption, std::function<void()> onClose,
                                    QWidget** closeButton, const QString& closeName) {
    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("titleBar"));
    bar->setFixedHeight(titleBarHeight);
    bar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    fillWith(bar, titleBarColor);

    auto* caption = new QLabel(QStringLiteral("Updater Program"), bar);
    caption->setObjectName(QStringLiteral("titleCaption"));
    caption->setTextFormat(Qt::PlainText);
    QFont captionFont = caption->font();
    captionFont.setPixelSize(captionPixelSize);
    captionFont.setWeight(boldCaption ? QFont::Bold : QFont::Normal);
    caption->setFont(captionFont);
    QPalette captionPalette = caption->palette();
    captionPalette.setColor(QPalette::WindowText, Qt::white);
    caption->setPalette(captionPalette);
    // Ignored lets the caption shrink below its text's width, so on a narrow bar the cross keeps
    // its full size at the right.
    caption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto* close = new QToolButton(bar);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setIcon(QIcon(QStringLiteral(":/assets/icons/close.svg")));
    close->setIconSize(QSize(closeSymbolSize, closeSymbolSize));
    close->setAutoRaise(true);
    // reached with Tab, but a click does not move the focus away from where the user works
    close->setFocusPolicy(Qt::TabFocus);
    close->setAccessibleName(closeName);
    close->setFixedSize(titleBarHeight, titleBarHeight);
    // A light wash under the pointer and a white ring for the keyboard: the style's own hover
    // panel is nearly white and would hide the white cross.
    close->setStyleSheet(
        QStringLiteral("QToolButton { border: none; background: transparent; }"
                       "QToolButton:hover { background: rgba(255, 255, 255, 40); }"
                       "QToolButton:pressed { background: rgba(255, 255, 255, 80); }"
                       "QToolButton:focus { border: 2px solid white; }"));
    // The action is moved into the lambda, and bar is the connection's context, so the connection
    // ends when the bar is deleted. An empty function makes a click do nothing.
    QObject::connect(close, &QToolButton::clicked, bar, [onClose = std::move(onClose)] {
        if (onClose)
            onClose();
    });

    auto* row = new QHBoxLayout(bar);
    // An 8 px margin on the left only: the cross sits flush against the bar's right edge.
    row->setContentsMargins(8, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(caption, 1, Qt::AlignVCenter);
    row->addWidget(close, 0, Qt::AlignVCenter);

    // Callers that do not need the cross pass null.
    if (closeButton)
        *closeButton = close;
    return bar;
}

CustomWindow::CustomWindow(QWidget* body, QWidget* footer, std::function<void()> closeAction,
                           QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("customWindow"));
    fillWith(this, frameColor);

    auto onClose = [closeAction = std::move(closeAction)] {
        if (closeAction) {
            closeAction();
            return;
        }
        showWindowsConfirmDialog(QStringLiteral("Are you sure you want to close the program?"),
                                 [] { WindowManager::instance()->close(); });
    };
    // told apart from a footer's "Close", which ends the program without asking
    _titleBar =
        makeTitleBar(false, std::move(onClose), &_closeButton, QStringLiteral("Close window"));
    WindowManager::installDragHandle(_titleBar);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(_titleBar);
    setBody(body);
    setFooter(footer);
}

void CustomWindow::setBody(QWidget* body) {
    // Passing the current body again returns early; otherwise the delete below would destroy the
    // widget just passed in.
    if (body && body == _body)
        return;
    // The cast holds because the constructor installed a QVBoxLayout.
    auto* column = static_cast<QVBoxLayout*>(layout());
    delete _body;
    // A null body becomes an empty widget, so index 1 always holds a body and the footer stays
    // below it.
    _body = body ? body : new QWidget;
    // Index 1 is right under the title bar. Stretch 1 gives the body all the spare height, which
    // keeps the footer at the bottom.
    column->insertWidget(1, _body, 1);
}

void CustomWindow::setFooter(QWidget* footer) {
    if (footer && footer == _footer)
        return;
    auto* column = static_cast<QVBoxLayout*>(layout());
    // a footer rebuilt under the keyboard's focus hands it to its successor
    const QWidget* focus = window()->focusWidget();
    // Checked before the delete: once the old footer is gone, there is no way to tell that it held
    // the focus.
    const bool hadFocus = focus && (focus == this || (_footer && _footer->isAncestorOf(focus)));
    delete _footer;
    _footer = footer;
    // the footer's last button (the right-most, "Start" or the page's only one) is where the
    // keyboard starts on this page
    WindowsButton* last = nullptr;
    if (_footer) {
        // Appended with stretch 0, so the footer keeps its own height below the body.
        column->addWidget(_footer, 0);
        const QList<WindowsButton*> buttons = _footer->findChildren<WindowsButton*>();
        last = buttons.isEmpty() ? nullptr : buttons.last();
    }
    // A null footer, or one without a WindowsButton, clears the focus proxy.
    setFocusProxy(last);
    if (hadFocus && last)
        last->setFocus(Qt::OtherFocusReason);
}
