#pragma once

#include "store/devices_notifiter.h"

#include <QLabel>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <functional>

class QScrollArea;
class QVBoxLayout;

/// A view bound to one device holder: shows what `builder` makes of the holder's record and
/// brings it up to date, at the next turn of the event loop, each time the holder announces a
/// change: in place through `updater` when one is given (a write's progress steps come many
/// times a second and mostly change nothing a cell shows), else by building it again. Only this
/// view changes; the rest of the table stays as it is.
class DeviceModelView : public QWidget {
    Q_OBJECT
public:
    using CellBuilder = std::function<QWidget*(const DeviceModel& model)>;
    /// Shows `model` in `content`, which `builder` made.
    using CellUpdater = std::function<void(QWidget* content, const DeviceModel& model)>;

    DeviceModelView(DeviceHolder holder, CellBuilder builder, CellUpdater updater = {},
                    QWidget* parent = nullptr);

    QWidget* content() const { return _content; }
    const DeviceHolder& holder() const { return _holder; }

private:
    void _scheduleRefresh();
    void _refresh();
    void _rebuild();

    DeviceHolder _holder;
    CellBuilder _builder;
    CellUpdater _updater;
    QPointer<QWidget> _content;
    bool _refreshQueued = false;
};

/// A column title of the device table; a type of its own so that assistive technology is told
/// it is a column header rather than a label.
class TableHeaderCell : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
};

/// "update" or "Enter BL" in a row of the device table; a type of its own so that assistive
/// technology hears of it as a button of its row that may be unavailable.
class RowActionButton : public QPushButton {
    Q_OBJECT
public:
    using QPushButton::QPushButton;
};

/// The action cell of one row: "update" and "Enter BL". Its two conditions are computed at each
/// build (a change of the holder or of the configuration store) and a press acts on the
/// conditions of the last build; a blue label marks a press that acts, grey one that does not.
class ActionCell : public QWidget {
    Q_OBJECT
public:
    static QColor activeColor() { return QColor(0xFF2196F3); }
    static QColor inactiveColor() { return QColor(0xFF9E9E9E); }

    explicit ActionCell(DeviceHolder holder, QWidget* parent = nullptr);
    /// Computes the conditions afresh and colours the labels; changes nothing else.
    void refresh() { _build(); }

    QPushButton* updateButton() const { return _update; }
    QPushButton* enterBlButton() const { return _enterBl; }
    /// The conditions of the last build.
    bool inBootloader() const { return _inBootloader; }
    bool canUpdate() const { return _canUpdate; }

private:
    void _build();

    DeviceHolder _holder;
    QPushButton* _update = nullptr;
    QPushButton* _enterBl = nullptr;
    bool _inBootloader = false;
    bool _canUpdate = false;
    bool _buildQueued = false;
};

/// The device table: a fixed header of seven columns over one scrolling row per holder of the
/// device registry, in the registry's order, white and light grey in turn. The whole table is
/// built again when the registry announces a change; each cell follows its own holder, and so
/// does the keyboard's focus (to the table itself when its device left).
class HidDeviceGrid : public QWidget {
    Q_OBJECT
public:
    struct Column {
        QString title;
        int flex;
    };
    static const QList<Column>& columns();
    static QColor evenRowColor() { return Qt::white; }
    static QColor oddRowColor() { return QColor(0xFFE0E0E0); }

    explicit HidDeviceGrid(QWidget* parent = nullptr);

    QWidget* header() const { return _header; }
    /// The body rows of the last build, top first.
    QList<QWidget*> rows() const;
    QScrollArea* scrollArea() const { return _scroll; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* _buildTableContent(DevicesNotifier* registry);
    QWidget* _buildRow(const DeviceHolder& holder, int index, QWidget* parent);
    void _scheduleRebuild();
    void _rebuild();

    QWidget* _header = nullptr;
    QScrollArea* _scroll = nullptr;
    QPointer<QWidget> _body;
    bool _rebuildQueued = false;
};
