// Stand-in of VRXPACK.dll: the macro conversion of office documents (ordinal 73) that the
// quarantine applies to a sample before it leaves in a report. No Debian library does this
// conversion, so the call answers "not available" (50) and the caller leaves the sample out.
#pragma once

#include "platform/win32.h"

extern "C" {
// Converts `size` bytes of content into the virtual file `output`; 0 when converted, 50
// (not available) here, 87 for a bad argument.
int VrxPack_ConvertMacros(const unsigned char* content, DWORD size, void* output);
int VRXPACK_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size);
}
