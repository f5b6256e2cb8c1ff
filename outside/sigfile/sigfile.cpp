// Signature-file format: parse, check and build.
#include "sigfile.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstring>

namespace vrx {

namespace {

// Turns signature files into SigFile objects and back, and turns pattern lists into matcher
// database text. Integers are little-endian, assembled byte by byte so neither host order nor
// alignment matters. Parsing and checking both go through check_header, and parts are copied out
// only after it accepts the whole buffer. Building lays out header, part table and data in that
// order and fills in the digest last.
uint32_t get32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get64(const unsigned char* p) {
    return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32;
}
// Overwrites bytes in place and never grows the string, so the caller must have sized it to hold
// at + 4 bytes.
void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + i] = char((v >> (8 * i)) & 0xff);
}
void put64(std::string& s, size_t at, uint64_t v) {
    put32(s, at, uint32_t(v));
    put32(s, at + 4, uint32_t(v >> 32));
}

bool sha256(const void* data, size_t size, unsigned char out[32]) {
    unsigned int n = 0;
    return EVP_Digest(data, size, out, &n, EVP_sha256(), nullptr) == 1 && n == 32;
}

// Header and digest checks shared by parse and check; gives the part count.
SigStatus check_header(const unsigned char* p, size_t size, uint32_t& parts) {
    // With at least 4 bytes, a wrong magic is reported ahead of the short length; null or shorter
    // input counts as truncated.
    if (!p || size < kSigHeaderSize)
        return size >= 4 && p && std::memcmp(p, kSigMagic, 4) != 0 ? SigStatus::bad_magic
                                                                   : SigStatus::truncated;
    if (std::memcmp(p, kSigMagic, 4) != 0)
        return SigStatus::bad_magic;
    // The word at offset 12 is the file's number, and zero is refused.
    if (get32(p + 4) != kSigFormat || get32(p + 8) != kSigHeaderSize || get32(p + 12) == 0)
        return SigStatus::bad_format;
    uint64_t length = get64(p + 24);
    if (length > size)
        return SigStatus::truncated;
    if (length < size)
        return SigStatus::bad_table; // trailing bytes: not the file its header describes
    parts = get32(p + 20);
    // The sum is done in 64 bits so it cannot wrap, and it must hold before the loop below reads
    // table entries.
    if (parts > kSigMaxParts ||
        uint64_t(kSigHeaderSize) + uint64_t(parts) * kSigPartEntrySize > size)
        return SigStatus::bad_table;
    unsigned char digest[32];
    // The digest covers the part table and the data but not the header, which is where it is
    // stored, at offset 32.
    if (!sha256(p + kSigHeaderSize, size - kSigHeaderSize, digest) ||
        std::memcmp(digest, p + 32, 32) != 0)
        return SigStatus::bad_digest;
    for (uint32_t i = 0; i < parts; ++i) {
        const unsigned char* e = p + kSigHeaderSize + i * kSigPartEntrySize;
        // Widened to 64 bits before adding: offset 0xFFFFFFF0 with length 0x20 gives 0x100000010
        // and is refused, where 32 bits would wrap to 0x10 and pass. Data must also start behind
        // the table.
        uint64_t offset = get32(e + 8), len = get32(e + 12);
        if (get32(e + 4) >= kPartFormatCount || offset + len > size ||
            offset < kSigHeaderSize + uint64_t(parts) * kSigPartEntrySize)
            return SigStatus::bad_table;
    }
    return SigStatus::ok;
}

} // namespace

// Null means the part is not a database: format 0 and values from kPartFormatCount up.
// database_parts and the engine's loader rely on that to skip parts.
const char* sig_format_extension(uint32_t format) {
    static const char* const names[kPartFormatCount] = {nullptr, "ndb", "hdb", "hsb",
                                                        "ldb",   "mdb", "fp"};
    return format < kPartFormatCount ? names[format] : nullptr;
}

// The first part wins when an id occurs twice. The pointer refers into the parts vector, so adding
// or removing parts can invalidate it.
const SigPart* SigFile::part(uint32_t id) const {
    for (const SigPart& p : parts)
        if (p.id == id)
            return &p;
    return nullptr;
}

size_t SigFile::database_parts() const {
    size_t n = 0;
    for (const SigPart& p : parts)
        n += sig_format_extension(p.format) ? 1 : 0;
    return n;
}

const char* sig_status_text(SigStatus status) {
    switch (status) {
    case SigStatus::ok:
        return "valid";
    case SigStatus::truncated:
        return "truncated";
    case SigStatus::bad_magic:
        return "not a signature file";
    case SigStatus::bad_format:
        return "unsupported header";
    case SigStatus::bad_table:
        return "part table out of bounds";
    case SigStatus::bad_digest:
        return "digest mismatch";
    }
    return "unknown";
}

SigStatus check_sigfile(const void* data, size_t size) {
    uint32_t parts = 0;
    return check_header(static_cast<const unsigned char*>(data), size, parts);
}

