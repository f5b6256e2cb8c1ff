// Signature files ("klt.sig", "kltexp.sig", "kltt.sig"): a 64-byte header of ours, a table of
// parts and the parts' bytes. Parts with a database format hold the matching engine's own
// text databases; the others are opaque blocks that a library reads by part identifier.
//
// Layout (little-endian):
//   0  char[4] "VSIG"          4  u32 format (1)          8  u32 header size (64)
//   12 u32 signature-file number (never 0)                16 u32 date (YYYYMMDD)
//   20 u32 part count          24 u64 total file length
//   32 u8[32] SHA-256 of every byte after the header
//   64 part table: count x {u32 id, u32 format, u32 offset from file start, u32 length}
//   then the part bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vrx {

constexpr char kSigMagic[4] = {'V', 'S', 'I', 'G'};
constexpr uint32_t kSigFormat = 1;
constexpr uint32_t kSigHeaderSize = 64;
constexpr uint32_t kSigPartEntrySize = 16;
constexpr uint32_t kSigMaxParts = 4096;

// Part formats: 0 an opaque block; the others a database of the matching engine, written to
// a file with the extension of sig_format_extension() when the engine is built.
enum SigPartFormat : uint32_t {
    kPartRaw = 0,
    kPartNdb = 1, // extended patterns: name:target:offset:hex
    kPartHdb = 2, // MD5 hashes: md5:size:name
    kPartHsb = 3, // SHA hashes: sha:size:name
    kPartLdb = 4, // logical signatures
    kPartMdb = 5, // PE section hashes
    kPartFp = 6,  // allow list of MD5 hashes
    kPartFormatCount = 7,
};
const char* sig_format_extension(uint32_t format); // null for raw or unknown formats

// Part identifiers the layer and the libraries open as "SIG" virtual files.
constexpr uint32_t kPartVfs = 0xD110D11;
constexpr uint32_t kPartAnomaly0 = 0xAD500001;
constexpr uint32_t kPartAnomaly1 = 0xF151600; // also message filtering, update type 5
constexpr uint32_t kPartMessages6 = 0xA50A500;
constexpr uint32_t kPartGoodware = 0xDE00001;
constexpr uint32_t kPartSettingsDefaults = 0x45585400;
// Identifiers of database parts written by build_standard(): kPartDatabaseBase + format.
constexpr uint32_t kPartDatabaseBase = 0x5D000000;

struct SigPart {
    uint32_t id = 0;
    uint32_t format = kPartRaw;
    std::string data;
};

struct SigFile {
    uint32_t number = 0; // signature-file number
    uint32_t date = 0;   // YYYYMMDD
    std::vector<SigPart> parts;

    const SigPart* part(uint32_t id) const;
    size_t database_parts() const;
};

enum class SigStatus {
    ok,
    truncated,  // shorter than its header or its recorded length
    bad_magic,  // not a signature file
    bad_format, // another format version, header size or a zero number
    bad_table,  // part table or a part outside the file, too many parts, unknown format
    bad_digest, // content does not match its digest
};
const char* sig_status_text(SigStatus status);

// Checks and splits a whole file.
SigStatus parse_sigfile(const void* data, size_t size, SigFile& out);
// Only the header and digest checks, without copying the parts.
SigStatus check_sigfile(const void* data, size_t size);
// Writes the file bytes (digest and length filled in).
std::string build_sigfile(const SigFile& file);
// A file with the given databases plus an empty block for every part identifier the layer
// opens, so that every "SIG" open of a fresh file succeeds.
SigFile standard_sigfile(uint32_t number, uint32_t date, const std::string& ndb,
                         const std::string& hdb = {});
// ndb lines from a pattern list: each non-empty line "<name> <hex bytes>" (or
// "<name> \"<text>\"") becomes "<name>:0:*:<hex>"; false with a message on a bad line.
bool patterns_to_ndb(const std::string& list, std::string& ndb, std::string* error);
// Lower-case hex of bytes.
std::string to_hex(const void* data, size_t size);

} // namespace vrx
