/*
 * Computes CRC-32 one byte at a time through a lookup table built at compile time.
 */
#include "common/crc32.h"

#include <array>

namespace {

constexpr std::array<quint32, 256> makeTable() {
    std::array<quint32, 256> table{};
    for (quint32 i = 0; i < 256; ++i) {
        quint32 value = i;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        }
        table[i] = value;
    }
    return table;
}

constexpr std::array<quint32, 256> table = makeTable();

} // namespace

quint32 crc32(const char* data, qsizetype size, quint32 previous) {
    // Inverting previous undoes the final inversion of an earlier call, so crc32(b, n, crc32(a,
    // m)) equals the CRC of a followed by b.
    quint32 crc = ~previous;
    for (qsizetype i = 0; i < size; ++i) {
        crc = table[(crc ^ quint8(data[i])) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}
