/*
 * Supplies the accessibility interfaces for the application's own widgets through a factory that
 * is installed once and consulted for each widget; it returns null for any other widget, so the
 * toolkit's own interface applies. Which interface is chosen depends on the widget's class and on
 * dynamic properties that markAsDialog, markAsAlert and setButtonInert set beforehand. The device
 * table lists its header cells and then its body cells as children, so a child's index encodes its
 * row and column. Cells name the table as their parent, and buttons inside a cell name that cell.
 * The log list creates an interface for a line only when asked, caches its registered id by row,
 * announces rows as they arrive, and drops the cache whenever rows are renumbered.
 */
#include "widgets/accessibility.h"

#include "widgets/card.h"
#include "widgets/console_log_widget.h"
#include "widgets/hid_device_grid.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QHash>
#include <QLabel>
#include <QPointer>

#include <memory>

namespace {

// Dynamic property names: the exported functions at the end of this file set them, and the factory
// and the interfaces read them. A widget that never had one set reads it as false.
const char* const dialogProperty = "dorvDialog";
const char* const alertProperty = "dorvAlert";
const char* const inertProperty = "dorvInert";

// The search starts at the parent and never matches `object` itself, so the nearest ancestor of
// type T is found however deep the nesting; a null object, or no such ancestor, gives nullptr.
template<typename T> T* enclosing(QObject* object) {
    for (QObject* up = object ? object->parent() : nullptr; up; up = up->parent()) {
        if (auto* found = qobject_cast<T*>(up))
            return found;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// the window and its dialogs

/// The application window: a frame named by its title, which the desktop shows too (the
/// application's name while no title is set).
class AccessibleFrame : public QAccessibleWidget {
public:
    explicit AccessibleFrame(QWidget* window)
        : QAccessibleWidget(window, QAccessible::Window) {}
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name) {
            const QString title = widget()->windowTitle();
            return title.isEmpty() ? QGuiApplication::applicationDisplayName() : title;
        }
        return QAccessibleWidget::text(kind);
    }
};

/// The first shown label of `dialog` among `names`, in that order.
QString labelText(const QWidget* dialog, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const auto* label = dialog->findChild<QLabel*>(QLatin1String(name));
        // Hidden or empty labels are skipped, so a dialog that hides one heading falls through to
        // the next name in the list; simplified() folds line breaks and runs of spaces into single
        // spaces.
        if (label && !label->isHidden() && !label->text().isEmpty())
            return label->text().simplified();
    }
    return {};
}

/// A dialog on the navigator's stack: modal (nothing below it takes the keyboard or the
/// pointer), named by its title, described by its message.
class AccessibleDialog : public QAccessibleWidget {
public:
    // The alert property is read only here, when the interface is made, so markAsAlert must come
    // before the dialog's interface is first asked for.
    explicit AccessibleDialog(QWidget* dialog)
        : QAccessibleWidget(dialog, dialog->property(alertProperty).toBool()
                                        ? QAccessible::AlertMessage
                                        : QAccessible::Dialog) {}
    QString text(QAccessible::Text kind) const override {
        switch (kind) {
        case QAccessible::Name:
            // a dialog without a title is named by its heading
            return labelText(widget(), {"titleCaption", "dialogTitle", "infoHeading"});
        case QAccessible::Description:
            // Empty when neither message label is shown.
            return labelText(widget(), {"confirmMessage", "dialogMessage"});
        default:
            return QAccessibleWidget::text(kind);
        }
    }
    QAccessible::State state() const override {
        QAccessible::State current = QAccessibleWidget::state();
        // Every marked dialog reports itself as modal, whatever its window flags say.
        current.modal = true;
        return current;
    }
};

// ---------------------------------------------------------------------------------------------
// buttons that take a press without acting on it

class AccessibleInertAwareButton : public QAccessibleWidget {
public:
    explicit AccessibleInertAwareButton(QAbstractButton* button)
        : QAccessibleWidget(button, QAccessible::Button) {}
    // The name is the accessible name if one is set, otherwise the button's visible text.
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name) {
            const QString name = widget()->accessibleName();
            return name.isEmpty() ? button()->text() : name;
        }
        return QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override {
        QAccessible::State current = QAccessibleWidget::state();
        // Only the reported state changes: the widget itself stays enabled and still takes clicks.
        if (widget()->property(inertProperty).toBool())
            current.disabled = true;
        return current;
    }
    QAccessibleInterface* parent() const override;
    // The interface offers exactly one action, press, and doAction below performs a real click
    // even while the button is inert.
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override {
        if (action == pressAction())
            button()->click();
    }
    QStringList keyBindingsForAction(const QString& action) const override {
        // Any action other than press has no key bindings.
        if (action == pressAction())
            return {QStringLiteral("Space"), QStringLiteral("Enter")};
        return {};
    }

