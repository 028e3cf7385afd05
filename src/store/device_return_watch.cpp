#include "store/device_return_watch.h"

DeviceReturnWatch* DeviceReturnWatch::instance() {
    static DeviceReturnWatch* const watch = new DeviceReturnWatch;
    return watch;
}

DeviceReturnWatch::DeviceReturnWatch() {
    connect(DevicesNotifier::instance(), &DevicesNotifier::changed, this,
            &DeviceReturnWatch::_scheduleCheck);
}

QList<DeviceModel> listedDeviceModels() {
    QList<DeviceModel> models;
    for (const DeviceHolder& holder : DevicesNotifier::instance()->devices()) {
        models.append(holder->deviceModel);
    }
    return models;
}

quint64 DeviceReturnWatch::expect(const DeviceModel& source, const QList<DeviceModel>& present,
                                  bool inBootloader, Handler onReturn) {
    // The source is on its way out: when it comes back under its own path (a kernel that reuses
    // the node) with the same identity, that is the very device waited for.
    QList<DeviceModel> others;
    for (const DeviceModel& model : present) {
        if (!(model == source)) {
            others.append(model);
        }
    }
    const quint64 number = ++_lastNumber;
    _waits.append(
        {number, BootloaderReturnMatcher(source, others, inBootloader), std::move(onReturn)});
    _scheduleCheck(); // it may be listed already
    return number;
}

void DeviceReturnWatch::forget(quint64 wait) {
    _waits.removeIf([wait](const Wait& entry) { return entry.number == wait; });
}

void DeviceReturnWatch::_scheduleCheck() {
    if (_checkQueued || _waits.isEmpty()) {
        return;
    }
    _checkQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _checkQueued = false;
            _check();
        },
        Qt::QueuedConnection);
}

bool DeviceReturnWatch::_given(const DeviceHolder& holder) const {
    return std::any_of(_handedOut.cbegin(), _handedOut.cend(),
                       [&holder](const std::weak_ptr<DevicesModelNotifiter>& given) {
                           return given.lock() == holder;
                       });
}

void DeviceReturnWatch::_check() {
    _handedOut.removeIf(
        [](const std::weak_ptr<DevicesModelNotifiter>& given) { return given.expired(); });
    QList<DeviceHolder> candidates;
    QList<DeviceModel> models;
    for (const DeviceHolder& holder : DevicesNotifier::instance()->devices()) {
        if (!_given(holder)) {
            candidates.append(holder);
            models.append(holder->deviceModel);
        }
    }
    QList<BootloaderReturnMatcher> matchers;
    for (const Wait& wait : std::as_const(_waits)) {
        matchers.append(wait.matcher);
    }
    const QList<qsizetype> assigned = assignBootloaderReturns(matchers, models);

    // Taken out of the list before any handler runs: a handler may start or end other waits.
    QList<std::pair<Wait, DeviceHolder>> answered;
    QList<Wait> still;
    for (qsizetype i = 0; i < _waits.size(); ++i) {
        if (assigned[i] >= 0) {
            answered.append({_waits[i], candidates[assigned[i]]});
        } else {
            still.append(_waits[i]);
        }
    }
    _waits = still;
    bool declined = false;
    for (const auto& [wait, holder] : answered) {
        const QString serial = wait.matcher.serialNumber();
        const bool bySerial = !serial.isEmpty() && serialNumberOf(holder->deviceModel) == serial;
        if (wait.onReturn && wait.onReturn(holder, bySerial)) {
            _handedOut.append(holder);
        } else {
            declined = true;
        }
    }
    if (declined) {
        _scheduleCheck(); // a declined holder may be the one another wait is after
    }
}
