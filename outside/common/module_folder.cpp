#include "module_folder.h"

#include "platform/win32.h"

namespace standin {

// Linked statically into each stand-in, so this function's address lies inside the caller.
std::string own_folder() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&own_folder), &self))
        return {};
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(self, path, sizeof path);
    if (n == 0 || n >= sizeof path)
        return {};
    std::string s(path, n);
    return s.substr(0, s.find_last_of('\\') + 1);
}

} // namespace standin
