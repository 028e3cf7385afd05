#pragma once

#include <QWidget>

#include <functional>

/// The frame of the application's modal dialog: bold-caption title bar, content (at most 400
/// high, scrolling beyond), actions; at most 500 wide. Opened through Navigator::showDialog.
class CustomDialog : public QWidget {
    Q_OBJECT
public:
    CustomDialog(QWidget* content, QWidget* actions, std::function<void()> closeAction,
                 QWidget* parent = nullptr);

    QWidget* closeButton() const { return _closeButton; }
    QWidget* titleBar() const { return _titleBar; }

private:
    QWidget* _titleBar = nullptr;
    QWidget* _closeButton = nullptr;
};
