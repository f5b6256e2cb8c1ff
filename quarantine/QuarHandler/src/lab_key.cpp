/*
 * Picks the laboratory's public key and measures it. The built-in default is put in place first, a
 * string value in the registry replaces it, and the size is then taken from whichever text
 * remains.
 */
#include "lab_key.h"

#include "crypto.h"
#include "platform/win32.h"

#include <algorithm>

namespace quarhandler {

namespace {

const char kProductKey[] = "SOFTWARE\\Qimra Software\\Qimra Shield Basic";
const char kDefaultKey[] =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAmH0cow7i/"
    "AXNsphumiGzkG+mHtq1mSEr3hpL1qneZLSQrzGSyZy1IaB29ZSrD2sxxSBfxWgFTAcwRnWof1AvqQmKjXCD/TV/"
    "ccQv11qAXQqLBwI5cU+ms1EBRN/yDWSnT954WhcWW0X7UzHcpGhmSP/"
    "NpMqwwaQNC84HDH5ZRIvNqjPWJB2jLQoq6q4dBYOdkYm43RABfHYL9Icyg3gQ+wh/"
    "mtRK6ABrJRFiLZbY5tvGS+fX2FLOw4UgcfxjJECi4MQtLU/"
    "dnMu3xxbzbMUabhyk21aQjVub2DtiiG7+lY+zW5udH9tJzCfau9yFGAi9+VouymzMTL4NvQq14QgzpwIDAQAB";

} // namespace

bool laboratory_key(std::string& text, int& bits) {
    text = kDefaultKey;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        char value[4096];
        // One byte is held back because a registry string may be stored without its terminating
        // zero, which is then added at the returned size.
        DWORD type = 0, size = sizeof(value) - 1;
        if (RegQueryValueExA(key, "QuarLabPublicKey", nullptr, &type,
                             reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
            type == REG_SZ) {
            value[std::min<DWORD>(size, sizeof(value) - 1)] = 0;
            text = value;
        }
        RegCloseKey(key);
    }
    // A registry value that is no usable key still displaces the default, and the result is then
    // false.
    bits = crypto::public_key_bits(text);
    return bits >= crypto::kMinKeyBits;
}

} // namespace quarhandler
