// The request key and scramble byte that the service and its clients share for the two
// "start a program as LocalSystem" requests: installation settings under the product key
// (written by setup, writable by SYSTEM and Administrators only, never traced), with fixed
// defaults while setup has not written them.
#pragma once

#include "platform/win32.h"

#include <cstring>

inline constexpr const char kRequestKeyKey[] = "SOFTWARE\\Qimra Software\\Qimra Shield Basic";
inline constexpr const char kRequestKeyValue[] = "RequestKey";           // REG_BINARY, 18 bytes
inline constexpr const char kRequestScrambleValue[] = "RequestScramble"; // REG_DWORD, low byte
inline constexpr DWORD kRequestKeySize = 18;

inline void ReadRequestKey(BYTE (&key)[kRequestKeySize]) {
    static const BYTE kDefault[kRequestKeySize] = {0x51, 0x1C, 0xA7, 0x3E, 0x90, 0x06,
                                                   0xD4, 0x6B, 0x28, 0xF3, 0x85, 0x4A,
                                                   0x17, 0xE9, 0x72, 0xBC, 0x0D, 0x63};
    std::memcpy(key, kDefault, sizeof key);
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRequestKeyKey, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
        return;
    BYTE stored[kRequestKeySize];
    DWORD type = 0, size = sizeof stored;
    if (RegQueryValueExA(k, kRequestKeyValue, nullptr, &type, stored, &size) == ERROR_SUCCESS &&
        type == REG_BINARY && size == sizeof stored)
        std::memcpy(key, stored, sizeof key);
    volatile BYTE* wipe = stored;
    for (DWORD i = 0; i < sizeof stored; ++i)
        wipe[i] = 0;
    RegCloseKey(k);
}

inline BYTE ReadRequestScramble() {
    DWORD value = 0x6D, type = 0, size = sizeof value;
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRequestKeyKey, 0, KEY_QUERY_VALUE, &k) ==
        ERROR_SUCCESS) {
        DWORD v = 0;
        if (RegQueryValueExA(k, kRequestScrambleValue, nullptr, &type, reinterpret_cast<BYTE*>(&v),
                             &size) == ERROR_SUCCESS &&
            type == REG_DWORD)
            value = v;
        RegCloseKey(k);
    }
    return static_cast<BYTE>(value);
}
