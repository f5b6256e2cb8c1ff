// Bounds-checked reader of untrusted bytes (files, shared memory, packets): every read checks
// that the bytes are there before it touches them and answers false when they are not; the
// cursor then stays where it was. Sums of offsets and lengths are checked for overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace common {

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

    size_t offset() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }
    // True when `count` items of `itemSize` bytes each lie between the cursor and the end.
    bool has(size_t count, size_t itemSize) const {
        return itemSize == 0 || count <= remaining() / itemSize;
    }

    // A little-endian 32-bit number at the cursor.
    bool u32le(uint32_t* out) {
        if (!has(1, 4))
            return false;
        const uint8_t* p = data_ + pos_;
        *out = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        pos_ += 4;
        return true;
    }

    // The next `length` bytes, without copying.
    bool bytes(size_t length, const uint8_t** out) {
        if (!has(length, 1))
            return false;
        *out = data_ + pos_;
        pos_ += length;
        return true;
    }

    // A reader over `length` bytes at `offset` from the start.
    bool sub(size_t offset, size_t length, ByteReader* out) const {
        size_t end;
        if (!add(offset, length, &end) || end > size_)
            return false;
        *out = ByteReader(data_ + offset, length);
        return true;
    }

    // a + b, false on overflow.
    static bool add(size_t a, size_t b, size_t* out) {
        if (a > SIZE_MAX - b)
            return false;
        *out = a + b;
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Little-endian 32-bit number at the start of a block the caller has checked to hold 4 bytes.
inline uint32_t load_u32le(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store_u32le(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

} // namespace common
