#pragma once

// Fixtures for the tests of the maintenance screens: short timings, a clean simulated DORV and
// registry, a window with a navigator to show a screen and its dialogs, and a small firmware
// image with a header.

#include "common/global.h"
#include "common/timing.h"
#include "navigator.h"
#include "store/config_notifiter.h"
#include "store/devices_notifiter.h"
#include "store/logs_notifiter.h"
#include "window_manager.h"

#include <hidsim.h>

#include <QByteArray>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace screens {

using namespace std::chrono_literals;

/// Polls every 20 ms, pauses 10 ms after a read time-out, reboots 300 ms after "Ok", and gives
/// up a read after 300 ms.
inline void useFastTiming() {
    TimingSettings timing;
    timing.devicePollInterval = 20ms;
    timing.readRetryPause = 10ms;
    timing.bootloaderWait = 2000ms;
    timing.rebootDelay = 300ms;
    timing.openRetryWindow = 300ms;
    timing.openRetryStep = 10ms;
    setTimingSettings(timing);
    ConfigNotifier::instance()->receiveTimeout = 300;
}

/// Waits until the store has processed the built-in image, so that a later load cannot replace
/// what a test puts into the store.
inline bool waitForBuiltInImage() {
    auto* config = ConfigNotifier::instance();
    return QTest::qWaitFor([config] { return !config->firmwareData.isEmpty(); }, 10000);
}

/// Unplugs every simulated device and waits until the registry lists none. A poll whose
/// enumeration was under way during the reset may still add what it saw, so a few polls are let
/// pass before the final wait.
inline bool resetDevices() {
    hidsim::reset();
    DevicesNotifier::instance()->clearDevices();
    QTest::qWait(int(timingSettings().devicePollInterval.count()) * 5);
    return QTest::qWaitFor([] { return DevicesNotifier::instance()->devices().isEmpty(); }, 5000);
}

/// A DORV at its own paths, in its application mode or already in its bootloader.
inline hidsim::DeviceConfig dorv(int number, bool inBootloader = false) {
    hidsim::DeviceConfig config;
    config.applicationPath = "/dev/hidraw-app" + std::to_string(number);
    config.bootloaderPath = "/dev/hidraw-bl" + std::to_string(number);
    config.serialNumber = L"SIM" + std::to_wstring(number);
    config.startInBootloader = inBootloader;
    config.bootloaderDelay = 50ms;
    config.resetDelay = 50ms;
    return config;
}

/// The registry's holder whose record satisfies `match`, once there is one (null after 5 s).
inline DeviceHolder waitForHolder(const std::function<bool(const DeviceModel&)>& match) {
    DeviceHolder found;
    (void)QTest::qWaitFor(
        [&] {
            for (const DeviceHolder& holder : DevicesNotifier::instance()->devices()) {
                if (match(holder->deviceModel)) {
                    found = holder;
                    return true;
                }
            }
            return false;
        },
        5000);
    return found;
}

inline DeviceHolder waitForHolderAt(const std::string& path) {
    const QString id = QString::fromStdString(path);
    return waitForHolder([id](const DeviceModel& model) { return model.id == id; });
}

/// The command codes (byte 1, after the report number) of every report the device received.
inline QList<int> commandsSent(int device) {
    QList<int> codes;
    for (const auto& report : hidsim::writtenReports(device)) {
        if (report.size() > 1) {
            codes.append(report[1]);
        }
    }
    return codes;
}

/// A window holding a navigator registered as the global one, with one page pushed from
/// `makePage`; dialogs opened through the global navigator appear over it.
class ScreenHost {
public:
    explicit ScreenHost(std::function<QWidget*()> makePage, QSize size = {1000, 700}) {
        _window.resize(size);
        auto* layout = new QVBoxLayout(&_window);
        layout->setContentsMargins(0, 0, 0, 0);
        _navigator = new Navigator(
            [makePage](const QString&) {
                ResolvedRoute route;
                route.page = makePage();
                return route;
            },
            &_window);
        layout->addWidget(_navigator);
        globalNavigatorKey().setNavigator(_navigator);
        WindowManager::instance()->attach(&_window);
        _navigator->pushNamed(QStringLiteral("/screen"));
        _window.show();
        _exposed = QTest::qWaitForWindowExposed(&_window);
    }
    ~ScreenHost() {
        WindowManager::instance()->attach(nullptr);
        globalNavigatorKey().setNavigator(nullptr);
    }
    ScreenHost(const ScreenHost&) = delete;
    ScreenHost& operator=(const ScreenHost&) = delete;

    bool exposed() const { return _exposed; }
    QWidget& window() { return _window; }
    Navigator* navigator() const { return _navigator; }
    template<class Page> Page* page() const { return qobject_cast<Page*>(_navigator->topPage()); }
    /// The open dialog on top, if its object name is `name`.
    QWidget* dialog(const QString& name) const {
        QWidget* top = _navigator->topDialog();
        return top && top->objectName() == name ? top : nullptr;
    }
    /// A click on the navigator outside every dialog (top-left corner of the window).
    void clickOutsideDialogs() {
        QWidget* target = _navigator->childAt(QPoint(3, 3));
        if (!target) {
            target = _navigator;
        }
        const QPoint pos = target->mapFrom(_navigator, QPoint(3, 3));
        QTest::mouseClick(target, Qt::LeftButton, {}, pos);
    }

private:
    QWidget _window;
    Navigator* _navigator = nullptr;
    bool _exposed = false;
};

/// A small firmware image that carries the header marker: base (and so write) address `base`,
/// version text `version` (4 bytes) and build number `build` (8 bytes), found through the
/// information table.
inline QByteArray firmwareImage(quint32 base, const QByteArray& version, const QByteArray& build,
                                int size = 2048) {
    QByteArray image(size, '\0');
    for (int i = 0; i < 304; ++i) {
        image[i] = char(i * 7 + 1); // some code before the header
    }
    auto put32 = [&image](int offset, quint32 value) {
        for (int i = 0; i < 4; ++i) {
            image[offset + i] = char((value >> (8 * i)) & 0xFF);
        }
    };
    image[304] = char(0xA5);
    image[305] = char(0xA5);
    image[306] = char(0xED);
    image[307] = char(0xAE);
    put32(308, base);
    put32(312, base + 0x200);
    put32(0x200, base + 0x300);
    put32(0x204, base + 0x310);
    std::memcpy(image.data() + 0x300, version.constData(),
                size_t(std::min<qsizetype>(4, version.size())));
    std::memcpy(image.data() + 0x310, build.constData(),
                size_t(std::min<qsizetype>(8, build.size())));
    return image;
}

} // namespace screens