private:
    // The constructor takes a QAbstractButton, so the widget can be cast back to one.
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

// ---------------------------------------------------------------------------------------------
// the device table

/// The body cells of one row, left to right.
QList<DeviceModelView*> cellsOf(const QWidget* row) {
    // Only direct children count, so widgets nested inside a cell are not mistaken for cells; the
    // list follows child order.
    return row->findChildren<DeviceModelView*>(Qt::FindDirectChildrenOnly);
}

QList<TableHeaderCell*> headerCells(const HidDeviceGrid* grid) {
    // The header cells are direct children of the grid's header widget, in column order.
    return grid->header()->findChildren<TableHeaderCell*>(Qt::FindDirectChildrenOnly);
}

/// The table: its column headers, then its body cells row by row, are its children, so that a
/// child's index tells its row and column as the accessibility bus expects of a table.
class AccessibleDeviceTable : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    explicit AccessibleDeviceTable(HidDeviceGrid* grid)
        : QAccessibleWidget(grid, QAccessible::Table) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TableInterface)
            return static_cast<QAccessibleTableInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name && widget()->accessibleName().isEmpty())
            return QStringLiteral("Devices");
        return QAccessibleWidget::text(kind);
    }

    // For example, 4 columns and 3 rows give 16 children: indices 0 to 3 are the headers and 4 to
    // 15 are the body cells.
    int childCount() const override { return columnCount() * (1 + rowCount()); }
    QAccessibleInterface* child(int index) const override {
        const int columns = columnCount();
        // A table with no columns has no children, and this check also keeps the division below
        // from dividing by zero.
        if (index < 0 || columns == 0)
            return nullptr;
        if (index < columns)
            return QAccessible::queryAccessibleInterface(headerCells(grid()).value(index));
        // With 4 columns, index 9 gives row 9/4-1 = 1 and column 9%4 = 1; an index past the last
        // row gives null from cellAt.
        return cellAt(index / columns - 1, index % columns);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child)
            return -1;
        // Header cells are matched by object first; only body cells carry a table cell interface.
        const int header = int(headerCells(grid()).indexOf(child->object()));
        if (header >= 0)
            return header;
        if (const QAccessibleTableCellInterface* cell =
                const_cast<QAccessibleInterface*>(child)->tableCellInterface()) {
            // Interfaces are cached per object, so a cell inside this grid names this same
            // interface as its table; cells of another table give -1.
            if (cell->table() == this)
                return (cell->rowIndex() + 1) * columnCount() + cell->columnIndex();
        }
        return -1;
    }

    // QAccessibleTableInterface
    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    QAccessibleInterface* cellAt(int row, int column) const override {
        const QList<QWidget*> rows = grid()->rows();
        if (row < 0 || row >= rows.size())
            return nullptr;
        // A column the row lacks gives a null widget from value(), so the result is null.
        return QAccessible::queryAccessibleInterface(cellsOf(rows.at(row)).value(column));
    }
    // The table offers no selection: every count is zero, every list is empty, and the select and
    // unselect calls all refuse.
    int selectedCellCount() const override { return 0; }
    QList<QAccessibleInterface*> selectedCells() const override { return {}; }
    QString columnDescription(int column) const override {
        // Column titles come from the grid's static column list, not from the header widgets; an
        // out-of-range column gives the title of a default entry.
        return HidDeviceGrid::columns().value(column).title;
    }
    QString rowDescription(int row) const override {
        const QList<QWidget*> rows = grid()->rows();
        const QList<DeviceModelView*> cells =
            row >= 0 && row < rows.size() ? cellsOf(rows.at(row)) : QList<DeviceModelView*>();
        // A row is described by the device model name held by its first cell. A row that is out of
        // range or has no cells gives an empty string.
        return cells.isEmpty() ? QString() : cells.first()->holder()->deviceModel.name;
    }
    // The static column list fixes the column count, so child indexing relies on every row having
    // that many cells.
    int columnCount() const override { return int(HidDeviceGrid::columns().size()); }
    int rowCount() const override { return int(grid()->rows().size()); }
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override { return 0; }
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override { return {}; }
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int) const override { return false; }
    bool selectRow(int) override { return false; }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int) override { return false; }
    bool unselectColumn(int) override { return false; }
    // Changes to the rows are not announced through this interface.
    void modelChange(QAccessibleTableModelChangeEvent*) override {}

