/*
 * Helpers that turn a DeviceModel into the texts and JSON fields of the device listing, and a byte
 * count into words.
 */
#include "flash/flash_text.h"

#include "store/bootloader_return.h"

namespace flashtext {

QString pad(const QString& text, qsizetype width) {
    return text.leftJustified(width);
}

QString shownVersion(const DeviceModel& model) {
    const QString version = model.version;
    // An empty version or "0.0:0" shows as "0.0", the mark the help text gives for an unreadable
    // version.
    return version == QLatin1String("0.0:0") || version.isEmpty() ? QStringLiteral("0.0") : version;
}

QString modeText(const DeviceModel& model) {
    return model.isEl ? QStringLiteral("bootloader") : QStringLiteral("application");
}

QJsonObject deviceJson(const DeviceModel& model) {
    return {{eventKey, QStringLiteral("device")},
            {QStringLiteral("path"), model.id},
            {QStringLiteral("vendorId"), model.vid},
            {QStringLiteral("productId"), model.pid},
            {QStringLiteral("usagePage"), model.usagePage},
            {QStringLiteral("product"), model.name},
            {QStringLiteral("serialNumber"), serialNumberOf(model)},
            {QStringLiteral("mode"), modeText(model)},
            {QStringLiteral("version"), shownVersion(model)}};
}

QString bytesText(qint64 count) {
    // Singular only for exactly 1, so 0 gives "0 bytes".
    return count == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(count);
}

} // namespace flashtext
