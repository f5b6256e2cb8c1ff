// The token each process of the root was started with, kept beside its process record so that
// OpenProcessToken can open the token of another process.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <string>

namespace winlayer {

// Writes <root>/processes/<pid>.token: the start time and the serialised token.
void record_process_token(DWORD pid, uint64_t start, const std::string& token_text);
// The serialised token of the live process (pid, start); false when none was kept.
bool recorded_process_token(DWORD pid, uint64_t start, std::string& token_text);

} // namespace winlayer
