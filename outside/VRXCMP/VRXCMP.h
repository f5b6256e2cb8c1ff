// Stand-in of VRXCMP.dll, the compound container library: a container is a zip archive over a
// virtual file (vfile.h: a disk or memory file of the virtual-file library, or one another
// library made). Entries are stored as they are given (the quarantine hands them packed and
// enciphered). Reading an opened container checks every member against the central directory
// and its CRC; nothing is ever patched in place: closing with changes writes a complete new
// archive. For a disk file that is "<file>.<pid>.tmp" beside it (written by libzip, flushed),
// renamed over the file, with the folder flushed; the virtual file then reads the new file.
// For a memory file the new archive replaces its content.
//
// The pack call makes a one-member archive of a virtual file's content (method 9 only, with
// the pack parameter "MBLEK"): deflated at a fast level, or stored when deflating does not
// shrink it. The unpack call writes the first member of such an archive into a virtual file.
//
// Results: 0 success; 1 a damaged archive or member (or a CRC mismatch); 3 a bad handle,
// virtual file or argument (also an unknown method or parameter); 4 a write that failed;
// 5 no such entry; 9 out of memory.
#pragma once

#include <cstdint>

extern "C" {
// A new empty container that a close with save writes over `file`.
void* CMP_Create(void* file);
// The container that `file` holds; null for an empty file or a damaged archive.
void* CMP_Open(void* file);
// Adds (or replaces, names compared ignoring case) an entry read from `source` at close:
// `source` must stay open until then.
int CMP_AddEntry(void* container, const char* name, void* source);
int CMP_DeleteEntry(void* container, const char* name);
// The number of entries, -1 for a bad handle.
int CMP_EntryCount(void* container);
// The name of entry `index` (0 first) into `buffer` of `size` bytes with its NUL.
int CMP_EntryName(void* container, int index, char* buffer, int size);
// The size of an entry, -1 when there is no such entry.
int64_t CMP_EntrySize(void* container, const char* name);
// Writes the whole entry into `destination` (truncated first).
int CMP_ReadEntry(void* container, const char* name, void* destination);
// Closes the container; with `save` non-zero and changes made, writes it first (a failed
// write leaves the file as it was and still closes the container).
int CMP_Close(void* container, int save);
int CMP_Pack(void* source, void* destination, int method, const char* parameter);
int CMP_Unpack(void* packed, void* destination);
int VRXCMP_TestControl(int command, const char* name, long long value, char* buffer, unsigned size);
}