private:
    HidDeviceGrid* grid() const { return static_cast<HidDeviceGrid*>(widget()); }
};

/// A column header of the device table.
class AccessibleColumnHeader : public QAccessibleWidget {
public:
    explicit AccessibleColumnHeader(QLabel* label)
        : QAccessibleWidget(label, QAccessible::ColumnHeader) {}
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name)
            return static_cast<QLabel*>(widget())->text();
        return QAccessibleWidget::text(kind);
    }
    QAccessibleInterface* parent() const override {
        // The parent is the grid itself, skipping the header container, so that the header is a
        // direct child of the table as child() reports it.
        return QAccessible::queryAccessibleInterface(enclosing<HidDeviceGrid>(widget()));
    }
    // A header is a leaf, even if its label holds child widgets.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
};

/// A body cell of the device table: a text cell is named by its text; the action cell holds the
/// row's two buttons.
class AccessibleDeviceCell : public QAccessibleWidget, public QAccessibleTableCellInterface {
public:
    explicit AccessibleDeviceCell(DeviceModelView* cell)
        : QAccessibleWidget(cell, QAccessible::Cell) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TableCellInterface)
            return static_cast<QAccessibleTableCellInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name) {
            // A text cell is named by its label. Any other content, such as the action buttons,
            // gives an empty name, because the buttons carry their own names.
            if (const auto* label = qobject_cast<const QLabel*>(cell()->content()))
                return label->text();
            return {};
        }
        return QAccessibleWidget::text(kind);
    }
    // The parent is the table itself, not the row widget between them, matching how the table
    // lists its children.
    QAccessibleInterface* parent() const override { return table(); }
    int childCount() const override { return int(buttons().size()); }
    QAccessibleInterface* child(int index) const override {
        return QAccessible::queryAccessibleInterface(buttons().value(index));
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        // Null, or an object that is not one of this cell's buttons, gives -1.
        return child ? int(buttons().indexOf(child->object())) : -1;
    }

    // QAccessibleTableCellInterface
    bool isSelected() const override { return false; }
    QList<QAccessibleInterface*> columnHeaderCells() const override {
        // The cell is given the header of its own column. The list is empty when the cell is
        // outside a grid or that header does not exist.
        const HidDeviceGrid* grid = enclosing<HidDeviceGrid>(widget());
        QAccessibleInterface* header =
            grid ? QAccessible::queryAccessibleInterface(headerCells(grid).value(columnIndex()))
                 : nullptr;
        return header ? QList<QAccessibleInterface*>{header} : QList<QAccessibleInterface*>{};
    }
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int columnIndex() const override {
        // The column is the cell's position among its row's direct cell children, or -1 if it is
        // not among them.
        return int(cellsOf(widget()->parentWidget()).indexOf(cell()));
    }
    // The row index comes from the row widget's "rowIndex" property; an unset property reads as 0.
    int rowIndex() const override { return widget()->parentWidget()->property("rowIndex").toInt(); }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface* table() const override {
        return QAccessible::queryAccessibleInterface(enclosing<HidDeviceGrid>(widget()));
    }

private:
    DeviceModelView* cell() const { return static_cast<DeviceModelView*>(widget()); }
    QList<QAbstractButton*> buttons() const {
        // A cell without content has no buttons. Otherwise every button under the content counts,
        // at any depth.
        return cell()->content() ? cell()->content()->findChildren<QAbstractButton*>()
                                 : QList<QAbstractButton*>();
    }
};

QAccessibleInterface* AccessibleInertAwareButton::parent() const {
    // a button of the device table belongs to its cell, whatever holds it in between
    if (auto* cell = enclosing<DeviceModelView>(widget()); cell && enclosing<HidDeviceGrid>(cell))
        return QAccessible::queryAccessibleInterface(cell);
    // A button outside any device table keeps the toolkit's usual parent.
    return QAccessibleWidget::parent();
}

