// Virtual-file library vrxvfs.dll. A handle owns the virtual files opened through it; they
// are closed with it. Live files of another handle of the process are answered for reading
// and information (never changed or closed here); files that another analysis library made
// (members of packed files) are answered too, but never closed here.
//
// VFSOpen (handle, kind, name, last):
//   "DIS" name: Windows path; last: mode "rb", "r", "wb", "r+b" or "w+b"
//   "SIG" name: an open virtual file holding a signature file; last: pointer to the u32 id of
//         the part (a read-only copy of the part)
//   "EX_" name: Windows path of a message part the mail client saved (read and written in
//         place), or a reference ("kltex:...") to an attachment the mail helper library holds
//         in memory (ex_part.h); last: the name it is shown under
//   "MEM" name: bytes to copy, or null for an empty block; last: pointer to their u32 length
//   "QRT" a quarantine file: a disk file (name and mode as "DIS") whose information text 21,
//         set to a virtual file (or to bytes with their length), is its header: VFSCopy into
//         it writes the header and then the source's content
//   "SEC" name: drive index (0 for A:) of a removable drive: its boot sector, a copy of the
//         512-byte image drives/<letter>.boot beside the drive's description in the machine
//         root; last error 5 without one (no disk), 50 for a drive that is not removable
//   any other kind: null, last error 50 (not available)
// VFSMove to an existing folder puts the file into it under its own name (an attachment part
// under the part's name); VFSDelete and VFSMove of an attachment part mark it gone for the
// mail helper, which then removes the attachment.
// VFSRead / VFSWrite (handle, buffer, size, count, file) -> items moved, -1 on failure; the
// file may also be given first and the buffer last.
// Information items: 0 format, 1 display name, 2 full path, 4 container flag, 6 changed
// (read-only), 200 message format; computed from the content: text 18 the 16 bytes of its MD5
// (a buffer of at least 16), text 23 a label of its kind found by its first bytes ("EXE",
// "ZIP", "PDF", "OLE", "XML", "ELF", "GZIP", "RAR"; content of no known kind has none: 3),
// integer 205 1 once a disk file (or attachment part) was deleted under it (else as set);
// others are kept as set.
// Configuration texts: 0 a further virtual-file library (loaded when it exists, else 5); a
// memory back end (memstrm.dll, exporting MemStrm_Create) then makes the "MEM" files,
// 2 identity 1, 3 identity 2, 4 signature folder.
// Results: 0 success; 1 buffer too small (last error 1); 3 bad handle, file or argument;
// 4 copy failed; 5 not found; 6 no such part; 50 kind not available. VFSGetLastError tells
// the last failure of the handle.
#pragma once

#include <cstdint>

extern "C" {
void* VFSInitializeVirtualFileSystem(int flags);
int VFSFreeVirtualFileSystem(void* handle);
int VFSUpdateSystem(void* handle, void* file, int type);
void* VFSOpen(void* handle, const char* kind, const void* name, const void* last);
int VFSClose(void* handle, void* file);
int VFSCopy(void* handle, void* destination, void* source);
int VFSMove(void* handle, void* file, const char* destination);
int VFSDelete(void* handle, void* file);
int VFSRename(void* handle, void* file, const char* name);
int64_t VFSFilelength(void* handle, void* file);
int VFSSeek(void* handle, void* file, int64_t offset, int origin);
int64_t VFSTell(void* handle, void* file);
int64_t VFSRead(void* handle, void* a, uint64_t size, uint64_t count, void* b);
int64_t VFSWrite(void* handle, void* a, uint64_t size, uint64_t count, void* b);
int VFSChsize(void* handle, void* file, int64_t size);
int VFSGetInfoInt(void* handle, void* file, int item, int* value);
int VFSSetInfoInt(void* handle, void* file, int item, int value);
int VFSGetInfoString(void* handle, void* file, int item, char* buffer, int size);
int VFSSetInfoString(void* handle, void* file, int item, const char* text, int length);
int VFSSetConfigInt(void* handle, int item, int value);
int VFSSetConfigString(void* handle, int item, const char* text, int length);
int VFSGetLastError(void* handle);
int VFSStripConfidentialInformation(void* handle, void* a2, void* a3);
int vrxvfs_TestControl(int command, const char* name, long long value, char* buffer, unsigned size);
}
