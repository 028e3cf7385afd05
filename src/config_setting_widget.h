#pragma once

#include "store/config_notifiter.h"

#include <QWidget>

class QLineEdit;
class QRadioButton;
class QScrollArea;

/// One labelled text field bound to one configuration item. Every change of its edit state (text,
/// cursor or selection) is written to the store at once; a format error is ignored and the typed
/// text stays. When the store announces a change and its text differs from the field's, the
/// field takes the store's text, except a lone "0" being typed, which may become "0x".
class CusTextField : public QWidget {
    Q_OBJECT
public:
    CusTextField(const QString& caption, ConfigType configType, QWidget* parent = nullptr);

    QString caption() const { return _caption; }
    ConfigType configType() const { return _configType; }
    QLineEdit* lineEdit() const { return _edit; }
    /// Whether the caption sits small on the outline (focused or not empty) rather than inside.
    bool isLabelFloating() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct EditState {
        QString text;
        int cursor = 0;
        int selectionStart = -1;
        qsizetype selectionLength = 0;
        bool operator==(const EditState&) const = default;
    };
    EditState _currentState() const;
    void _onEditStateChanged();
    void _onStoreChanged();
    bool _typingHexPrefix() const;
    QRectF _outlineRect() const;

    QString _caption;
    ConfigType _configType;
    QLineEdit* _edit = nullptr;
    EditState _lastState;
    bool _storeCheckQueued = false;
};

/// One labelled yes/no choice bound to one of the two boolean items: "yes" is selected when the
/// store's text is "T". Choosing the other button writes "T" or "F".
class CustomRadio : public QWidget {
    Q_OBJECT
public:
    CustomRadio(const QString& caption, ConfigType configType, QWidget* parent = nullptr);

    QString caption() const { return _caption; }
    QRadioButton* yesButton() const { return _yes; }
    QRadioButton* noButton() const { return _no; }

private:
    void _rebuild();
    void _choose(bool value);

    QString _caption;
    ConfigType _configType;
    QRadioButton* _yes = nullptr;
    QRadioButton* _no = nullptr;
    bool _rebuildQueued = false;
};

/// The configuration page: eight text fields and two yes/no choices in five rows of two.
class ConfigSettingWidget : public QWidget {
    Q_OBJECT
public:
    explicit ConfigSettingWidget(QWidget* parent = nullptr);

    /// The text field of `caption`, or null.
    CusTextField* field(const QString& caption) const;
    CustomRadio* radio(const QString& caption) const;

    /// The window size in which every control shows whole: the page's content at its preferred
    /// size plus what the window puts around it, and never less than the window's size now.
    QSize wholeWindowSize() const;

protected:
    /// On its first show the page asks for wholeWindowSize(), cut down to the display; a
    /// window opened at the update window's small size would otherwise show three rows of it.
    void showEvent(QShowEvent* event) override;

private:
    QScrollArea* _scroll = nullptr;
    bool _sizeRequested = false;
};
