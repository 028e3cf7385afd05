#include "widgets/hid_device_grid.h"

#include "common/int_extensions.h"
#include "store/config_notifiter.h"
#include "widgets/accessibility.h"
#include "widgets/card.h"
#include "widgets/text_button.h"
#include "widgets/update_progress_dialog.h"

#include <QAccessible>
#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int rowMinimumHeight = 40;

/// Cells share a row by their column's weight alone, whatever their content asks for, so that
/// header and body cells of one column line up.
void setFlexPolicy(QWidget* cell) {
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    cell->setSizePolicy(policy);
}

/// The focused widget when it lies inside `root`, else null.
QWidget* focusInside(QWidget* root) {
    QWidget* focus = root ? root->window()->focusWidget() : nullptr;
    return focus && root->isAncestorOf(focus) ? focus : nullptr;
}

/// Gives the focus to the widget named `name` inside `root`, if there is one.
void refocus(QWidget* root, const QString& name) {
    if (auto* target = root->findChild<QWidget*>(name); target && target->isVisible()) {
        target->setFocus(Qt::OtherFocusReason);
    }
}

QWidget* textCell(const QString& text) {
    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("cellText"));
    label->setTextFormat(Qt::PlainText); // names and versions come from devices
    label->setText(text);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

/// The device as a screen reader names it after a row's action: its product name and its node
/// ("DORV Bootloader, hidraw3"), so that the buttons of different rows are told apart.
QString spokenDevice(const DeviceModel& model) {
    QString node = model.id;
    if (node.startsWith(QLatin1String("/dev/")))
        node = QFileInfo(node).fileName();
    return model.name.isEmpty() ? node : model.name + QStringLiteral(", ") + node;
}

void setLabelColor(QPushButton* button, const QColor& color) {
    if (button->palette().color(QPalette::ButtonText) == color) {
        return; // unchanged: nothing to repaint
    }
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, color);
    button->setPalette(palette);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// DeviceModelView

DeviceModelView::DeviceModelView(DeviceHolder holder, CellBuilder builder, CellUpdater updater,
                                 QWidget* parent)
    : QWidget(parent)
    , _holder(std::move(holder))
    , _builder(std::move(builder))
    , _updater(std::move(updater)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    connect(_holder.get(), &DevicesModelNotifiter::changed, this,
            &DeviceModelView::_scheduleRefresh);
    _rebuild();
}

void DeviceModelView::_scheduleRefresh() {
    if (_refreshQueued) {
        return;
    }
    _refreshQueued = true;
    QMetaObject::invokeMethod(this, &DeviceModelView::_refresh, Qt::QueuedConnection);
}

void DeviceModelView::_refresh() {
    _refreshQueued = false;
    if (_updater && _content) {
        _updater(_content, _holder->deviceModel);
        return;
    }
    _rebuild();
}

void DeviceModelView::_rebuild() {
    // swapped in one go and shown at once, so that no frame shows the cell empty
    setUpdatesEnabled(false);
    // a button that had the keyboard's focus hands it to its successor
    const QWidget* focused = focusInside(_content);
    const QString focusedName = focused ? focused->objectName() : QString();
    if (_content) {
        _content->hide();
        _content->deleteLater();
    }
    _content = _builder(_holder->deviceModel);
    _content->setParent(this);
    layout()->addWidget(_content);
    _content->show();
    if (!focusedName.isEmpty()) {
        refocus(_content, focusedName);
    }
    setUpdatesEnabled(true);
}

// ---------------------------------------------------------------------------------------------
// ActionCell

ActionCell::ActionCell(DeviceHolder holder, QWidget* parent)
    : QWidget(parent)
    , _holder(std::move(holder)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    _update = new RowActionButton(QStringLiteral("update"), this);
    _update->setObjectName(QStringLiteral("updateButton"));
    _enterBl = new RowActionButton(QStringLiteral("Enter BL"), this);
    _enterBl->setObjectName(QStringLiteral("enterBlButton"));
    for (QPushButton* button : {_update, _enterBl}) {
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setMinimumSize(64, 32);
        styleTextButton(button);
    }
    layout->addStretch();
    layout->addWidget(_update);
    layout->addWidget(_enterBl);
    layout->addStretch();

    // Both buttons always take a press; what it does was decided at the last build.
    connect(_update, &QPushButton::clicked, this, [this] {
        if (_canUpdate) {
            showDeviceInfoDialog(_holder);
        }
    });
    connect(_enterBl, &QPushButton::clicked, this, [this] {
        if (!_inBootloader && _holder->updatedElsewhere().isEmpty()) {
            // not awaited: the holder leaves the registry when the request has finished, and
            // the table follows the registry
            _holder->setBootLoader();
        }
    });
    const auto scheduleBuild = [this] {
        if (!_buildQueued) {
            _buildQueued = true;
            QMetaObject::invokeMethod(this, &ActionCell::_build, Qt::QueuedConnection);
        }
    };
    connect(ConfigNotifier::instance(), &ConfigNotifier::changed, this, scheduleBuild);
    // another program of ours starting or ending an update of this device
    connect(_holder.get(), &DevicesModelNotifiter::changed, this, scheduleBuild);
    _build();
}

