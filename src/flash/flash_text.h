#pragma once

// What dorv-flash's commands show of a device and how they name things, in text and in JSON.

#include "store/devices_notifiter.h"

#include <QJsonObject>
#include <QString>

namespace flashtext {

/// The JSON field that names an event, and the one that names the device it is about.
inline const QString eventKey = QStringLiteral("event");
inline const QString deviceKey = QStringLiteral("device");

QString pad(const QString& text, qsizetype width);
/// The version a list shows: what the device answered, "0.0" when nothing could be read. A
/// device in its bootloader is not asked.
QString shownVersion(const DeviceModel& model);
/// "application" or "bootloader".
QString modeText(const DeviceModel& model);
/// A device as list --json gives it.
QJsonObject deviceJson(const DeviceModel& model);
/// "1 byte", "40960 bytes".
QString bytesText(qint64 count);

} // namespace flashtext