// On failure `out` is left as it was; on success its old content is replaced completely.
SigStatus parse_sigfile(const void* data, size_t size, SigFile& out) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t parts = 0;
    SigStatus status = check_header(p, size, parts);
    if (status != SigStatus::ok)
        return status;
    out = SigFile{};
    out.number = get32(p + 12);
    out.date = get32(p + 16);
    out.parts.reserve(parts);
    for (uint32_t i = 0; i < parts; ++i) {
        const unsigned char* e = p + kSigHeaderSize + i * kSigPartEntrySize;
        SigPart part;
        part.id = get32(e);
        part.format = get32(e + 4);
        // Needs no bounds test here because check_header has checked this entry's range. The bytes
        // are copied, so the input buffer may go away afterwards.
        part.data.assign(reinterpret_cast<const char*>(p + get32(e + 8)), get32(e + 12));
        out.parts.push_back(std::move(part));
    }
    return SigStatus::ok;
}

// Part data follows the table back to back in vector order: parts of 10 and 5 bytes start at table
// and table + 10, and total is table + 15.
std::string build_sigfile(const SigFile& file) {
    size_t table = kSigHeaderSize + file.parts.size() * kSigPartEntrySize;
    size_t total = table;
    for (const SigPart& part : file.parts)
        total += part.data.size();
    std::string s(total, '\0');
    std::memcpy(s.data(), kSigMagic, 4);
    put32(s, 4, kSigFormat);
    put32(s, 8, kSigHeaderSize);
    // A number of 0 is written as given, but check_header then refuses the result.
    put32(s, 12, file.number);
    put32(s, 16, file.date);
    put32(s, 20, uint32_t(file.parts.size()));
    put64(s, 24, total);
    size_t at = table;
    for (size_t i = 0; i < file.parts.size(); ++i) {
        const SigPart& part = file.parts[i];
        size_t e = kSigHeaderSize + i * kSigPartEntrySize;
        put32(s, e, part.id);
        put32(s, e + 4, part.format);
        put32(s, e + 8, uint32_t(at));
        put32(s, e + 12, uint32_t(part.data.size()));
        std::memcpy(s.data() + at, part.data.data(), part.data.size());
        at += part.data.size();
    }
    unsigned char digest[32];
    // Must come after the loop, since it hashes the finished table and data.
    if (sha256(s.data() + kSigHeaderSize, total - kSigHeaderSize, digest))
        std::memcpy(s.data() + 32, digest, 32);
    return s;
}

SigFile standard_sigfile(uint32_t number, uint32_t date, const std::string& ndb,
                         const std::string& hdb) {
    SigFile f;
    f.number = number;
    f.date = date;
    // Database ids are the base plus the format, so the two never share an id. Empty text adds no
    // part.
    if (!ndb.empty())
        f.parts.push_back({kPartDatabaseBase + kPartNdb, kPartNdb, ndb});
    if (!hdb.empty())
        f.parts.push_back({kPartDatabaseBase + kPartHdb, kPartHdb, hdb});
    // These parts are present even without content, so a lookup by id finds an empty block instead
    // of null.
    for (uint32_t id : {kPartVfs, kPartAnomaly0, kPartAnomaly1, kPartMessages6, kPartGoodware,
                        kPartSettingsDefaults})
        f.parts.push_back({id, kPartRaw, {}});
    return f;
}

// Digits are lower case, high half first (0xAF gives "af"); the engine's MD5 lookup depends on
// this to match its keys.
std::string to_hex(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string s;
    s.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Appends to `ndb`, so several lists can be gathered; lines converted before a bad one stay in it.
// Example: Test.A "abcd" becomes Test.A:0:*:61626364, where 0 means any file type and * any
// offset.
bool patterns_to_ndb(const std::string& list, std::string& ndb, std::string* error) {
    size_t start = 0, line_no = 0;
    while (start < list.size()) {
        size_t end = list.find('\n', start);
        if (end == std::string::npos)
            end = list.size();
        std::string line = list.substr(start, end - start);
        start = end + 1;
        // Blank and comment lines count too, so the number in an error matches the list as seen in
        // an editor.
        ++line_no;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        size_t space = line.find(' ');
        std::string name = line.substr(0, space);
        std::string value = space == std::string::npos
                                ? std::string()
                                : line.substr(line.find_first_not_of(' ', space));
        std::string hex;
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            hex = to_hex(value.data() + 1, value.size() - 2);
        } else {
            // Spaces between digits are allowed. Any other character, or an odd number of digits,
            // empties hex so that the length test below rejects the line.
            for (char c : value)
                if (std::isxdigit(static_cast<unsigned char>(c)))
                    hex += char(std::tolower(static_cast<unsigned char>(c)));
                else if (c != ' ') {
                    hex.clear();
                    break;
                }
            if (hex.size() % 2)
                hex.clear();
        }
        // Eight digits make four bytes, the shortest pattern accepted. A colon in the name would
        // shift the fields of the output line, as it separates them.
        if (name.empty() || name.find(':') != std::string::npos || hex.size() < 8) {
            if (error)
                *error = "line " + std::to_string(line_no) + ": expected <name> <hex or \"text\">";
            return false;
        }
        ndb += name + ":0:*:" + hex + "\n";
    }
    return true;
}

} // namespace vrx