// ---------------------------------------------------------------------------------------------
// the log console

class AccessibleLogList;

/// One line of the console.
class AccessibleLogLine : public QAccessibleInterface {
public:
    // A line has no QObject behind it: object() is null, so the list reaches it through the id it
    // was registered under, and the line reaches its text through the list's model and its row
    // number.
    AccessibleLogLine(AccessibleLogList* list, int row)
        : _list(list)
        , _row(row) {}
    bool isValid() const override;
    QObject* object() const override { return nullptr; }
    QWindow* window() const override;
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text kind) const override;
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override;
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override;
    // indexOfChild on the list uses this row number.
    int row() const { return _row; }

private:
    AccessibleLogList* _list;
    int _row;
};

/// The console's lines as a list that grows at the end; each new line is announced as a new
/// child. Line interfaces are made when asked for and dropped when the lines before them go.
class AccessibleLogList : public QAccessibleWidget {
public:
    explicit AccessibleLogList(LogLinesView* view)
        : QAccessibleWidget(view, QAccessible::List) {
        // The model's connections use this object as their context, so they are cut when the
        // interface, and with it _watch, is destroyed, before the lambdas could reach a dead
        // `this`.
        _watch.reset(new QObject);
        _connectModel();
    }
    // Registered line interfaces are deleted here because nothing else deletes them.
    ~AccessibleLogList() override { _forgetLines(); }

    LogLinesView* view() const { return static_cast<LogLinesView*>(widget()); }
    LogListModel* model() const { return view()->model(); }

    // Without a model the list is empty.
    int childCount() const override { return model() ? model()->rowCount() : 0; }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount())
            return nullptr;
        // One interface per row, reused until the rows are renumbered.
        if (const auto found = _lines.constFind(index); found != _lines.cend())
            return QAccessible::accessibleInterface(*found);
        auto* line = new AccessibleLogLine(const_cast<AccessibleLogList*>(this), index);
        // The new line is registered to get an id, which _forgetLines later uses to delete it;
        // const_cast is needed because child() is const but the line stores a mutable list
        // pointer.
        _lines.insert(index, QAccessible::registerAccessibleInterface(line));
        return line;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        // Only a list item whose parent is this list can be an AccessibleLogLine of this list,
        // which the static_cast below relies on.
        if (!child || child->role() != QAccessible::ListItem || child->parent() != this)
            return -1;
        return static_cast<const AccessibleLogLine*>(child)->row();
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        // x and y are screen coordinates; they are mapped into the viewport before the row under
        // them is looked up.
        const int row = view()->rowAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
        return row >= 0 ? child(row) : nullptr;
    }

private:
    void _connectModel() {
        LogListModel* current = model();
        // Nothing is connected when there is no model, or when it is the model already connected.
        if (!current || current == _model)
            return;
        _model = current;
        QObject::connect(current, &QAbstractItemModel::rowsInserted, _watch.get(),
                         [this](const QModelIndex&, int first, int last) {
                             // a burst of lines (a write's traffic) announces its last ones; the
                             // rest are there to be read
                             constexpr int announced = 32;
                             // For example, rows 0 to 99 inserted at once announce only rows 68 to
                             // 99; each child(row) call also creates and caches that line's
                             // interface.
                             for (int row = std::max(first, last - announced + 1); row <= last;
                                  ++row) {
                                 QAccessibleEvent event(child(row), QAccessible::ObjectCreated);
                                 QAccessible::updateAccessibility(&event);
                             }
                         });
        // lines before the kept ones went, or all of them: every line has a new place
        const auto renumbered = [this] {
            // The cached ids are keyed by old row numbers, so they are all dropped, and the
            // reorder event tells clients to read the children again.
            _forgetLines();
            QAccessibleEvent event(this, QAccessible::ObjectReorder);
            QAccessible::updateAccessibility(&event);
        };
        QObject::connect(current, &QAbstractItemModel::rowsRemoved, _watch.get(), renumbered);
        QObject::connect(current, &QAbstractItemModel::modelReset, _watch.get(), renumbered);
    }
    void _forgetLines() {
        for (const QAccessible::Id id : std::as_const(_lines))
            QAccessible::deleteAccessibleInterface(id);
        _lines.clear();
    }

    // The cache is mutable because the const child() fills it.
    mutable QHash<int, QAccessible::Id> _lines;
    QPointer<LogListModel> _model;
    std::unique_ptr<QObject> _watch;
};

