#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

/// The application's own window frame: a 28-high slate title bar with "Updater Program" and a
/// close cross, the body below it, and an optional footer at the bottom.
class CustomWindow : public QWidget {
    Q_OBJECT
public:
    /// `footer` may be null. Without `closeAction` the close cross asks "Are you sure you want to
    /// close the program?" and closes the window on "OK".
    CustomWindow(QWidget* body, QWidget* footer = nullptr, std::function<void()> closeAction = {},
                 QWidget* parent = nullptr);

    /// Replaces the body (the old one is deleted); used by pages that rebuild their content.
    void setBody(QWidget* body);
    /// Replaces the footer (the old one is deleted); null removes it. The footer's last button
    /// becomes the page's focus proxy, and takes the focus when the old footer held it.
    void setFooter(QWidget* footer);
    QWidget* body() const { return _body; }
    QWidget* footer() const { return _footer; }
    /// The close cross, for tests.
    QWidget* closeButton() const { return _closeButton; }
    QWidget* titleBar() const { return _titleBar; }

    /// The slate title bar shared with the dialog frame: caption "Updater Program" (bold when
    /// `boldCaption`) and the close cross at the right, which runs `onClose`. `closeButton`
    /// receives the cross.
    /// `closeName` is what assistive technology calls the cross.
    static QWidget* makeTitleBar(bool boldCaption, std::function<void()> onClose,
                                 QWidget** closeButton,
                                 const QString& closeName = QStringLiteral("Close"));
    static constexpr int titleBarHeight = 28;

private:
    QWidget* _titleBar = nullptr;
    QWidget* _closeButton = nullptr;
    QPointer<QWidget> _body;
    QPointer<QWidget> _footer;
};
