#pragma once

#include "store/devices_notifiter.h"

#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

/// Opens the confirmation dialog ("Cancel", "OK") over the current page. Completes once it has
/// been closed, whichever way; "OK" runs `onConfirm` after closing. Without `onConfirm` there is
/// nothing to confirm: the dialog is an alert with "OK" alone. Opens nothing (and completes at
/// once) without a navigator.
QCoro::Task<> showWindowsConfirmDialog(const QString& message,
                                       std::function<void()> onConfirm = {});

/// The device list's update flow: information dialog, progress dialog with the sequence,
/// completion dialog (reboot after "Ok") or failure dialog.
void showDeviceInfoDialog(const DeviceHolder& holder);
void showUpdateProgressDialog(const DeviceHolder& holder);
void showUpdateCompletedDialog(const DeviceHolder& holder);
void showUpdateFailedDialog();
