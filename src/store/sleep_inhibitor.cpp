/*
 * Shares one inhibitor lock among every caller through a process-wide weak pointer. The first
 * hold() makes the shared Lock, records it and sends the Inhibit call without waiting; later holds
 * get the same object while any hold still exists. When the answer comes, the callback stores the
 * descriptor only if some hold still wants the lock, so the lock's life follows the last hold.
 * isHeld() reads the same weak pointer. Each way of failing is logged at most once per process.
 */
#include "store/sleep_inhibitor.h"

#include "store/logs_notifiter.h"

#include <QCoreApplication>

#ifdef DORV_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#endif

namespace {

/// The lock while holds exist: the descriptor the login manager gave, once it has answered.
struct Lock {
#ifdef DORV_HAVE_DBUS
    QDBusUnixFileDescriptor descriptor; ///< closing our copy releases the lock
#endif
    bool held = false;
};

// A function-local static, so it exists on first use; being weak, it never keeps the Lock alive,
// and the lock ends when the last Hold goes.
std::weak_ptr<Lock>& current() {
    static std::weak_ptr<Lock> lock;
    return lock;
}

void noteUnavailable(const QString& tag, const QString& why) {
    // One flag for the whole process: only the first reason, of whatever kind, reaches the log.
    static bool told = false;
    if (told) {
        return;
    }
    told = true;
    LogsNotifiter::instance()->addLog(
        tag, QStringLiteral("Sleep and shutdown cannot be held off during the update (%1); the "
                            "update goes on.")
                 .arg(why));
}

} // namespace

SleepInhibitor::Hold SleepInhibitor::hold(const QString& logTag) {
    // A later caller shares the existing Lock, converted to a Hold, and sends no second Inhibit
    // call, even while the first answer is pending.
    if (std::shared_ptr<Lock> existing = current().lock()) {
        return existing;
    }
    auto lock = std::make_shared<Lock>();
    current() = lock;
#ifdef DORV_HAVE_DBUS
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        noteUnavailable(logTag, QStringLiteral("no system bus: ") + bus.lastError().message());
        // The Hold is still given, so callers go on as usual; held stays false.
        return lock;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    const QString who = QCoreApplication::applicationName().isEmpty()
                            ? QStringLiteral("DORV Updater")
                            : QCoreApplication::applicationName();
    call << QString::fromLatin1(what) << who << QString::fromLatin1(why) << QStringLiteral("block");
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    // Weak, so a pending answer does not keep alive a lock whose holds are all gone.
    const std::weak_ptr<Lock> waiting = lock;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [waiting, logTag](QDBusPendingCallWatcher* answered) {
                         answered->deleteLater();
                         const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *answered;
                         // On a refusal or missing service, held stays false.
                         if (reply.isError()) {
                             noteUnavailable(logTag, reply.error().message());
                             return;
                         }
                         // a lock no longer wanted is released as its descriptor goes here
                         if (const std::shared_ptr<Lock> wanted = waiting.lock()) {
                             wanted->descriptor = reply.value();
                             // A reply without a valid descriptor leaves the lock unheld.
                             wanted->held = wanted->descriptor.isValid();
                         }
                     });
#else
    noteUnavailable(logTag, QStringLiteral("built without D-Bus"));
#endif
    return lock;
}

bool SleepInhibitor::isHeld() {
    const std::shared_ptr<Lock> lock = current().lock();
    return lock && lock->held;
}
