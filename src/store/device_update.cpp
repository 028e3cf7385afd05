#include "store/device_update.h"

#include "common/hid_communication_protocol.h"
#include "common/timing.h"
#include "store/device_return_watch.h"
#include "store/sleep_inhibitor.h"

#include <QElapsedTimer>
#include <QPointer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <chrono>

namespace {

/// What a callback learns about a wait, shared with the callbacks that may outlive the wait.
struct WaitState {
    bool over = false;          ///< nobody waits any more: callbacks do nothing
    bool requestFailed = false; ///< the jump could not be written
    DeviceHolder back;          ///< the device came back as this holder
    bool bySerial = false;
    quint64 watchNumber = 0;
};

/// A handler for DeviceReturnWatch that answers `state`'s wait, if it still runs.
DeviceReturnWatch::Handler answer(std::shared_ptr<WaitState> state, QPointer<DeviceUpdate> update) {
    return [state = std::move(state), update](const DeviceHolder& back, bool bySerial) {
        if (state->over || !update) {
            return false;
        }
        state->back = back;
        state->bySerial = bySerial;
        emit update->_waitOver();
        return true;
    };
}

std::chrono::milliseconds remaining(const QElapsedTimer& clock, std::chrono::milliseconds limit) {
    return std::max(std::chrono::milliseconds(0),
                    limit - std::chrono::milliseconds(clock.elapsed()));
}

} // namespace

DeviceUpdate::DeviceUpdate(DeviceHolder device, QObject* parent)
    : QObject(parent)
    , _device(std::move(device)) {}

void DeviceUpdate::_begin(UpdateStep step) {
    _step = step;
    emit stepStarted(step);
}

void DeviceUpdate::_finish(Status status, const QString& reason, Left left) {
    _status = status;
    _reason = reason;
    _left = left;
    _writing = false;
    _claim.reset(); // free for other programs before anyone hears of the end
    emit finished();
}

QCoro::Task<bool> DeviceUpdate::_claimDevice() {
    const QPointer<DeviceUpdate> self(this);
    const std::shared_ptr<HidEntry> entry = _device->deviceModel.device;
    if (!entry) {
        co_return true; // a record without a device: nothing to keep others from
    }
    // A short command (a version query of ours, here or in another program) ends within one
    // read time-out; a little more is allowed before the device is taken as busy.
    constexpr std::chrono::milliseconds shortCommandLimit{7000};
    constexpr std::chrono::milliseconds retry{50};
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        DeviceClaim::Refusal refusal;
        _claim = DeviceClaim::take(*entry, DeviceClaim::Kind::exclusive, &refusal);
        if (_claim) {
            co_return true;
        }
        if (!refusal.onlyShortHolders) {
            _finish(Status::busy, DeviceClaim::busyText(refusal.holder), Left::asFound);
            co_return false;
        }
        if (_stopRequested) {
            _finish(Status::stopped, QStringLiteral("Stopped before anything was sent."),
                    Left::asFound);
            co_return false;
        }
        if (clock.elapsed() >= shortCommandLimit.count()) {
            _finish(Status::busy,
                    QStringLiteral("This DORV is kept busy by another program of ours."),
                    Left::asFound);
            co_return false;
        }
        _device->stopVersionQuery(); // our own query gives way at once
        QTimer pause;
        pause.setSingleShot(true);
        pause.start(retry);
        co_await pause;
        if (!self) {
            co_return false;
        }
    }
}

bool DeviceUpdate::_claimNode(const DeviceHolder& holder, Left left) {
    const std::shared_ptr<HidEntry> entry = holder->deviceModel.device;
    if (!_claim || !entry) {
        return true;
    }
    DeviceClaim::Refusal refusal;
    if (_claim->addNode(entry->path, &refusal)) {
        return true;
    }
    _finish(Status::busy,
            DeviceClaim::busyText(refusal.onlyShortHolders ? QString() : refusal.holder), left);
    return false;
}

void DeviceUpdate::stop() {
    if (_stopRequested || _status != Status::running) {
        return;
    }
    _stopRequested = true;
    if (_bootloader) {
        _bootloader->requestWriteStop();
    }
    emit _waitOver();
}

