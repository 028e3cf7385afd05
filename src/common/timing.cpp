/*
 * Holds one process-wide TimingSettings, built on first use; setTimingSettings overwrites it
 * whole.
 */
#include "common/timing.h"

namespace {
TimingSettings& settingsSlot() {
    static TimingSettings settings;
    return settings;
}
} // namespace

const TimingSettings& timingSettings() {
    return settingsSlot();
}

void setTimingSettings(const TimingSettings& settings) {
    settingsSlot() = settings;
}
