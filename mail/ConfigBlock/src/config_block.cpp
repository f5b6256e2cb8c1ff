/*
 * Reads and writes fields of the raw block by byte offset and builds its default contents.
 * FillDefaults clears the block first, because its tables list only nonzero values and the product
 * name is filled in only where its first byte is 0. The accessors check no bounds, so offset plus
 * width must lie inside the block.
 */
#include "mailconfig/config_block.h"

#include "platform/win32.h"

#include <cstring>

namespace mailcfg {

uint32_t ReadU32(const MailClientConfig& block, size_t offset) {
    uint32_t value;
    // Copied bytewise because an offset need not be aligned for a 32-bit access.
    std::memcpy(&value, block.bytes + offset, sizeof value);
    return value;
}

void WriteU32(MailClientConfig& block, size_t offset, uint32_t value) {
    std::memcpy(block.bytes + offset, &value, sizeof value);
}

std::string Text(const MailClientConfig& block, size_t offset, size_t room) {
    const char* start = reinterpret_cast<const char*>(block.bytes + offset);
    return std::string(start, strnlen(start, room));
}

void SetText(MailClientConfig& block, size_t offset, size_t room, const std::string& text) {
    // `room` must be at least 1. With room 128, a text of 300 gives n = 127 and the NUL lands in
    // the last byte.
    const size_t n = text.size() < room ? text.size() : room - 1;
    std::memcpy(block.bytes + offset, text.data(), n);
    block.bytes[offset + n] = 0;
}

bool IsValid(const MailClientConfig& block) {
    return ReadU32(block, field::kSize) == kBlockSize;
}

const char* DefaultProductName(int productCode) {
    switch (productCode) {
    case 1:
        return "Antivirus";
    case 2:
        return "Qimra Workplace Shield";
    case 3:
        return "Nyra";
    case 4:
        return "Qimra Fleet Shield";
    default:
        return "";
    }
}

void FillEmptyProductName(MailClientConfig& block, int productCode) {
    // A code outside 1 to 4 writes an empty text, so the name stays empty.
    if (block.bytes[field::kProductName] == 0)
        SetText(block, field::kProductName, field::kProductNameSize,
                DefaultProductName(productCode));
}

namespace {

struct Word {
    size_t offset;
    uint32_t value;
};
// The defaults that are not 0, as data.
constexpr Word kDefaultWords[] = {
    {field::kSize, kBlockSize},
    {1708, 4},
    {24280, 5},
    {24284, 3},
    {41000, 1},
    {41004, 6},
    {42576, 1},
    {42580, 2},
    {44644, 1},
    {44648, 2},
    {54024, 1},
};
// Single bytes set to 1. Where the next three bytes stay 0, as at 40996 and 54020, the field also
// reads as the 32-bit value 1.
constexpr size_t kDefaultOnes[] = {
    4,     33676, 33677, 33678, 33679, 33680, 33682, 33683, 33684, 33685,
    33686, 33687, 33688, 40996, 42587, 42588, 44655, 44656, 44657, 54009,
    54011, 54012, 54013, 54014, 54015, 54020, 44640, 46706, 54010, 54016,
};

} // namespace

void FillDefaults(MailClientConfig& block, const std::string& installFolder, int productCode) {
    std::memset(block.bytes, 0, kBlockSize);
    for (const Word& w : kDefaultWords)
        WriteU32(block, w.offset, w.value);
    for (size_t offset : kDefaultOnes)
        block.bytes[offset] = 1;
    // 522 bytes from offset 5 end at 526, well before the product name at 1316.
    SetText(block, field::kReportPath, 522, installFolder + "qimra.rpt");
    FillEmptyProductName(block, productCode);
}

std::string KernelName(const char* name) {
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    // If the version query fails, the name goes without the prefix.
    const bool nt5 = GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT &&
                     version.dwMajorVersion >= 5;
    return nt5 ? std::string("Global\\") + name : std::string(name);
}

} // namespace mailcfg
