#include "common/int_extensions.h"

namespace IntExtensions {

QString toHexString(qint64 value, int padding) {
    // The magnitude of the most negative value does not fit in qint64, so work unsigned.
    const bool negative = value < 0;
    const quint64 magnitude = negative ? quint64(0) - quint64(value) : quint64(value);

    QString digits = QString::number(magnitude, 16).toUpper();
    if (negative)
        digits.prepend(QLatin1Char('-'));
    // The sign counts towards the width and the zeros go in front of it (-5 reads 0x00-5):
    // the text form that the device tools have always shown.
    if (digits.size() < padding)
        digits.prepend(QString(padding - digits.size(), QLatin1Char('0')));
    return QStringLiteral("0x") + digits;
}

} // namespace IntExtensions
