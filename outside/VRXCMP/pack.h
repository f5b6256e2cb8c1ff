// The pack call of VRXCMP.dll: a one-member archive of a content, and that member back.
#pragma once

#include "vfile.h"

namespace vrxcmp {

// The pack method and parameter the container library knows.
inline constexpr int kPackMethod = 9;
inline constexpr const char* kPackParameter = "MBLEK";

// 0 or a result code of VRXCMP.h.
int pack(vrx::VirtualFile& source, vrx::VirtualFile& destination);
int unpack(vrx::VirtualFile& packed, vrx::VirtualFile& destination);

} // namespace vrxcmp
