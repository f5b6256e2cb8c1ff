// Stand-in of VRXHTML.dll: the script conversion of HTML pages (ordinal 15) that the quarantine
// applies to a sample before it leaves in a report. No Debian library does this conversion, so the
// call answers "not available" (50) and the caller leaves the sample out.
#pragma once

#include "platform/win32.h"

extern "C" {
// Converts `size` bytes of content into the virtual file `output`; 0 when converted, 50
// (not available) here, 87 for a bad argument.
int VrxHtml_ConvertScripts(const unsigned char* content, DWORD size, void* output);
int VRXHTML_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size);
}
