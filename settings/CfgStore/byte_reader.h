// The one bounds-checked reader over untrusted bytes: every read checks the bytes that remain
// and throws FormatError instead of reading past the end; sums are checked for overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>

namespace cfgstore {

struct FormatError : std::runtime_error {
    FormatError() : std::runtime_error("malformed settings data") {}
};

class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    size_t position() const { return pos_; }
    size_t remaining() const { return bytes_.size() - pos_; }

    uint32_t u32() {
        uint8_t b[4];
        copy(b, 4);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    uint8_t u8() {
        uint8_t b;
        copy(&b, 1);
        return b;
    }
    // Copies n bytes out.
    void copy(void* out, size_t n) {
        need(n);
        if (n)
            std::memcpy(out, bytes_.data() + pos_, n);
        pos_ += n;
    }
    // The next n bytes, consumed.
    std::span<const uint8_t> take(size_t n) {
        need(n);
        auto s = bytes_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    void skip(uint64_t n) {
        need(n);
        pos_ += size_t(n);
    }
    // Fails unless count items of at least minBytes each can still follow (before allocating).
    void need_items(uint64_t count, uint64_t minBytes) {
        if (minBytes && count > remaining() / minBytes)
            throw FormatError();
    }

private:
    void need(uint64_t n) const {
        if (n > remaining())
            throw FormatError();
    }

    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

} // namespace cfgstore
