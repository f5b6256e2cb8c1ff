// Stand-in of memstrm.dll: the growable memory stream behind the virtual-file library's "MEM"
// files. The quarantine registers it with its virtual-file library instance (configuration
// text 0); that library then makes its memory files here. A stream starts with room for 1024
// bytes and doubles its room as it grows.
#pragma once

#include <cstdint>

extern "C" {
// A new stream holding a copy of `size` bytes at `data` (none when data is null): a virtual
// file (vfile.h) owned by the caller, who destroys it through its virtual destructor. Null
// when memory runs out.
void* MemStrm_Create(const void* data, uint64_t size);
// The room a stream has reserved (its capacity), -1 for a pointer that is no stream of here.
int64_t MemStrm_Capacity(void* stream);
int memstrm_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size);
}
