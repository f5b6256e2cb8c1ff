// Stand-in of VRXVFILE.dll: user data attached to a virtual file by slot, with a callback that
// releases it when the file is closed (the virtual-file library destroys it). The quarantine
// keeps the state of an opened element in slot 300 of the element's virtual file.
//
// Results: 0 success; 3 a pointer that is no live virtual file, a null pointer or release;
// 5 an empty slot (remove); 183 a slot already in use (set).
#pragma once

extern "C" {
typedef void (*VFileRelease)(void* data);
int VFILE_SetUserData(void* file, int slot, void* data, VFileRelease release);
// The data of a slot, or null for an empty slot or a pointer that is no virtual file.
void* VFILE_GetUserData(void* file, int slot);
// Takes the data out of the slot without running its release.
int VFILE_RemoveUserData(void* file, int slot);
int VRXVFILE_TestControl(int command, const char* name, long long value, char* buffer,
                         unsigned size);
}
