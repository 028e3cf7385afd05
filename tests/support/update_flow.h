#pragma once

// Fixtures for tests of the update window and its result pages: the application window as the
// program makes it, driven against the simulated DORV with shortened waits. Header-only.

#include "common/bootloader_wait_timer.h"
#include "my_app.h"
#include "navigator.h"
#include "support/devices.h"
#include "support/run_until.h"
#include "widgets/custom_window.h"
#include "widgets/windows_button.h"
#include "window_manager.h"

#include <QCoreApplication>
#include <QLabel>
#include <QTest>
#include <QWidget>

#include <functional>
#include <memory>

namespace updateflow {

using namespace std::chrono_literals;

/// Polls every 50 ms, waits 1.5 s for the bootloader, gives up on a reply after 200 ms.
inline void useShortWaits() {
    TimingSettings timing = testsupport::fastTiming();
    timing.devicePollInterval = 50ms;
    timing.bootloaderWait = 1500ms;
    timing.readRetryPause = 20ms;
    setTimingSettings(timing);
    testsupport::resetProtocolConfig(200);
}

/// A DORV that switches to and from its bootloader within 100 ms.
inline hidsim::DeviceConfig dorv(bool inBootloader = false) {
    hidsim::DeviceConfig config = testsupport::dorv("/dev/hidraw-sim0", inBootloader);
    config.bootloaderDelay = 100ms;
    config.resetDelay = 100ms;
    return config;
}

/// Unplugs every simulated device and empties the registry. A poll that was under way may still
/// bring back what it enumerated before, so a few cycles are let pass until the list stays empty.
inline bool emptyRegistry() {
    hidsim::reset();
    DevicesNotifier* registry = DevicesNotifier::instance();
    registry->clearDevices();
    QTest::qWait(int(3 * timingSettings().devicePollInterval.count()));
    return QTest::qWaitFor([registry] { return registry->devices().isEmpty(); }, 2000);
}

/// The application window much as main.cpp makes it: a top-level widget handed to the window
/// manager, the root navigator built in it on "/home", shown. It starts with a system frame, so a
/// test can see the update window make it frameless.
class AppWindow {
public:
    AppWindow() {
        WindowManager::instance()->attach(&window);
        navigator = MyApp::buildRoot(&window);
        window.resize(600, 260);
        window.show();
    }

    QStringList stack() const { return navigator->stackNames(); }
    template<class Page> Page* top() const { return qobject_cast<Page*>(navigator->topPage()); }

    QWidget window;
    Navigator* navigator = nullptr;
};

/// The WindowsButton labelled `label` inside `root`, or null.
inline WindowsButton* findButton(QWidget* root, const QString& label) {
    if (!root) {
        return nullptr;
    }
    const auto buttons = root->findChildren<WindowsButton*>();
    for (WindowsButton* button : buttons) {
        if (button->label() == label) {
            return button;
        }
    }
    return nullptr;
}

/// Whether some label inside `root` shows exactly `text`.
inline bool showsText(QWidget* root, const QString& text) {
    if (!root) {
        return false;
    }
    const auto labels = root->findChildren<QLabel*>();
    return std::any_of(labels.cbegin(), labels.cend(),
                       [&](const QLabel* label) { return label->text() == text; });
}

/// A press and release in the middle of `widget`.
inline void tap(QWidget* widget) {
    QTest::mouseClick(widget, Qt::LeftButton);
}

using testsupport::runUntil;

/// The codes of the given reports (byte 1, after the report number).
inline QList<int> commandCodes(const std::vector<std::vector<uint8_t>>& reports) {
    QList<int> codes;
    for (const auto& report : reports) {
        if (report.size() > 1) {
            codes.append(report[1]);
        }
    }
    return codes;
}

} // namespace updateflow
