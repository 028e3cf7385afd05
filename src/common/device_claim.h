#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

struct HidEntry;

/// A claim on one DORV that every one of our processes respects: an update holds it exclusively
/// from before its first command until the device is back in its application, and any other
/// command (a version query, a jump from the device list) holds it shared while it talks to the
/// device, so that no report of ours reaches a device another of our processes is writing.
///
/// A claim is a set of lock files, each locked with flock(2): one named after what survives the
/// jump to the bootloader (the serial number, else the USB port the device sits in, else one
/// name for every DORV that has neither), and one per device node the update has used. The
/// kernel releases the locks when the process ends however it ends, so a claim is never stale.
///
/// Inside one process claims do not exclude each other: the process keeps one lock per file and
/// counts its holders (its own registry reads the version of a device its own update writes).
///
/// The lock files live in DORV_LOCK_DIR when set, else /run/lock when it can be written, else
/// $XDG_RUNTIME_DIR, else the temporary directory. A directory that cannot be used is logged
/// once and then claims are given without locks: an update is never refused for want of them.
/// On systems without flock claims are always given.
class DeviceClaim {
public:
    enum class Kind { shared, exclusive };

    /// What a failed take() found.
    struct Refusal {
        /// Another process updates the device: "<program> (process <pid>)", or empty when it
        /// could not be told. Meaningless when onlyShortHolders.
        QString holder;
        /// Only short commands hold the device (a shared claim, or an exclusive one wanted while
        /// this process's own short commands run): worth trying again shortly.
        bool onlyShortHolders = false;
    };

    ~DeviceClaim();
    DeviceClaim(const DeviceClaim&) = delete;
    DeviceClaim& operator=(const DeviceClaim&) = delete;

    /// Takes a claim on the device of `entry` (its identity and its node) at once or not at all.
    /// Null when another holder stands in the way; `refusal` then says who.
    static std::unique_ptr<DeviceClaim> take(const HidEntry& entry, Kind kind,
                                             Refusal* refusal = nullptr);
    /// Adds the node the device came back under (after a jump or a reset) to the claim. False
    /// when another process holds that node (the claim is kept as it was).
    bool addNode(const QByteArray& path, Refusal* refusal = nullptr);

    /// "<program> (process <pid>)" of another process that holds an exclusive claim on the
    /// device, empty when none does (this process's own claims do not count). Takes no claim.
    static QString updatedElsewhere(const HidEntry& entry);

    /// The sentence a user reads when a device is refused because another program updates it.
    static QString busyText(const QString& holder);

    /// The identity part of a device's claim: "serial-<serial number>", "usb-<port>" or
    /// "unidentified". Exposed for tests.
    static QString identityOf(const HidEntry& entry);
    /// The directory the lock files are made in (see the class comment).
    static QString lockDirectory();
    /// The name recorded for this process in the lock files it holds; the executable's file name
    /// unless set.
    static void setProgramName(const QString& name);
    static QString programName();

private:
    DeviceClaim(Kind kind);
    bool _addFile(const QString& name, Refusal* refusal);

    Kind _kind;
    QStringList _files; ///< lock files this claim holds a count on
};
