// Quarantine plug-in stand-in: objects kept as files in a folder beside the library.
#include "PLGCLIN.h"

#include <atomic>
#include <cstring>
#include <string>

namespace {

// Numbers the kept objects within this process; together with the process ID it keeps the file
// names of running processes apart.
std::atomic<unsigned> gNext{0};

// What the caller's opaque handle points to: the full paths of the two files of one kept object.
struct Kept {
    std::string bin, txt;
};

std::string Folder() {
    char path[MAX_PATH] = {};
    HMODULE self = nullptr;
    // Finds the module by the address of one of its own functions, so the folder is the library's
    // and not the host program's.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCSTR>(&plgClin_SendToQuarantine), &self);
    DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
    std::string folder(path, n);
    // For "C:\app\x.dll" the last backslash is at 6, so the first 7 characters, "C:\app\", are
    // kept.
    folder = folder.substr(0, folder.rfind('\\') + 1) + "PlgQuarantine";
    // The result is not checked: the folder usually exists already, and a real failure shows when
    // Write cannot create its file.
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder;
}

// Writes beside the destination and renames, so path does not show a half-written file.
bool Write(const std::string& path, const void* data, size_t size) {
    std::string temp = path + ".tmp";
    HANDLE h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD put = 0;
    bool ok = WriteFile(h, data, DWORD(size), &put, nullptr) && put == size;
    // Opened without sharing, the file must be closed before the move or the delete.
    CloseHandle(h);
    if (!ok || !MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileA(temp.c_str());
        return false;
    }
    return true;
}

// Null becomes an empty field, and at most 4096 bytes of a string are read.
std::string Text(const char* s) {
    return s ? std::string(s, strnlen(s, 4096)) : std::string();
}

} // namespace

extern "C" {

int plgClin_IsPlgVersionComp(int) {
    return 1;
}

int plgClin_MakeBackup(const PlgClinObject*, void** out) {
    if (out)
        *out = nullptr;
    return 1;
}

int plgClin_SendToQuarantine(const PlgClinObject* object, void** out) {
    try {
        if (out)
            *out = nullptr;
        // The record's size must match exactly. Null bytes are accepted just for a zero length,
        // which keeps an empty file.
        if (!object || !out || object->size != sizeof(PlgClinObject) ||
            (object->length && !object->bytes))
            return 1;
        std::string base =
            Folder() + "\\" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(gNext++);
        auto kept = new Kept{base + ".bin", base + ".txt"};
        std::string fields =
            "part=" + std::to_string(object->partCode) + "\r\nsubject=" + Text(object->subject) +
            "\r\nsender=" + Text(object->sender) + "\r\nrecipients=" + Text(object->recipients) +
            "\r\nreference=" + Text(object->reference) + "\r\n";
        if (!Write(kept->bin, object->bytes, object->length) ||
            !Write(kept->txt, fields.data(), fields.size())) {
            // Write removes its own temporary file, so what may remain after a failure is the
            // finished .bin.
            DeleteFileA(kept->bin.c_str());
            delete kept;
            return 1;
        }
        *out = kept;
        return 0;
    } catch (...) {
        return 1;
    }
}

int plgClin_DeleteObjClin(void* handle) {
    auto* kept = static_cast<Kept*>(handle);
    if (!kept)
        return 1;
    // Both deletions are attempted even if the first fails. The handle stays allocated and still
    // has to go to plgClin_FreeObjClin.
    bool a = DeleteFileA(kept->bin.c_str()), b = DeleteFileA(kept->txt.c_str());
    return a && b ? 0 : 1;
}

int plgClin_FreeObjClin(void* handle) {
    // Frees the record alone; the files stay on disk. Null is harmless to delete.
    delete static_cast<Kept*>(handle);
    return 0;
}

} // extern "C"