void ActionCell::_build() {
    _buildQueued = false;
    const auto* config = ConfigNotifier::instance();
    _inBootloader = _holder->deviceModel.name.toLower().contains(QStringLiteral("bootloader"));
    // a device another program of ours updates is left alone: both actions grey
    const QString busy = _holder->updatedElsewhere();
    const QString why = busy.isEmpty() ? QString() : DeviceClaim::busyText(busy);
    _canUpdate = !config->firmwareData.isEmpty() && _inBootloader && busy.isEmpty();
    const bool canEnterBl = !_inBootloader && busy.isEmpty();
    setTextButtonInert(_update, !_canUpdate);
    setTextButtonInert(_enterBl, !canEnterBl);
    setLabelColor(_update, _canUpdate ? activeColor() : inactiveColor());
    setLabelColor(_enterBl, canEnterBl ? activeColor() : inactiveColor());

    // A grey button still takes a press (it does nothing): assistive technology is told it is
    // unavailable, and why.
    const QString device = spokenDevice(_holder->deviceModel);
    // set only when changed: a write's progress rebuilds the cell many times a second
    for (auto [button, name] : {std::pair{_update, QStringLiteral("Update ") + device},
                                std::pair{_enterBl, QStringLiteral("Enter BL ") + device}}) {
        if (button->accessibleName() != name)
            button->setAccessibleName(name);
    }
    const QString updateReason =
        !why.isEmpty() ? why
        : config->firmwareData.isEmpty()
            ? QStringLiteral("No firmware image is loaded.")
            : QStringLiteral("The device is not in its bootloader: press Enter BL first.");
    setButtonInert(_update, !_canUpdate, updateReason);
    setButtonInert(_enterBl, !canEnterBl,
                   !why.isEmpty() ? why : QStringLiteral("The device is in its bootloader."));
    _update->setToolTip(why);
    _enterBl->setToolTip(why);
}

// ---------------------------------------------------------------------------------------------
// HidDeviceGrid

const QList<HidDeviceGrid::Column>& HidDeviceGrid::columns() {
    static const QList<Column> list{
        {QStringLiteral("name"), 3},   {QStringLiteral("vid"), 1},
        {QStringLiteral("pid"), 1},    {QStringLiteral("usage page"), 1},
        {QStringLiteral("usage"), 1},  {QStringLiteral("version"), 1},
        {QStringLiteral("action"), 2},
    };
    return list;
}

HidDeviceGrid::HidDeviceGrid(QWidget* parent)
    : QWidget(parent) {
    installAccessibleInterfaces();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    auto* card = new Card(Qt::white, this);
    card->setObjectName(QStringLiteral("deviceTableCard"));
    outer->addWidget(card);

    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 4);
    column->setSpacing(0);

    _header = new QWidget(card);
    _header->setObjectName(QStringLiteral("tableHeader"));
    auto* headerRow = new QHBoxLayout(_header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(0);
    for (const Column& col : columns()) {
        auto* cell = new TableHeaderCell(col.title, _header);
        cell->setObjectName(QStringLiteral("headerCell"));
        cell->setAlignment(Qt::AlignCenter);
        // Widths, style and colour given for all four sides: Qt 6.4 draws nothing on a label for
        // "border-bottom: 1px solid" nor for the border-bottom-* properties alone.
        cell->setStyleSheet(QStringLiteral("QLabel { border-width: 0 0 1px 0; border-style: solid;"
                                           " border-color: #E0E0E0; padding: 10px 0; }"));
        setFlexPolicy(cell);
        headerRow->addWidget(cell, col.flex);
    }
    column->addWidget(_header);

    _scroll = new QScrollArea(card);
    _scroll->setObjectName(QStringLiteral("tableBody"));
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setFocusPolicy(Qt::NoFocus); // Tab goes to the rows' buttons, which scroll into view
    _scroll->viewport()->setAutoFillBackground(false);
    _scroll->verticalScrollBar()->installEventFilter(this);
    column->addWidget(_scroll, 1);

    connect(DevicesNotifier::instance(), &DevicesNotifier::changed, this,
            &HidDeviceGrid::_scheduleRebuild);
    _rebuild();
}

