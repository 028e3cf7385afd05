#pragma once

#include <chrono>

/// The product's waits in one place. Tests shorten them through setTimingSettings(); the
/// defaults are what ships and are never changed for a test.
struct TimingSettings {
    /// Pause between the end of one device poll and the start of the next.
    std::chrono::milliseconds devicePollInterval{1000};
    /// Pause after every read time-out before the next attempt.
    std::chrono::milliseconds readRetryPause{3000};
    /// How long the update window waits for a device to come back in its bootloader.
    std::chrono::milliseconds bootloaderWait{10000};
    /// Delay between acknowledging a completed update and rebooting the device.
    std::chrono::milliseconds rebootDelay{2000};
    /// How long a failed open is retried (device nodes can lag behind re-enumeration).
    std::chrono::milliseconds openRetryWindow{2000};
    /// Pause between two open attempts inside that window.
    std::chrono::milliseconds openRetryStep{100};
    /// How long a chosen firmware file may take to read (a file on a hung network mount never
    /// finishes); after that the file is given up and the image stays as it was.
    std::chrono::milliseconds fileReadTimeout{10000};
};

const TimingSettings& timingSettings();
void setTimingSettings(const TimingSettings& settings);
