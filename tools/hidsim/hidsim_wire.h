#pragma once

// The messages between hidsim-broker and libhidsim-client.so: one Unix SOCK_SEQPACKET
// connection per open handle (and one per enumeration), each request answered by one message.
//
//   'E' vid:u16 pid:u16          -> count:u32, then count device infos
//   'O' path:str                 -> ok:i32 errno:i32 error:wstr
//   'W' report:bytes             -> result:i32 error:wstr
//   'R' length:u32 ms:i32        -> result:i32 report:bytes error:wstr
//   'N' nonblocking:i32          -> result:i32
//   'S' which:i32 (0 maker, 1 product, 2 serial) -> result:i32 text:wstr
//   'I'                          -> count:u32 (0 or 1), then a device info
//
// A device info: path:str vid:u16 pid:u16 serial:wstr release:u16 manufacturer:wstr
// product:wstr usagePage:u16 usage:u16 interface:i32. Numbers are in the host's byte order (both
// ends run on one machine); str and bytes are u32 length + bytes; wstr is u32 count + wchar_t.

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace hidsim::wire {

/// The largest message either side sends.
constexpr size_t maxMessage = 1 << 16;

class Writer {
public:
    template<typename T> Writer& number(T value) {
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        bytes.insert(bytes.end(), p, p + sizeof value);
        return *this;
    }
    Writer& data(const void* from, size_t length) {
        number(uint32_t(length));
        const auto* p = static_cast<const uint8_t*>(from);
        bytes.insert(bytes.end(), p, p + length);
        return *this;
    }
    Writer& text(const std::string& value) { return data(value.data(), value.size()); }
    Writer& wide(const wchar_t* value) {
        const size_t count = value != nullptr ? std::wcslen(value) : 0;
        number(uint32_t(count));
        const auto* p = reinterpret_cast<const uint8_t*>(value);
        bytes.insert(bytes.end(), p, p + count * sizeof(wchar_t));
        return *this;
    }
    std::vector<uint8_t> bytes;
};

/// Reads what a Writer wrote; a message cut short reads as zeros and empty texts, and ok()
/// turns false.
class Reader {
public:
    Reader(const uint8_t* data, size_t size)
        : _data(data)
        , _size(size) {}
    template<typename T> T number() {
        T value{};
        if (_take(sizeof value)) {
            std::memcpy(&value, _data + _at - sizeof value, sizeof value);
        }
        return value;
    }
    std::vector<uint8_t> data() {
        const uint32_t length = number<uint32_t>();
        if (!_take(length)) {
            return {};
        }
        return std::vector<uint8_t>(_data + _at - length, _data + _at);
    }
    std::string text() {
        const std::vector<uint8_t> bytes = data();
        return std::string(bytes.begin(), bytes.end());
    }
    std::wstring wide() {
        const uint32_t count = number<uint32_t>();
        if (count > _size || !_take(size_t(count) * sizeof(wchar_t))) {
            return {};
        }
        std::wstring value(count, L'\0');
        std::memcpy(value.data(), _data + _at - count * sizeof(wchar_t), count * sizeof(wchar_t));
        return value;
    }
    bool ok() const { return _ok; }

private:
    bool _take(size_t length) {
        if (!_ok || length > _size - _at) {
            _ok = false;
            return false;
        }
        _at += length;
        return true;
    }
    const uint8_t* _data;
    size_t _size;
    size_t _at = 0;
    bool _ok = true;
};

} // namespace hidsim::wire
