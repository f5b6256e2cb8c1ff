// Stand-in for the sample-saving library vrxsv.dll that the engine access layer loads by name.
// SVSaveFile keeps a copy of the virtual file's content in the sample folder (SVSetConfig item
// 1 sets it; default "C:\Windows\Temp\Samples\"), as "sample-<n>.bin".
// Results: 0 success; 3 bad handle or argument; 5 the file cannot be read; 13 the sample
// cannot be written.
#pragma once

extern "C" {
int SVInitialize(void** handle);
int SVFinalize(void* handle);
int SVSaveFile(void* handle, void* file);
int SVSetConfig(void* handle, int item, const char* text);
int SVGetLastError(void* handle);
int vrxsv_TestControl(int command, const char* name, long long value, char* buffer, unsigned size);
}
