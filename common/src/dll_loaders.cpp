// Run-time library binding: loading from a folder, Win32 error texts, and two string helpers
// that the binding users share.
#include "common/dll_loaders.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Both lengths plus one terminator must fit the path limit.
bool FitsPathLimit(size_t folder, size_t file) {
    // A folder of 10 characters and a file name of 8 need 19 here. A separator that has to be
    // added is not counted.
    return folder + file + 1 <= kDllPathLimit;
}

// A null folder means that the file argument is used as the whole path. The array reference ties
// the buffer size to the limit, so a caller cannot pass a shorter one.
bool ComposeNarrow(const char* folder, const char* file, char (&path)[kDllPathLimit + 1]) {
    if (!folder) {
        if (std::strlen(file) + 1 > kDllPathLimit)
            return false;
        std::strcpy(path, file);
        return true;
    }
    if (!FitsPathLimit(std::strlen(folder), std::strlen(file)))
        return false;
    // The separator that _makepath may add takes at most the one spare byte of the buffer.
    _makepath(path, nullptr, folder, file, nullptr);
    return true;
}

// Counts UTF-16 units up to the terminator, so a surrogate pair counts as two. The text must not
// be null.
size_t WideLength(const WCHAR* text) {
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

// The string may already hold the name when false is returned, so callers must go by the result
// and not by the content.
bool ComposeWide(const WCHAR* folder, const WCHAR* file, std::u16string& path) {
    size_t fileLen = WideLength(file);
    if (!folder) {
        path.assign(file, fileLen);
        return fileLen + 1 <= kDllPathLimit;
    }
    size_t folderLen = WideLength(folder);
    if (!FitsPathLimit(folderLen, fileLen))
        return false;
    path.assign(folder, folderLen);
    // The length test must come first, because back() on an empty string is undefined. "C:\lib"
    // gains a backslash, "C:\lib\" and "C:/lib/" stay as they are, and an empty folder leaves the
    // bare file name.
    if (folderLen > 0 && path.back() != u'\\' && path.back() != u'/')
        path.push_back(u'\\');
    path.append(file, fileLen);
    return true;
}

// Must run straight after the load attempt, since another API call in between could replace the
// thread's last error. Zero means loaded.
int Result(HMODULE module) {
    return module ? 0 : static_cast<int>(GetLastError());
}

} // namespace

// The code is printed as a signed number, so 0x80004005 appears as -2147467259. When the system
// has no message for it, the text ends after the number.
std::string GetWin32ErrorText(DWORD code) {
    char number[16];
    std::snprintf(number, sizeof number, "%d", static_cast<int>(code));
    std::string text = std::string("Error: ") + number;
    char* message = nullptr;
    if (FormatWin32Error(code, &message) != 0 && message) {
        text += ": ";
        text += message;
    }
    // The system allocated the message, so it goes back through LocalFree once its text has been
    // copied.
    if (message)
        LocalFree(message);
    return text;
}

// Returns the message length, or zero on failure. The caller owns the text and must free it with
// LocalFree. The cast is needed because, with the allocate flag, the API takes the address of a
// pointer where it otherwise takes a buffer.
DWORD FormatWin32Error(DWORD code, char** text) {
    *text = nullptr;
    return FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                          code, 0, reinterpret_cast<LPSTR>(text), 0, nullptr);
}

// The first attempt makes Windows look for the library's own dependencies in the library's folder,
// the second uses the standard search order. If both fail, the returned error is that of the
// second attempt.
int LoadLibraryFromDir(HMODULE* module, const char* folder, const char* file) {
    *module = nullptr;
    char path[kDllPathLimit + 1];
    // A missing file name and a path over the limit give the same error, and the module stays
    // null.
    if (!file || !ComposeNarrow(folder, file, path))
        return ERROR_INVALID_PARAMETER;
    *module = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!*module)
        *module = LoadLibraryA(path);
    return Result(*module);
}

// Makes a single attempt with the standard search order, so dependencies that sit only beside the
// library may not be found.
int LoadLibraryFromDirNoFallback(HMODULE* module, const char* folder, const char* file) {
    *module = nullptr;
    char path[kDllPathLimit + 1];
    if (!file || !ComposeNarrow(folder, file, path))
        return ERROR_INVALID_PARAMETER;
    *module = LoadLibraryA(path);
    return Result(*module);
}