bool AccessibleLogLine::isValid() const {
    // A line stays valid only while its list is valid and its row is still below the list's row
    // count.
    return _list->isValid() && _row < _list->childCount();
}

QWindow* AccessibleLogLine::window() const {
    return _list->window();
}

QAccessibleInterface* AccessibleLogLine::parent() const {
    return _list;
}

QString AccessibleLogLine::text(QAccessible::Text kind) const {
    // Only the name carries text, and it is empty without a model.
    if (kind != QAccessible::Name || !_list->model())
        return {};
    return _list->model()->data(_list->model()->index(_row)).toString();
}

QRect AccessibleLogLine::rect() const {
    // visualRect is empty for rows outside the view, so they report an empty rectangle; otherwise
    // the top-left is mapped from viewport to screen coordinates.
    const QRect local = _list->view()->visualRect(_row);
    if (local.isEmpty())
        return {};
    return QRect(_list->view()->viewport()->mapToGlobal(local.topLeft()), local.size());
}

QAccessible::State AccessibleLogLine::state() const {
    QAccessible::State current;
    current.readOnly = true;
    current.selectable = true;
    // Rows outside the view are both invisible and offscreen, because the view lays out only the
    // rows it shows.
    if (_list->view()->visualRect(_row).isEmpty()) {
        current.invisible = true;
        current.offscreen = true;
    }
    return current;
}

// ---------------------------------------------------------------------------------------------

QAccessibleInterface* applicationInterfaces(const QString& /*className*/, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget)
        return nullptr;
    // The checks run from the most specific class to the general cases.
    if (auto* grid = qobject_cast<HidDeviceGrid*>(widget))
        return new AccessibleDeviceTable(grid);
    // A device cell outside a grid gets the toolkit's interface.
    if (auto* cell = qobject_cast<DeviceModelView*>(widget); cell && enclosing<HidDeviceGrid>(cell))
        return new AccessibleDeviceCell(cell);
    // a card is a panel of the page; the toolkit would call it a frame, which is a window's role
    if (auto* card = qobject_cast<Card*>(widget); card && !card->property(dialogProperty).toBool())
        return new QAccessibleWidget(card, QAccessible::Pane);
    if (auto* view = qobject_cast<LogLinesView*>(widget))
        return new AccessibleLogList(view);
    if (auto* label = qobject_cast<TableHeaderCell*>(widget))
        return new AccessibleColumnHeader(label);
    if (auto* button = qobject_cast<RowActionButton*>(widget))
        return new AccessibleInertAwareButton(button);
    if (widget->property(dialogProperty).toBool())
        return new AccessibleDialog(widget);
    // the application's own window (a plain widget); the toolkit's windows keep their own
    if (widget->isWindow() && widget->metaObject() == &QWidget::staticMetaObject)
        return new AccessibleFrame(widget);
    // A null result lets the toolkit choose its own interface.
    return nullptr;
}

} // namespace

void installAccessibleInterfaces() {
    // The static's initializer runs exactly once, even when called from several threads, so the
    // factory is never installed twice.
    static const bool installed = [] {
        QAccessible::installFactory(&applicationInterfaces);
        return true;
    }();
    Q_UNUSED(installed)
}

// A null widget is ignored. The property must be set before the widget's interface is first made,
// since the factory reads it only then.
void markAsDialog(QWidget* dialog) {
    if (dialog)
        dialog->setProperty(dialogProperty, true);
}

// A null widget is ignored; the alert role is fixed when the dialog's interface is made.
void markAsAlert(QWidget* dialog) {
    if (dialog)
        dialog->setProperty(alertProperty, true);
}

void setButtonInert(QWidget* button, bool inert, const QString& reason) {
    if (!button)
        return;
    const bool was = button->property(inertProperty).toBool();
    button->setProperty(inertProperty, inert);
    // The description carries `reason` only while the button is inert and is empty otherwise; it
    // is written only when it differs from the current one.
    if (const QString description = inert ? reason : QString();
        button->accessibleDescription() != description)
        button->setAccessibleDescription(description);
    // A state change is announced only when inertness actually flips; the event marks only the
    // disabled flag as changed.
    if (was != inert) {
        QAccessible::State changed;
        changed.disabled = true;
        QAccessibleStateChangeEvent event(button, changed);
        QAccessible::updateAccessibility(&event);
    }
}
