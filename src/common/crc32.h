#pragma once

#include <QtGlobal>

/// The CRC-32 of zip and Ethernet (reflected polynomial 0xEDB88320, initial value and final
/// mask all ones) over `size` bytes. `previous` is the result for the bytes before, so that a
/// long run can be taken in parts; 0 to start.
quint32 crc32(const char* data, qsizetype size, quint32 previous = 0);
