/*
 * Answers three questions about the installed product from HKEY_LOCAL_MACHINE: its kind, its
 * language number and its folder. The readers open keys through a small scoped wrapper and look at
 * the older product key before the mail product key. Nothing is cached, so a call sees the
 * registry as it is at that moment. Failures and exceptions turn into defaults: 0 for the kind, 1
 * for the language, an empty string for the folder.
 */
#include "mailstorescan/product_values.h"

#include "platform/win32.h"

#include <cstring>

namespace {

// An HKLM key opened for reading, closed on scope exit.
class ReadKey {
public:
    explicit ReadKey(const char* path) {
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key_) != ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~ReadKey() {
        if (key_)
            RegCloseKey(key_);
    }
    ReadKey(const ReadKey&) = delete;
    ReadKey& operator=(const ReadKey&) = delete;
    explicit operator bool() const { return key_ != nullptr; }

    bool has(const char* name) const {
        return RegQueryValueExA(key_, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    }
    bool dword(const char* name, DWORD* out) const {
        DWORD type = 0, size = sizeof *out;
        return RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &size) ==
                   ERROR_SUCCESS &&
               size == sizeof *out;
    }
    // A string value of up to 260 bytes, terminated.
    bool text(const char* name, char* buffer) const {
        DWORD type = 0, size = MAX_PATH;
        if (RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS)
            return false;
        // Registry strings may be stored without a terminator, so one is written after the bytes
        // received: 10 bytes put it at index 10, while a full 260 overwrite the last byte, index
        // 259.
        buffer[size < MAX_PATH ? size : MAX_PATH - 1] = '\0';
        return true;
    }

private:
    HKEY key_ = nullptr;
};

} // namespace

// If the older key opens, it settles the answer alone, giving 1 or 0 by whether Language exists.
// PRODUCT_ID is consulted only when that key is absent.
int LeerTipoProducto() {
    try {
        {
            ReadKey older(kOlderProductKey);
            if (older)
                return older.has("Language") ? 1 : 0;
        }
        ReadKey product(kMailProductKey);
        DWORD id = 0;
        if (!product || !product.dword("PRODUCT_ID", &id))
            return 0;
        switch (id) {
        case 1:
            return 2;
        case 2:
            return 3;
        case 8:
            return 4;
        default:
            return 0;
        }
    } catch (...) {
        return 0;
    }
}

int LeerIdiomaProducto() {
    try {
        auto language = [](const ReadKey& key) {
            DWORD value = 1;
            return key.dword("Language", &value) ? static_cast<int>(value) : 1;
        };
        ReadKey older(kOlderProductKey);
        if (older)
            return language(older);
        ReadKey product(kMailProductKey);
        return product ? language(product) : 1;
    } catch (...) {
        return 1;
    }
}

// Here size is the whole capacity of the buffer: "C:\Mail" has 7 characters and needs 9 bytes with
// the backslash and terminator. On false the text is unchanged.
bool AnadirBarraFinal(char* text, size_t size) {
    const size_t length = std::strlen(text);
    if (length > 0) {
        // Stepping back by a whole character keeps the second byte of a double-byte character,
        // which can equal a backslash, from passing for a separator.
        const char* last = CharPrevA(text, text + length);
        if (*last == '\\' && last == text + length - 1)
            return true;
    }
    if (length + 2 > size)
        return false;
    text[length] = '\\';
    text[length + 1] = '\0';
    return true;
}

// The buffer must hold MAX_PATH bytes. The first key that opens is decisive: if its Path cannot be
// read, the result is empty and no later key is tried.
char* LeerDirectorioProducto(char* buffer) {
    if (!buffer)
        return nullptr;
    buffer[0] = '\0';
    try {
        bool read = false;
        bool opened = false;
        for (const char* path : {kSecuritySetupKey, kSoftwareSetupKey, kOlderProductKey}) {
            ReadKey key(path);
            if (!key)
                continue;
            opened = true;
            read = key.text("Path", buffer);
            break;
        }
        if (!opened) {
            ReadKey product(kMailProductKey);
            if (!product)
                return buffer;
            read = product.text("Instalador", buffer) || product.text("Dir", buffer);
        }
        if (!read || !AnadirBarraFinal(buffer, MAX_PATH))
            buffer[0] = '\0';
    } catch (...) {
        buffer[0] = '\0';
    }
    return buffer;
}
