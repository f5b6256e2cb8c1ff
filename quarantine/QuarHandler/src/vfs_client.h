// The virtual-file library (vrxvfs.dll, with its memory back end memstrm.dll) and the
// virtual-file user-data library (VRXVFILE.dll) as the handling library uses them: every
// element and report is a virtual file of its handle's file system, with the element's state
// in user-data slot 300, released when the file closes.
#pragma once

#include <string>

namespace quarhandler {

struct Vfs {
    void* (*init)(int) = nullptr;
    int (*free)(void*) = nullptr;
    void* (*open)(void*, const char*, const void*, const void*) = nullptr;
    int (*close)(void*, void*) = nullptr;
    int (*get_int)(void*, void*, int, int*) = nullptr;
    int (*get_text)(void*, void*, int, char*, int) = nullptr;
    int (*set_config_text)(void*, int, const char*, int) = nullptr;
    int (*set_user)(void*, int, void*, void (*)(void*)) = nullptr;
    void* (*get_user)(void*, int) = nullptr;
    int (*remove_user)(void*, int) = nullptr;
};

// The bound libraries, or null when one of them cannot be loaded.
const Vfs* vfs();

// The slot of an element's state on its virtual file.
inline constexpr int kStateSlot = 300;

// A new file system with the memory back end registered (configuration text 0); null when
// either fails.
void* new_file_system();
// The sample id of a file: the 32 lower-case hex digits of its digest (information 18).
bool sample_id(void* fs, void* file, std::string& out);
// True when the file system reports the file unusable (information 205).
bool unusable(void* fs, void* file);

} // namespace quarhandler
