// The one reader of frame bytes: every field read is checked against the end of the view, and
// a view of a part lies inside its parent. A read past the end answers false.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sharewatch {

class Bytes {
public:
    Bytes() = default;
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

    size_t size() const { return size_; }
    const uint8_t* data() const { return data_; }
    bool has(size_t offset, size_t length) const {
        return offset <= size_ && length <= size_ - offset;
    }
    // The part of `length` bytes at `offset`; false when it does not lie inside.
    bool part(size_t offset, size_t length, Bytes* out) const {
        if (!has(offset, length))
            return false;
        *out = Bytes(data_ + offset, length);
        return true;
    }
    // The view cut to its first `length` bytes (no longer than it is).
    Bytes prefix(size_t length) const { return Bytes(data_, length < size_ ? length : size_); }

    bool u8(size_t at, uint8_t* v) const {
        if (!has(at, 1))
            return false;
        *v = data_[at];
        return true;
    }
    bool u16le(size_t at, uint16_t* v) const {
        if (!has(at, 2))
            return false;
        *v = uint16_t(data_[at] | data_[at + 1] << 8);
        return true;
    }
    bool u16be(size_t at, uint16_t* v) const {
        if (!has(at, 2))
            return false;
        *v = uint16_t(data_[at] << 8 | data_[at + 1]);
        return true;
    }
    bool u32le(size_t at, uint32_t* v) const {
        if (!has(at, 4))
            return false;
        *v = uint32_t(data_[at]) | uint32_t(data_[at + 1]) << 8 | uint32_t(data_[at + 2]) << 16 |
             uint32_t(data_[at + 3]) << 24;
        return true;
    }
    bool u32be(size_t at, uint32_t* v) const {
        if (!has(at, 4))
            return false;
        *v = uint32_t(data_[at]) << 24 | uint32_t(data_[at + 1]) << 16 |
             uint32_t(data_[at + 2]) << 8 | uint32_t(data_[at + 3]);
        return true;
    }
    bool u64le(size_t at, uint64_t* v) const {
        uint32_t lo, hi;
        if (!u32le(at, &lo) || !u32le(at + 4, &hi))
            return false;
        *v = uint64_t(hi) << 32 | lo;
        return true;
    }
    // Length in characters of the NUL-terminated string at `at` (8-bit, or UTF-16 when
    // `wide`); false when no terminator comes before the end.
    bool string_length(size_t at, bool wide, size_t* chars) const {
        size_t unit = wide ? 2 : 1;
        for (size_t n = 0;; ++n) {
            if (!has(at, (n + 1) * unit) || n + 1 > SIZE_MAX / unit)
                return false;
            const uint8_t* p = data_ + at + n * unit;
            if (p[0] == 0 && (!wide || p[1] == 0)) {
                *chars = n;
                return true;
            }
        }
    }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

} // namespace sharewatch
