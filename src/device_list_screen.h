#pragma once

#include <QWidget>

class ConsoleLogWidget;
class FileSelectComponent;
class HidDeviceGrid;

/// The device list: the firmware file panel (90 high) on top, the device table in the middle
/// taking the rest, the log console (100 high) at the bottom. Sets the window to 1200 x 800 when
/// it is first shown (cut down to the display when it is smaller).
class DeviceListScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int filePanelHeight = 90;
    static constexpr int consoleHeight = 100;
    static constexpr int minimumUsableWidth = 760;

    explicit DeviceListScreen(QWidget* parent = nullptr);

    FileSelectComponent* filePanel() const { return _filePanel; }
    HidDeviceGrid* grid() const { return _grid; }
    ConsoleLogWidget* console() const { return _console; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    FileSelectComponent* _filePanel = nullptr;
    HidDeviceGrid* _grid = nullptr;
    ConsoleLogWidget* _console = nullptr;
    bool _shown = false;
};
