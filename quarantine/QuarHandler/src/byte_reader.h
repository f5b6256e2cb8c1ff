// The one bounds-checked reader of everything that comes from outside (report files, entry
// payloads): every take is checked against what is left, and a failed take leaves the reader
// where it was.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace quarhandler {

class ByteReader {
public:
    explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

    size_t left() const { return bytes_.size() - pos_; }
    size_t position() const { return pos_; }

    // The next `n` bytes; false (nothing taken) when fewer are left.
    bool take(size_t n, std::string_view& out) {
        if (n > left())
            return false;
        out = bytes_.substr(pos_, n);
        pos_ += n;
        return true;
    }
    // A little-endian 32-bit word.
    bool u32(uint32_t& out) {
        std::string_view b;
        if (!take(4, b))
            return false;
        out = uint32_t(uint8_t(b[0])) | uint32_t(uint8_t(b[1])) << 8 |
              uint32_t(uint8_t(b[2])) << 16 | uint32_t(uint8_t(b[3])) << 24;
        return true;
    }
    // The bytes [from, from + n) of the whole input, without moving.
    bool at(size_t from, size_t n, std::string_view& out) const {
        if (from > bytes_.size() || n > bytes_.size() - from)
            return false;
        out = bytes_.substr(from, n);
        return true;
    }
    bool u32_at(size_t from, uint32_t& out) const {
        ByteReader r(bytes_);
        std::string_view skip;
        return r.take(from, skip) && r.u32(out);
    }

private:
    std::string_view bytes_;
    size_t pos_ = 0;
};

// Strips the 1-to-8-byte padding whose last byte is its length and whose other bytes are 0;
// false when the padding is malformed.
inline bool strip_padding(std::string_view padded, std::string_view& out) {
    if (padded.empty())
        return false;
    unsigned p = uint8_t(padded.back());
    if (p < 1 || p > 8 || p > padded.size())
        return false;
    for (size_t i = padded.size() - p; i + 1 < padded.size(); ++i)
        if (padded[i] != 0)
            return false;
    out = padded.substr(0, padded.size() - p);
    return true;
}

// Appends the padding that makes the length a multiple of 8 (1 to 8 bytes).
inline void add_padding(std::string& bytes) {
    unsigned p = 8 - unsigned(bytes.size() % 8);
    bytes.append(p - 1, '\0');
    bytes.push_back(char(p));
}

} // namespace quarhandler
