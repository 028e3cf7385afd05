#pragma once

#include "store/devices_notifiter.h"
#include "widgets/custom_window.h"

#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <functional>

class QLabel;
class QShortcut;

/// One footer button of the update window.
struct ButtonsArray {
    QString label;
    std::function<void()> actionFun;
};

/// The update window ("/home"): the version of the registry's first device beside the version of
/// the firmware image, "Close" and "Start". It keeps following the registry, its first holder and
/// the configuration while other pages cover it. "Start" runs the device's whole update through
/// DeviceUpdate, the sequence dorv-flash runs.
///
/// Keyboard: Ctrl+Shift+D opens the device list and Ctrl+Shift+C the configuration page in place
/// of this window, for service staff; there is no visible control for either.
class MyCustomDialog : public CustomWindow {
    Q_OBJECT
public:
    explicit MyCustomDialog(QWidget* parent = nullptr);

    /// The part of `text` before its first ":"; the whole text when it has none.
    static QString _extractBeforeColon(const QString& text);
    /// The body for the given version text.
    static QWidget* mainView(const QString& version);
    /// One button per entry, in order, aligned to the right edge and wrapping when narrow.
    static QWidget* footerView(const QList<ButtonsArray>& buttons);
    /// Runs the whole update of `holder` (DeviceUpdate: the jump and the wait when it runs its
    /// application, write address, image, verify, the restart and the wait for the application's
    /// version) and returns at once. The sequence keeps the holder alive and runs to its end
    /// whatever happens to the pages; it ends on the completion page (naming the version the
    /// DORV now runs), the failure page, or, when the verified image's restart could not be
    /// confirmed, the page that says so.
    static void startUpdate(DeviceHolder holder);
    /// Ends the window's update if it is still waiting for the device in its bootloader, without
    /// a result page (the progress page was closed, or "Start" pressed again). Does nothing at
    /// other times: a sequence past the wait runs to its end.
    static void abandonBootloaderWait();
    /// The session is ending (SIGTERM, SIGHUP: `number`). While the window's update runs, it is
    /// stopped at its next safe point (a write after the block under way), ends on its result
    /// page with the reason, and the program ends with status 1; at other times the program
    /// ends at once with status 0.
    static void endOnSignal(int number);

    /// The version text the window shows (before the colon is cut off).
    QString versionText() const { return _version; }
    QLabel* currentVersionLabel() const { return _currentVersionLabel; }
    QLabel* updateVersionLabel() const { return _updateVersionLabel; }
    /// The sentence shown while another program of ours updates the device; null when none is.
    QLabel* busyLabel() const { return _busyLabel; }
    /// The holder the "Start" button on screen acts on; null while it opens the no-device page.
    DevicesModelNotifiter* startTarget() const { return _footerHolder; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void _scheduleBuild();
    void _build();
    void _observeHolder(const DeviceHolder& holder);
    void _showBody();
    void _showFooter(const DeviceHolder& holder);
    void _openRoute(const QString& name);
    bool _isTopOfStack() const;
    void _updateShortcuts();

    QString _version = QStringLiteral("0.0:0");
    /// "<program> (process <pid>)" while another program of ours updates the device.
    QString _busy;
    bool _windowRequested = false;
    bool _buildQueued = false;

    QPointer<DevicesModelNotifiter> _observed;
    QMetaObject::Connection _observedConnection;

    // what is on screen, so that a rebuild only replaces what changed
    QString _shownVersion;
    QString _shownFirmwareVersion;
    QString _shownBusy;
    QPointer<QLabel> _busyLabel;
    bool _footerShown = false;
    DevicesModelNotifiter* _footerHolder = nullptr;
    QPointer<QLabel> _currentVersionLabel;
    QPointer<QLabel> _updateVersionLabel;
    QList<QShortcut*> _shortcuts;
};
