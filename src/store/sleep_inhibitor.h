#pragma once

#include <QString>

#include <memory>

/// Holds off sleep, shutdown and idle while firmware is written: a login manager's inhibitor
/// lock ("sleep:shutdown:idle", "Updating DORV firmware", mode "block") asked for over the
/// system bus, without waiting for the answer. One lock serves the whole process, however many
/// updates run; it is released when the last hold goes. Where there is no login manager (no
/// system bus, no service, a refusal) the log says once that sleep cannot be held off, and the
/// update goes on.
class SleepInhibitor {
public:
    /// The lock stays asked for, or held, while a Hold exists.
    using Hold = std::shared_ptr<void>;

    /// A hold on the lock; the first one asks for it. `logTag` tags the log entry if the lock
    /// cannot be had.
    static Hold hold(const QString& logTag);
    /// Whether the login manager's lock is held now.
    static bool isHeld();

    static constexpr const char* what = "sleep:shutdown:idle";
    static constexpr const char* why = "Updating DORV firmware";
};
