// Definition-file library vrxmdfs.dll: reads and validates a signature file.
//
// A handle holds one signature file, read from a virtual file at initialisation (type 5: no
// file). Information items (MDFSGetInfoInt / MDFSGetInfoString):
//   1 date (YYYYMMDD; text "YYYY-MM-DD")   2 signature-file number (text too)
//   3 (text) the date as "YYYY-MM-DD hh:mm:ss"
//   3 validity: 1 when the file passed every check of its format, else 0 (always readable)
//   4 number of parts                       5 number of database lines
//   6 file length in bytes                  7 (text only) what the check found
// Results: 0 success; 3 bad handle or argument; 6 item not available (no valid file);
// 22 patch refused (damaged, or made for another base); 5 patch unreadable; 9 output not
// written; 1 buffer too small.
#pragma once

#include <cstdint>

extern "C" {
void* MDFSInitializeMalwareDefinitionFileSystem(void* file, int type);
void MDFSFreeMalwareDefinitionFileSystem(void* handle);
int MDFSGetInfoInt(void* handle, int item, int* value);
int MDFSGetInfoString(void* handle, int item, char* buffer, int size);
int MDFSSetInfoInt(void* handle, int item, int value);
int MDFSSetInfoString(void* handle, int item, const char* text, int length);
int MDFSSetConfigInt(void* handle, int item, int value);
int MDFSSetConfigString(void* handle, int item, const char* text, int length);
int MDFSGetLastError(void* handle);
// Mode 3: applies the patch file (sigpatch.h) to the held file and writes the successor to
// `output`; the held file stays. Paths are Windows paths.
int MDFSUpdateSignatureFile(void* handle, int mode, const char* patch, const char* output);
int vrxmdfs_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size);
}
