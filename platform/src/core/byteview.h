// Bounds-checked reads of little-endian records at offsets of an untrusted byte block (files
// and sections read from disk): every read checks offset and length first, with overflow-safe
// sums, and answers false when the bytes are not there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace winlayer {

class ByteView {
public:
    ByteView() = default;
    ByteView(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

    // True when `length` bytes lie at `offset`.
    bool has(size_t offset, size_t length) const {
        return offset <= size_ && length <= size_ - offset;
    }
    bool u8(size_t offset, uint8_t& out) const {
        if (!has(offset, 1))
            return false;
        out = data_[offset];
        return true;
    }
    bool u16(size_t offset, uint16_t& out) const {
        if (!has(offset, 2))
            return false;
        out = static_cast<uint16_t>(data_[offset] | data_[offset + 1] << 8);
        return true;
    }
    bool u32(size_t offset, uint32_t& out) const {
        if (!has(offset, 4))
            return false;
        out = uint32_t(data_[offset]) | uint32_t(data_[offset + 1]) << 8 |
              uint32_t(data_[offset + 2]) << 16 | uint32_t(data_[offset + 3]) << 24;
        return true;
    }
    // A view of `length` bytes at `offset`.
    bool sub(size_t offset, size_t length, ByteView& out) const {
        if (!has(offset, length))
            return false;
        out = ByteView(data_ + offset, length);
        return true;
    }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

} // namespace winlayer
