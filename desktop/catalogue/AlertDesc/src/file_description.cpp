// The "FileDescription" of a program's version resource. The program may be hostile: the
// version library's reader bounds every read of the block, and the text is cut to a fixed
// length; callers escape it before it goes into markup.
#include "builders.h"

#include "platform/win32.h"

#include <cstdio>
#include <vector>

namespace alertdesc {

std::string ReadFileDescription(const char* path) {
    if (!path)
        return {};
    HMODULE lib = LoadLibraryA("Version.dll");
    if (!lib)
        return {};
    typedef DWORD(WINAPI * SizeFn)(LPCSTR, LPDWORD);
    typedef BOOL(WINAPI * InfoFn)(LPCSTR, DWORD, DWORD, LPVOID);
    typedef BOOL(WINAPI * QueryFn)(LPCVOID, LPCSTR, LPVOID*, PUINT);
    auto size = reinterpret_cast<SizeFn>(GetProcAddress(lib, "GetFileVersionInfoSizeA"));
    auto query = reinterpret_cast<QueryFn>(GetProcAddress(lib, "VerQueryValueA"));
    auto info = reinterpret_cast<InfoFn>(GetProcAddress(lib, "GetFileVersionInfoA"));
    std::string result;
    DWORD handle = 0, bytes = 0;
    if (size && query && info && (bytes = size(path, &handle)) != 0) {
        std::vector<uint8_t> block(size_t(bytes) + 1, 0);
        void* value = nullptr;
        UINT length = 0;
        if (info(path, handle, bytes, block.data()) &&
            query(block.data(), "\\VarFileInfo\\Translation", &value, &length) && value &&
            length >= 4) {
            const uint8_t* pair = static_cast<const uint8_t*>(value);
            unsigned language = unsigned(pair[0] | pair[1] << 8);
            unsigned codePage = unsigned(pair[2] | pair[3] << 8);
            char sub[64];
            snprintf(sub, sizeof sub, "\\StringFileInfo\\%04x%04x\\%s", language, codePage,
                     "FileDescription");
            value = nullptr;
            length = 0;
            if (query(block.data(), sub, &value, &length) && value && length > 0) {
                const char* text = static_cast<const char*>(value);
                size_t n = 0;
                while (n < length && n < kMaxFileDescription && text[n])
                    ++n;
                result.assign(text, n);
            }
        }
    }
    FreeLibrary(lib);
    return result;
}

} // namespace alertdesc
