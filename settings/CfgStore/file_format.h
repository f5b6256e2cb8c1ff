// The settings file: header slots, the parser of its bytes (every body version), the writer and
// the reading and writing of one file.
#pragma once

#include "store.h"

#include <span>
#include <string>
#include <vector>

namespace cfgstore {

// Offsets of the header fields.
inline constexpr size_t kHeaderRestSize = 0;
inline constexpr size_t kHeaderMark = 4;
inline constexpr size_t kHeaderVersion = 6;
inline constexpr size_t kHeaderMinReader = 8;
inline constexpr size_t kHeaderReserved = 10;
inline constexpr size_t kHeaderJobCount = 12;
inline constexpr size_t kSlotFurtherJobs = 16;
inline constexpr size_t kSlotJob = 20;
inline constexpr size_t kSlotItemArray = 24;
inline constexpr size_t kSlotGeneral = 28;
inline constexpr size_t kSlotFirstModule = 32; // 0x2001; 4 bytes per section up to 0x200D
inline constexpr size_t kSlotEnd = 84;
inline constexpr uint32_t kHeaderRestBytes = 84;
inline constexpr uint16_t kNewestReadable = 22; // minimum reader versions above it are refused
// Element sizes of the 0x200A record arrays in files older than version 22.
inline constexpr uint32_t kOldRuleElementBytes = 284;
inline constexpr uint32_t kOldRangeElementBytes = 8;
// Largest settings file read (bytes); a bigger file counts as damaged.
inline constexpr uint64_t kMaxStoreFileBytes = 64u << 20;

inline size_t ModuleSlot(uint32_t section) {
    return kSlotFirstModule + 4 * (section - kFirstModule);
}

uint32_t HeaderField32(const std::array<uint8_t, kHeaderBytes>& h, size_t offset);
uint16_t HeaderField16(const std::array<uint8_t, kHeaderBytes>& h, size_t offset);
void SetHeaderField32(std::array<uint8_t, kHeaderBytes>& h, size_t offset, uint32_t value);
void SetHeaderField16(std::array<uint8_t, kHeaderBytes>& h, size_t offset, uint16_t value);

// Parses a whole file into cfg, which the caller has reset to the built-in tables (sections the
// file lacks keep those values). Result kOk, kFailed (damaged) or kNewerFormat; version is the
// file's format version. Never reads outside bytes.
int ParseStoreFile(std::span<const uint8_t> bytes, Config& cfg, uint16_t& version);

// The bytes of a version-22 file of cfg. Throws FormatError when a scrambled string holds the
// scramble byte (it would come back cut).
std::vector<uint8_t> SerializeStore(const Config& cfg);

enum class FileRead { Ok, CannotOpen, Damaged, Newer };
// The whole bytes of a file: Ok, CannotOpen, or Damaged when it is larger than
// kMaxStoreFileBytes or cannot be read whole.
FileRead ReadFileBytes(const std::string& path, std::vector<uint8_t>& bytes);
// Reads and parses one file into cfg (preset as for ParseStoreFile).
FileRead ReadStoreFile(const std::string& path, Config& cfg, uint16_t& version);
// Writes the bytes of SerializeStore into a file opened for writing at its start, in several
// calls. False on any failure.
bool WriteStoreBytes(HANDLE file, std::span<const uint8_t> bytes);

// The extension defaults list of an ExtensionDefaultsBlob: entries of u32 text length, text,
// u32 mask, ended by a length of 0. Nothing when the bytes end first or an entry is not an
// extension text (longer than kMaxExtensionDefaultText or holding control bytes).
inline constexpr uint32_t kMaxExtensionDefaultText = 259;
// How far the blob given without a length is looked at (bytes).
inline constexpr size_t kMaxExtensionDefaultsBlob = 1u << 20;
std::optional<ExtensionDefaults> ParseExtensionDefaults(std::span<const uint8_t> bytes);
// The extent of a blob given without a length: its bytes up to and with the closing entry,
// walked entry by entry and never further than memory that is readable (probed a page at a
// time) and kMaxExtensionDefaultsBlob. Nothing when no closing entry lies within them or an
// entry's text is too long.
std::optional<size_t> ExtensionDefaultsExtent(const void* blob);

} // namespace cfgstore
