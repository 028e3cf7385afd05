#include "device_list_screen.h"

#include "widgets/console_log_widget.h"
#include "widgets/file_select_component.h"
#include "widgets/hid_device_grid.h"
#include "window_manager.h"

#include <QVBoxLayout>

DeviceListScreen::DeviceListScreen(QWidget* parent)
    : QWidget(parent) {
    // narrower than this, the table's columns no longer hold their texts and buttons: the page
    // around the screen scrolls instead
    setMinimumWidth(minimumUsableWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    _filePanel = new FileSelectComponent(this);
    _filePanel->setFixedHeight(filePanelHeight);
    column->addWidget(_filePanel);

    _grid = new HidDeviceGrid(this);
    column->addWidget(_grid, 1);

    _console = new ConsoleLogWidget(this);
    _console->setFixedHeight(consoleHeight);
    column->addWidget(_console);
}

void DeviceListScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!_shown) {
        _shown = true;
        WindowManager::instance()->setSize(QSize(1200, 800));
    }
}
