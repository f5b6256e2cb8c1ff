// The mail-client configuration block: 54,032 bytes that arrive from the configuration source,
// a file copy or the defaults. Only the fields the system reads or sets are named; every other
// byte is kept as received. Little-endian; texts are NUL-terminated ANSI.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mailcfg {

inline constexpr uint32_t kBlockSize = 54032;

struct MailClientConfig {
    uint8_t bytes[kBlockSize];
};
static_assert(sizeof(MailClientConfig) == kBlockSize);

// Offsets of the fields that are read or set.
namespace field {
inline constexpr size_t kSize = 0;
inline constexpr size_t kNotices = 4;
inline constexpr size_t kReportPath = 5;
inline constexpr size_t kProductName = 1316; // 128 bytes
inline constexpr size_t kProductNameSize = 128;
inline constexpr size_t kPhishingAction = 1708;
inline constexpr size_t kAtStartAction = 24280;
inline constexpr size_t kAtStartSecondAction = 24284;
inline constexpr size_t kRealTimeOn = 33676;
inline constexpr size_t kRealTimeVirus = 33680;
inline constexpr size_t kRealTimeSpam = 33681;
inline constexpr size_t kRealTimePhishing = 33688;
inline constexpr size_t kHeuristicsOn = 40996;
inline constexpr size_t kHeuristicsLevel = 41000;
inline constexpr size_t kHeuristicAction = 41004;
inline constexpr size_t kConfidentialData = 41008;
inline constexpr size_t kDestinationFirst = 41009;
inline constexpr size_t kDestinationSecond = 41270;
inline constexpr size_t kFilterDoubleExtension = 41532;
inline constexpr size_t kFilterDangerousExtension = 41533;
inline constexpr size_t kFilterMimeMismatch = 41534;
inline constexpr size_t kRealTimeAction = 42576; // 0: the source has no configuration yet
inline constexpr size_t kRealTimeSecondAction = 42580;
inline constexpr size_t kOnDemandAction = 44644;
inline constexpr size_t kOnDemandSecondAction = 44648;
inline constexpr size_t kOnDemandHeuristicsOn = 54020;
inline constexpr size_t kOnDemandHeuristicsLevel = 54024;
inline constexpr size_t kOnDemandHeuristicAction = 54028;
} // namespace field

uint32_t ReadU32(const MailClientConfig& block, size_t offset);
void WriteU32(MailClientConfig& block, size_t offset, uint32_t value);
inline uint8_t Byte(const MailClientConfig& block, size_t offset) {
    return block.bytes[offset];
}
// The text at an offset, bounded by `room` bytes (a missing NUL ends it there).
std::string Text(const MailClientConfig& block, size_t offset, size_t room);
// Writes at most room - 1 bytes and a NUL.
void SetText(MailClientConfig& block, size_t offset, size_t room, const std::string& text);
bool IsValid(const MailClientConfig& block);

// Product name by product code (1 to 4); empty for the others.
const char* DefaultProductName(int productCode);
// Puts the product code's name at 1316 when the name there is empty.
void FillEmptyProductName(MailClientConfig& block, int productCode);
// A block of defaults: the table's values, the report path under `installFolder` (with its
// trailing backslash), the product code's name; every other byte 0.
void FillDefaults(MailClientConfig& block, const std::string& installFolder, int productCode);

// A kernel object name with the "Global\" prefix on NT 5.0 and later.
std::string KernelName(const char* name);

} // namespace mailcfg
