// The LocalSystem test, the textual SID form and the configuration records' checksum step.
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

namespace qelement {

bool IsLocalSystem();
// "S-1-..." into a LocalAlloc'ed text the caller frees with LocalFree.
bool SidToText(PSID sid, char** text);
// The reflected CRC-32 step (polynomial 0xEDB88320) with no inversion before or after.
uint32_t Crc32Update(const void* data, uint32_t start, size_t length);

} // namespace qelement
