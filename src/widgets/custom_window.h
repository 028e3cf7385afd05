#pragma once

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
    /// Replaces the footer (the old one is deleted); null removes it.
    void setFooter(QWidget* footer);
    QWidget* body() const { return _body; }
    QWidget* footer() const { return _footer; }
    /// The close cross, for tests.
    QWidget* closeButton() const { return _closeButton; }
    QWidget* titleBar() const { return _titleBar; }

private:
    QWidget* _titleBar = nullptr;
    QWidget* _closeButton = nullptr;
    QWidget* _body = nullptr;
    QWidget* _footer = nullptr;
};
