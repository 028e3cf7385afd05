#pragma once

#include <QColor>
#include <QPointer>
#include <QWidget>

#include <functional>

class QScrollArea;

/// The frame of the application's modal dialog: bold-caption title bar, content (at most 400
/// high, scrolling beyond), actions; at most 500 wide. Opened through Navigator::showDialog.
class CustomDialog : public QWidget {
    Q_OBJECT
public:
    CustomDialog(QWidget* content, QWidget* actions, std::function<void()> closeAction,
                 QWidget* parent = nullptr);

    QWidget* closeButton() const { return _closeButton; }
    QWidget* titleBar() const { return _titleBar; }
    /// The scrolling area around the content.
    QScrollArea* contentArea() const { return _contentArea; }

    static constexpr int maxWidth = 500;
    static constexpr int maxContentHeight = 400;
    /// The usual smallest width of a dialog, when the window leaves room for it.
    static constexpr int minWidth = 280;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

    /// The dark line around the dialog, so that the page behind does not seem to end at it.
    static constexpr int borderWidth = 1;
    static QColor borderColor() { return QColor(0xFF3F4A57u); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    /// Escape runs the close action, as the cross does.
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int contentHeight(int width) const;
    int actionsHeight(int width) const;
    void layoutParts();

    QWidget* _frame = nullptr;
    QWidget* _titleBar = nullptr;
    QWidget* _closeButton = nullptr;
    QScrollArea* _contentArea = nullptr;
    QPointer<QWidget> _content;
    QPointer<QWidget> _actions;
    std::function<void()> _closeAction;
};