// Wide twin of LoadLibraryFromDir with the same two attempts. The path is joined by ComposeWide,
// not by _makepath.
int LoadLibraryFromDirW(HMODULE* module, const WCHAR* folder, const WCHAR* file) {
    *module = nullptr;
    std::u16string path;
    if (!file || !ComposeWide(folder, file, path))
        return ERROR_INVALID_PARAMETER;
    *module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!*module)
        *module = LoadLibraryW(path.c_str());
    return Result(*module);
}

int LoadLibraryFromDirNoFallbackW(HMODULE* module, const WCHAR* folder, const WCHAR* file) {
    *module = nullptr;
    std::u16string path;
    if (!file || !ComposeWide(folder, file, path))
        return ERROR_INVALID_PARAMETER;
    *module = LoadLibraryW(path.c_str());
    return Result(*module);
}

// These four return the raw handle and leave the reason for a null one in GetLastError.
HMODULE DllLoadLibraryA(const char* name) {
    return LoadLibraryA(name);
}
HMODULE DllLoadLibraryW(const WCHAR* name) {
    return LoadLibraryW(name);
}
HMODULE DllLoadLibraryExA(const char* name, HANDLE file, DWORD flags) {
    return LoadLibraryExA(name, file, flags);
}
HMODULE DllLoadLibraryExW(const WCHAR* name, HANDLE file, DWORD flags) {
    return LoadLibraryExW(name, file, flags);
}

// This overload returns zero or the Win32 error and writes the handle through the pointer, null on
// failure.
int DllLoadLibraryA(HMODULE* module, const char* name) {
    *module = LoadLibraryA(name);
    return Result(*module);
}
int DllLoadLibraryW(HMODULE* module, const WCHAR* name) {
    *module = LoadLibraryW(name);
    return Result(*module);
}

// Same two attempts as LoadLibraryFromDir, but the name goes to Windows as given, with no joining
// and no length check.
int LoadLibraryWithFallbackA(HMODULE* module, const char* name) {
    *module = LoadLibraryExA(name, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!*module)
        *module = LoadLibraryA(name);
    return Result(*module);
}
int LoadLibraryWithFallbackW(HMODULE* module, const WCHAR* name) {
    *module = LoadLibraryExW(name, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!*module)
        *module = LoadLibraryW(name);
    return Result(*module);
}

// Converts by way of UTF-16, as Windows has no direct conversion between two code pages. The size
// is the target's capacity in bytes on entry and the byte count with terminator on return. A size
// of zero asks for the needed count and returns true.
bool ConvertAnsiUtf8(const char* source, char* target, DWORD* size, bool utf8ToAnsi) {
    if (!source || !size)
        return false;
    const UINT from = utf8ToAnsi ? CP_UTF8 : CP_ACP;
    const UINT to = utf8ToAnsi ? CP_ACP : CP_UTF8;

    // A length of -1 includes the terminator, so an empty source counts 1 and zero can only mean
    // failure.
    int wideCount = MultiByteToWideChar(from, 0, source, -1, nullptr, 0);
    if (wideCount <= 0)
        return false;
    std::vector<WCHAR> wide;
    try {
        wide.resize(static_cast<size_t>(wideCount));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (MultiByteToWideChar(from, 0, source, -1, wide.data(), wideCount) <= 0)
        return false;

    int needed = WideCharToMultiByte(to, 0, wide.data(), -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return false;
    // With "ñ" in code page 1252 going to UTF-8, three bytes are needed. A size of 0 returns true
    // and a size of 2 returns false, and both set the size to 3.
    if (*size < static_cast<DWORD>(needed)) {
        bool query = *size == 0;
        *size = static_cast<DWORD>(needed);
        return query;
    }
    if (!target)
        return false;
    int written = WideCharToMultiByte(to, 0, wide.data(), -1, target, static_cast<int>(*size),
                                      nullptr, nullptr);
    *size = written > 0 ? static_cast<DWORD>(written) : 0;
    return written > 0;
}

char* CopyStringMax(char* target, const char* source, size_t size) {
    if (source && size != 0) {
        if (target) {
            // The copy pads a short source with zeros up to the size, so the target must really
            // have that many bytes. It adds no terminator when the source fills the size, hence
            // the forced one: size 4 turns "abcdef" into "abc".
            _mbsnbcpy(reinterpret_cast<unsigned char*>(target),
                      reinterpret_cast<const unsigned char*>(source), size);
            target[size - 1] = '\0';
        }
    } else if (target) {
        target[0] = '\0';
    }
    return target;
}