bool HidDeviceGrid::eventFilter(QObject* watched, QEvent* event) {
    // keep the header's columns over the body's while the body's scroll bar takes room
    if (watched == _scroll->verticalScrollBar() &&
        (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        const int right = event->type() == QEvent::Show ? _scroll->verticalScrollBar()->width() : 0;
        _header->layout()->setContentsMargins(0, 0, right, 0);
    }
    return QWidget::eventFilter(watched, event);
}

QList<QWidget*> HidDeviceGrid::rows() const {
    QList<QWidget*> list;
    if (_body) {
        for (QWidget* child : _body->findChildren<QWidget*>(QStringLiteral("deviceRow"),
                                                            Qt::FindDirectChildrenOnly)) {
            list.append(child);
        }
        std::sort(list.begin(), list.end(), [](QWidget* a, QWidget* b) {
            return a->property("rowIndex").toInt() < b->property("rowIndex").toInt();
        });
    }
    return list;
}

void HidDeviceGrid::_scheduleRebuild() {
    if (_rebuildQueued) {
        return;
    }
    _rebuildQueued = true;
    QMetaObject::invokeMethod(this, &HidDeviceGrid::_rebuild, Qt::QueuedConnection);
}

void HidDeviceGrid::_rebuild() {
    _rebuildQueued = false;
    // The keyboard's focus on a row's button stays with that button of the same device. A device
    // that left the list takes the focus with it to the table itself: the row now in its place
    // belongs to another device, and a second Enter must not act on that one.
    DeviceHolder focusedHolder;
    QString focusedName;
    if (const QWidget* focused = focusInside(_body)) {
        focusedName = focused->objectName();
        for (const QWidget* up = focused; up && up != _body; up = up->parentWidget()) {
            if (const auto* view = qobject_cast<const DeviceModelView*>(up)) {
                focusedHolder = view->holder();
            }
        }
    }
    // taken before the old rows go, so that hiding them does not pass the focus along the chain
    if (focusedHolder) {
        setFocus(Qt::OtherFocusReason);
    }
    if (QWidget* old = _scroll->takeWidget()) {
        old->hide();
        old->deleteLater(); // a press in it may still be on the stack
    }
    _body = _buildTableContent(DevicesNotifier::instance());
    _scroll->setWidget(_body);
    // every row and cell is new: assistive technology reads the table again
    QAccessibleTableModelChangeEvent changed(this, QAccessibleTableModelChangeEvent::ModelReset);
    QAccessible::updateAccessibility(&changed);
    _body->setAutoFillBackground(false); // the card's white shows between and below the rows
    if (!focusedHolder) {
        return;
    }
    for (QWidget* row : rows()) {
        const auto* cell = row->findChild<DeviceModelView*>();
        if (cell && cell->holder() == focusedHolder) {
            refocus(row, focusedName);
            return;
        }
    }
}

QWidget* HidDeviceGrid::_buildTableContent(DevicesNotifier* registry) {
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("tableContent"));
    body->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const QList<DeviceHolder> holders = registry->devices();
    for (int i = 0; i < holders.size(); ++i) {
        column->addWidget(_buildRow(holders.at(i), i, body));
    }
    column->addStretch();
    return body;
}

QWidget* HidDeviceGrid::_buildRow(const DeviceHolder& holder, int index, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("deviceRow"));
    row->setProperty("rowIndex", index);
    row->setAutoFillBackground(true);
    QPalette palette = row->palette();
    palette.setColor(QPalette::Window, index % 2 == 0 ? evenRowColor() : oddRowColor());
    row->setPalette(palette);
    row->setMinimumHeight(rowMinimumHeight);

    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    using Text = std::function<QString(const DeviceModel&)>;
    const QList<std::pair<QString, Text>> dataCells{
        {QStringLiteral("name"), [](const DeviceModel& m) { return m.name; }},
        {QStringLiteral("vid"), [](const DeviceModel& m) { return toHexString(m.vid); }},
        {QStringLiteral("pid"), [](const DeviceModel& m) { return toHexString(m.pid); }},
        {QStringLiteral("usagePage"),
         [](const DeviceModel& m) { return toHexString(m.usagePage); }},
        {QStringLiteral("usage"), [](const DeviceModel& m) { return toHexString(m.usage); }},
        {QStringLiteral("version"), [](const DeviceModel& m) { return m.version; }},
    };
    const QList<Column>& cols = columns();
    for (int i = 0; i < dataCells.size(); ++i) {
        const Text text = dataCells.at(i).second;
        auto* cell = new DeviceModelView(
            holder, [text](const DeviceModel& model) { return textCell(text(model)); },
            [text](QWidget* content, const DeviceModel& model) {
                // the same label; a text that did not change is not set again
                auto* label = static_cast<QLabel*>(content);
                if (const QString shown = text(model); label->text() != shown) {
                    label->setText(shown);
                }
            },
            row);
        cell->setObjectName(QStringLiteral("cell_") + dataCells.at(i).first);
        setFlexPolicy(cell);
        layout->addWidget(cell, cols.at(i).flex);
    }
    auto* action = new DeviceModelView(
        holder, [holder](const DeviceModel&) { return new ActionCell(holder); },
        [](QWidget* content, const DeviceModel&) { static_cast<ActionCell*>(content)->refresh(); },
        row);
    action->setObjectName(QStringLiteral("cell_action"));
    setFlexPolicy(action);
    layout->addWidget(action, cols.last().flex);
    return row;
}
