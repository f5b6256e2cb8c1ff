/*
 * Binds ten exports of two DLLs into one static table and wraps the calls that need more than a
 * pointer: making a file system, turning a file's digest into its id, and asking whether a file is
 * unusable. The wrappers go through vfs(), which returns the table when it is complete and null
 * otherwise, so one null test covers every pointer in it.
 */
#include "vfs_client.h"

#include "outside_libs.h"

#include <cstdio>
#include <mutex>

namespace quarhandler {

namespace {

template <class F> void bind(HMODULE m, F& f, const char* name) {
    f = m ? reinterpret_cast<F>(GetProcAddress(m, name)) : nullptr;
}

constexpr int kInfoDigest = 18;
constexpr int kInfoUnusable = 205;

} // namespace

const Vfs* vfs() {
    static std::mutex mu;
    static Vfs bound;
    static bool ready = false;
    std::lock_guard<std::mutex> lock(mu);
    // A failed attempt leaves this false, so a later call tries the libraries again; after a
    // success the table is not written any more.
    if (!ready) {
        Vfs v;
        HMODULE files = outside_library("vrxvfs.dll");
        HMODULE user = outside_library("VRXVFILE.dll");
        bind(files, v.init, "VFSInitializeVirtualFileSystem");
        bind(files, v.free, "VFSFreeVirtualFileSystem");
        bind(files, v.open, "VFSOpen");
        bind(files, v.close, "VFSClose");
        bind(files, v.get_int, "VFSGetInfoInt");
        bind(files, v.get_text, "VFSGetInfoString");
        bind(files, v.set_config_text, "VFSSetConfigString");
        bind(user, v.set_user, "VFILE_SetUserData");
        bind(user, v.get_user, "VFILE_GetUserData");
        bind(user, v.remove_user, "VFILE_RemoveUserData");
        ready = v.init && v.free && v.open && v.close && v.get_int && v.get_text &&
                v.set_config_text && v.set_user && v.get_user && v.remove_user;
        if (ready)
            bound = v;
    }
    return ready ? &bound : nullptr;
}

void* new_file_system() {
    const Vfs* v = vfs();
    void* fs = v ? v->init(0) : nullptr;
    if (!fs)
        return nullptr;
    std::string back_end = library_folder() + "memstrm.dll";
    if (v->set_config_text(fs, 0, back_end.c_str(), int(back_end.size())) != 0) {
        // A file system without its memory back end is released here, as the caller gets no handle
        // to free.
        v->free(fs);
        return nullptr;
    }
    return fs;
}

bool sample_id(void* fs, void* file, std::string& out) {
    const Vfs* v = vfs();
    unsigned char digest[17] = {};
    if (!v || v->get_text(fs, file, kInfoDigest, reinterpret_cast<char*>(digest),
                          int(sizeof digest)) != 0)
        return false;
    // Room for 32 digits and a NUL: each pass writes three bytes and the next overwrites the NUL,
    // so i = 15 ends at index 32.
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    out.assign(hex, 32);
    return true;
}

bool unusable(void* fs, void* file) {
    const Vfs* v = vfs();
    int value = 0;
    return v && v->get_int(fs, file, kInfoUnusable, &value) == 0 && value != 0;
}

} // namespace quarhandler