QCoro::Task<> DeviceUpdate::run() {
    const QPointer<DeviceUpdate> self(this);
    if (const QString problem = checkBeforeUpdate(_device); !problem.isEmpty()) {
        _finish(Status::failed, problem, Left::asFound);
        co_return;
    }
    QCoro::Task<bool> claiming = _claimDevice();
    const bool claimed = co_await claiming;
    if (!claimed) {
        co_return; // ended by _claimDevice
    }
    // no sleep, shutdown or idle action of the session in the middle of the update
    const SleepInhibitor::Hold awake = SleepInhibitor::hold(_device->protocol->tap);
    DeviceHolder target = _device;
    if (!_device->deviceModel.isEl) {
        _jumped = true;
        _begin(UpdateStep::bootloader);
        QCoro::Task<DeviceHolder> entering = _enterBootloader(_device);
        target = co_await entering;
        if (!target) {
            co_return; // ended by _enterBootloader
        }
    }
    _bootloader = target;
    if (target != _device && !_claimNode(target, Left::inBootloader)) {
        co_return;
    }
    emit writing(target);
    if (_stopRequested) {
        _bootloader->requestWriteStop();
        _finish(Status::stopped, QStringLiteral("Stopped before the write."), Left::inBootloader);
        co_return;
    }

    _writing = true;
    // The calls below are made into tasks before they are awaited: g++ 12 mishandles the
    // temporaries (arguments, lambdas) of a call inside a co_await expression.
    QCoro::Task<UpdateOutcome> sequence = runFirmwareUpdate(target, [self](UpdateStep step) {
        if (self) {
            self->_begin(step);
        }
    });
    const UpdateOutcome outcome = co_await sequence;
    _writing = false;
    if (!outcome.ok) {
        _step = outcome.step;
        Left left = Left::inBootloader;
        if (outcome.step == UpdateStep::check) {
            left = Left::asFound;
        } else if (target->protocol->lastFailure == CommandFailure::Lost) {
            // a lost connection is a device that went away, not one waiting to be written again
            left = Left::unplugged;
        }
        _finish(_stopRequested ? Status::stopped : Status::failed, outcome.reason, left);
        co_return;
    }
    if (_stopRequested) {
        _finish(Status::stopped,
                QStringLiteral("Stopped after the verification, before the restart."),
                Left::inBootloader);
        co_return;
    }

    _begin(UpdateStep::restart);
    QCoro::Task<DeviceHolder> restarting = _restart(target);
    const DeviceHolder application = co_await restarting;
    if (!application) {
        co_return; // ended by _restart
    }
    _application = application;
    if (!_claimNode(application, Left::asFound)) {
        co_return;
    }
    emit backInApplication(application);
    QCoro::Task<> reading = _awaitVersion(application);
    co_await reading;
    if (_stopRequested && _application->deviceModel.version.isEmpty()) {
        _finish(Status::stopped,
                QStringLiteral("Stopped before the device reported its new version."),
                Left::asFound);
        co_return;
    }
    _finish(Status::updated, {}, Left::asFound);
}

QCoro::Task<DeviceHolder> DeviceUpdate::_enterBootloader(DeviceHolder source) {
    QElapsedTimer clock;
    clock.start(); // the wait counts from the request, as the window's does
    auto state = std::make_shared<WaitState>();
    const QPointer<DeviceUpdate> self(this);
    const DeviceModel model = source->deviceModel;
    // not awaited: the jump drains the device's replies until it has gone, while the device may
    // already be back as a new holder
    source->setBootLoader([state, self, model](bool written) {
        if (state->over || !self) {
            return;
        }
        if (!written) {
            state->requestFailed = true;
            emit self->_waitOver();
            return;
        }
        // from now on the device to write is one that was not listed at this moment
        state->watchNumber = DeviceReturnWatch::instance()->expect(model, listedDeviceModels(),
                                                                   true, answer(state, self));
    });
    while (!state->back && !state->requestFailed && !_stopRequested) {
        // a timer may fire a little early: the wait ends once the whole time has passed
        const std::chrono::milliseconds left = remaining(clock, timingSettings().bootloaderWait);
        if (left <= std::chrono::milliseconds(0)) {
            break;
        }
        co_await qCoro(this, &DeviceUpdate::_waitOver, left);
    }
    state->over = true;
    DeviceReturnWatch::instance()->forget(state->watchNumber);
    if (state->back) {
        _bySerial = state->bySerial;
        co_return state->back;
    }
    if (state->requestFailed) {
        _finish(Status::failed, UpdateFailureText::requestNotWritten(), Left::asFound);
    } else if (_stopRequested) {
        _finish(Status::stopped,
                QStringLiteral("Stopped while waiting for the device to come back in update "
                               "mode."),
                Left::unknown);
    } else {
        _finish(Status::failed, UpdateFailureText::notBackInUpdateMode(), Left::unknown);
    }
    co_return DeviceHolder();
}

QCoro::Task<DeviceHolder> DeviceUpdate::_restart(DeviceHolder bootloader) {
    auto state = std::make_shared<WaitState>();
    // expected before the reset goes out: the application can be back before its answer is read
    state->watchNumber = DeviceReturnWatch::instance()->expect(
        bootloader->deviceModel, listedDeviceModels(), false, answer(state, this));
    co_await bootloader->resetDevice();
    const bool acknowledged = bootloader->protocol->lastFailure == CommandFailure::None;
    QElapsedTimer clock;
    clock.start();
    while (!state->back && !_stopRequested) {
        const std::chrono::milliseconds left = remaining(clock, timingSettings().bootloaderWait);
        if (left <= std::chrono::milliseconds(0)) {
            break;
        }
        co_await qCoro(this, &DeviceUpdate::_waitOver, left);
    }
    state->over = true;
    DeviceReturnWatch::instance()->forget(state->watchNumber);
    if (state->back) {
        co_return state->back;
    }
    if (_stopRequested) {
        _finish(Status::stopped,
                QStringLiteral("Stopped while waiting for the device to come back after the "
                               "restart."),
                Left::unknown);
    } else {
        _finish(Status::failed,
                acknowledged ? QStringLiteral("The device did not come back in its application "
                                              "after the restart.")
                             : QStringLiteral("The device did not acknowledge the restart and "
                                              "did not come back in its application."),
                Left::unknown);
    }
    co_return DeviceHolder();
}

QCoro::Task<> DeviceUpdate::_awaitVersion(DeviceHolder application) {
    // the holder's version step started when the registry made it; it ends by itself, with
    // "0.0" when the device does not answer
    const QMetaObject::Connection relay =
        connect(application.get(), &DevicesModelNotifiter::changed, this, &DeviceUpdate::_waitOver);
    while (application->deviceModel.version.isEmpty() && !_stopRequested) {
        co_await qCoro(this, &DeviceUpdate::_waitOver);
    }
    disconnect(relay);
}
