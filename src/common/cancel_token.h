#pragma once

#include "common/hid_io.h"

#include <QObject>

#include <atomic>
#include <memory>

/// Asks a request that runs in the background to stop early. The flag reaches a read that is
/// under way on a device's worker thread; the signal wakes a pause on the user-interface thread.
class CancelToken : public QObject {
    Q_OBJECT
public:
    /// Sets the flag and announces it, once.
    void cancel() {
        if (!_flag->exchange(true)) {
            emit cancelled();
        }
    }
    bool isCancelled() const { return _flag->load(); }
    /// For HidHandle::read().
    const HidCancelFlag& flag() const { return _flag; }

signals:
    void cancelled();

private:
    HidCancelFlag _flag = std::make_shared<std::atomic<bool>>(false);
};
