#pragma once

#include <QString>
#include <QtGlobal>

namespace IntExtensions {

/// "0x" followed by the upper-case hexadecimal digits of `value`, zero-filled on the left to at
/// least `padding` characters (a minus sign counts as one). 11123 gives 0x2B73, -5 gives 0x00-5.
QString toHexString(qint64 value, int padding = 4);

} // namespace IntExtensions

using IntExtensions::toHexString;
