// Support operations of the quarantine manager library: the named mutex of its kernel objects,
// its OS detection, registry existence tests, MD5, text conversions, its own folder, folder
// placeholders and folder creation.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <string>

namespace qelement {

// A named mutex of one store. Every name gets "Global\" in front; the descriptor gives
// LocalSystem and Administrators full access and everyone else only SYNCHRONIZE and
// MUTEX_MODIFY_STATE. A creation failure leaves no handle (Wait then answers its error).
class NamedMutex {
public:
    explicit NamedMutex(const std::string& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // 0 owned (an abandoned mutex counts as owned), 1460 after `ms` milliseconds, else the
    // creation or wait error.
    int Wait(DWORD ms);
    int Release();
    void Close();
    bool Valid() const { return handle_ != nullptr; }

private:
    HANDLE handle_ = nullptr;
    DWORD create_error_ = 0;
};

// Waits of the element and store locks.
inline constexpr DWORD kLockWaitMs = 60000;

// Holds a NamedMutex for one scope; `result` is the wait's answer.
class MutexHold {
public:
    explicit MutexHold(NamedMutex& m, DWORD ms = kLockWaitMs) : m_(m), result(m.Wait(ms)) {}
    ~MutexHold() {
        if (result == 0)
            m_.Release();
    }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    NamedMutex& m_;

public:
    const int result;
};

struct ManagerOSInfo {
    uint32_t os_code = 0;        // 1 .. 1024
    uint32_t processor_kind = 5; // 6 on x64 and Itanium
    uint8_t server = 0;
    uint8_t terminal = 0;
    uint32_t service_pack = 0;
    char name[100] = {};
};

bool DetectManagerOSInfo();
int GetManagerOSInfo(ManagerOSInfo* out);
// The OS code and display name of version values (exposed for the table's tests).
void ClassifyOS(const OSVERSIONINFOEXA& v, bool extended, ManagerOSInfo& out);
bool IsWindows9x();
bool IsWindowsNtFamily();

// Predefined key of a root name ("HKLM", "HKEY_LOCAL_MACHINE", ... in any case), or null.
HKEY RootKeyByName(const std::string& name);
// "ROOT\sub\key": the root by name, the rest opened for reading.
bool RegistryKeyExists(const std::string& path);
bool RegistryValueExists(const std::string& path, const std::string& value);

// The MD5 digest through the layer's CryptoAPI (full RSA provider, verify-only context).
int ComputeMD5(const void* data, size_t length, uint8_t out[16]);

std::string AnsiToUtf8(const std::string& text, UINT codepage = CP_ACP);
std::string Utf8ToAnsi(const std::string& text, UINT codepage = CP_ACP);
std::string WideToUtf8(const std::u16string& text);

// The folder of the module holding this code, with a trailing backslash (UTF-8), kept for
// the process's lifetime.
std::string GetManagerModuleFolder();

// "%NAME%" expanded from the environment, then five registry places; see the .cpp.
bool ExpandFolderPlaceholder(const char* path, char* buffer, DWORD* size);
std::string ExpandFolder(const std::string& path); // the input when expansion fails
// Every level of the path created with the attributes; 0 when it exists afterwards.
int CreateFolderPath(const char* path, SECURITY_ATTRIBUTES* attributes);

// Copies at most size - 1 bytes and a terminator (nothing for size 0).
void CopyText(char* out, size_t size, const std::string& text);
// The text of a fixed field: up to its first NUL or its width.
std::string FieldText(const char* field, size_t width);

} // namespace qelement
