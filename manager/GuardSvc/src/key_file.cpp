// The quarantine key file: made through the engine's quarantine-handling family, the private
// key enciphered with the cipher library, written to a temporary file and renamed into place.
#include "key_file.h"

#include "service_mgmt.h"

#include "common/binding_tables.h"
#include "common/cipherkit_mod.h"
#include "common/ini_helpers.h"
#include "common/registry_helpers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace guardsvc {
namespace {

// Keeps a key pair in an INI file whose private half is stored enciphered. Generation first tries
// to read the existing file back and stops if that works; otherwise it takes the cipher key from
// the registry, has the engine make a pair, enciphers the private text, and writes and rereads a
// temporary file before renaming it over the real one. Public-key reading serves both outside
// callers and that read-back test. Failures, exceptions included, come back as false.
constexpr int kKeyTextLimit = 65536;
constexpr DWORD kKeyBuffer = 2048; // more than a 1024-bit key's texts need
// The P flag blocks entries inherited from the folder, so only the two listed accounts keep
// access.
constexpr const char kKeyFileSddl[] = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Bytes wiped when they go out of scope.
struct Secret {
    std::vector<uint8_t> bytes;
    ~Secret() { std::fill(bytes.begin(), bytes.end(), 0); }
};

// Succeeds only for a binary value of exactly kKeyFileCipherSize bytes: a longer one fails the
// query, and a shorter one fails the comparison with `got`.
bool ReadCipherKey(Secret& out) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    out.bytes.assign(kKeyFileCipherSize, 0);
    DWORD got = kKeyFileCipherSize, type = 0;
    const bool ok = RegQueryValueExA(key, kKeyFileCipherValue, nullptr, &type, out.bytes.data(),
                                     &got) == ERROR_SUCCESS &&
                    type == REG_BINARY && got == kKeyFileCipherSize;
    RegCloseKey(key);
    return ok;
}

// A new key pair from the quarantine-handling family: the public and the private key texts.
bool MakeKeys(const std::string& folder, std::string& publicKey, Secret& privateKey) {
    try {
        CLoaderASDll as(folder.c_str());
        CLoaderQHSDll qhs(folder.c_str());
        void* context = as.AS_InitializeAnalysisSystem(nullptr, nullptr, 1);
        if (!context)
            return false;
        bool ok = qhs.QHS_InitializeQuarantineHandlingSubsystem(context, 0, 2) == 0;
        if (ok) {
            std::vector<char> text(kKeyBuffer, 0);
            int size = static_cast<int>(kKeyBuffer);
            // The key size has to be set before the texts are read: item 3 then gives the public
            // text and item 4 the private one.
            ok = qhs.QHS_SetConfigInt(context, 4, kKeyFileKeyBits, 0) == 0 &&
                 qhs.QHS_GetConfigString(context, 3, reinterpret_cast<intptr_t>(text.data()),
                                         reinterpret_cast<intptr_t>(&size), 0) == 0;
            if (ok)
                publicKey.assign(text.data(), strnlen(text.data(), text.size()));
            // The size goes in by pointer and the first read may have changed it, so it is set
            // back to the full buffer.
            size = static_cast<int>(kKeyBuffer);
            privateKey.bytes.assign(kKeyBuffer, 0);
            ok = ok && qhs.QHS_GetConfigString(context, 4,
                                               reinterpret_cast<intptr_t>(privateKey.bytes.data()),
                                               reinterpret_cast<intptr_t>(&size), 0) == 0;
            // Cuts the buffer to the text itself, because Encipher computes its padding from this
            // length.
            if (ok)
                privateKey.bytes.resize(
                    strnlen(reinterpret_cast<const char*>(privateKey.bytes.data()),
                            privateKey.bytes.size()));
            // The subsystem lives inside the context, so it is freed first, also when a key read
            // failed.
            qhs.QHS_FreeQuarantineHandlingSubsystem(context);
        }
        as.AS_FreeAnalysisSystem(context);
        return ok && !publicKey.empty() && !privateKey.bytes.empty();
    } catch (...) {
        return false;
    }
}

// The private key text followed by at least 8 zero bytes and padded to the cipher's block,
// never shorter than the key size (the readers take that many bytes as the key's bound),
// enciphered in place.
bool Encipher(Secret& key, const Secret& cipherKey, const std::string& folder) {
    if (!CIPHERKIT_MOD_Inicializar(folder.c_str()))
        return false;
    // A 1500-byte text asks for at least 1508 bytes, which the library may then round up to its
    // block.
    const DWORD wanted = std::max<DWORD>(static_cast<DWORD>(key.bytes.size()) + 8, kKeyFileKeyBits);
    const DWORD length = CIPHERKIT_MOD_TamagnoNecesarioBuffer(wanted);
    // The upper bound is the one ReadsBack applies to the stored size, so a longer result would be
    // written and then refused.
    bool ok = length >= wanted && length <= static_cast<DWORD>(kKeyTextLimit);
    if (ok) {
        // Growing with zeros supplies the terminator and padding that get enciphered along with
        // the text.
        key.bytes.resize(length, 0);
        ok = CIPHERKIT_MOD_CifrarDescifrarMemoria(key.bytes.data(), length, cipherKey.bytes.data(),
                                                  kKeyFileCipherSize, 1) != FALSE;
    }
    CIPHERKIT_MOD_Finalizar();
    return ok;
}

// An empty file that only SYSTEM and Administrators may open.
bool CreateProtected(const std::string& path) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(f);
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kKeyFileSddl, 1, &sd, nullptr))
        return false;
    const BOOL ok = SetFileSecurityA(
        path.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd);
    LocalFree(sd);
    return ok != FALSE;
}

// Stops at the first failed write and leaves a partial file, which the caller deletes.
// PRIVATE_KEY_SIZE records the enciphered length, padding included, since that is what a reader
// must fetch.
bool WriteKeyFile(const std::string& path, const std::string& publicKey, const Secret& stored) {
    const char* f = path.c_str();
    const UINT n = static_cast<UINT>(stored.bytes.size());
    return CreateProtected(path) &&
           IniWriteUInt(f, kKeyFileSection, "PUBLIC_KEY_SIZE",
                        static_cast<unsigned>(publicKey.size())) &&
           IniWriteUInt(f, kKeyFileSection, "PUBLIC_KEY_SIZE_BYTES", kKeyFileKeyBits) &&
           IniWriteString(f, kKeyFileSection, "PUBLIC_KEY", publicKey.c_str()) &&
           IniWriteUInt(f, kKeyFileSection, "PRIVATE_KEY_SIZE", n) &&
           IniWriteUInt(f, kKeyFileSection, "PRIVATE_KEY_SIZE_BYTES", kKeyFileKeyBits) &&
           IniWriteStruct(f, kKeyFileSection, "PRIVATE_KEY", stored.bytes.data(), n);
}

// Both keys read back: the public text within its size, the private entry's checksum.
bool ReadsBack(const std::string& path) {
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return false;
    int size = 0, bytes = 0;
    char* text = nullptr;
    if (!LeerClavePublica(path, &size, &text, &bytes))
        return false;
    // Only the success of the read matters here, so the text is released at once.
    LiberarClave(&text);
    int stored = 0;
    if (!IniReadInt(path.c_str(), kKeyFileSection, "PRIVATE_KEY_SIZE", &stored) || stored <= 0 ||
        stored > kKeyTextLimit)
        return false;
    Secret key;
    key.bytes.assign(static_cast<size_t>(stored), 0);
    // Nothing is deciphered, so this shows that the entry is intact, not that the current registry
    // key opens it.
    return IniReadStruct(path.c_str(), kKeyFileSection, "PRIVATE_KEY", key.bytes.data(),
                         static_cast<UINT>(stored));
}

} // namespace

bool GenerarFicheroClaves(const std::string& folder, const std::string& path) {
    try {
        // A readable file is kept, so repeated calls do not replace the keys.
        if (ReadsBack(path))
            return true;
        Secret cipherKey;
        if (!ReadCipherKey(cipherKey))
            return false; // without its cipher the private key is never written
        std::string publicKey;
        Secret privateKey;
        if (!MakeKeys(folder, publicKey, privateKey) || !Encipher(privateKey, cipherKey, folder))
            return false;
        const std::string temp = path + ".tmp";
        // Clears what an interrupted earlier run may have left.
        DeleteFileA(temp.c_str());
        // The rename comes last, so `path` keeps its old content until a complete file has been
        // read back. The restricted access list moves along with the file.
        if (!WriteKeyFile(temp, publicKey, privateKey) || !ReadsBack(temp) ||
            !MoveFileExA(temp.c_str(), path.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            DeleteFileA(temp.c_str());
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool GenerarFicheroClaves() {
    const std::string folder = InstallFolder();
    // The name is appended without a separator, so the folder must end in a backslash.
    return !folder.empty() && GenerarFicheroClaves(folder, folder + kKeyFileName);
}

// On success the caller owns `*buffer` and releases it with LiberarClave. On failure the outputs
// stay null and zero, provided all three pointers were given.
bool LeerClavePublica(const std::string& path, int* size, char** buffer, int* sizeBytes) {
    if (!size || !buffer || !sizeBytes)
        return false;
    *buffer = nullptr;
    *size = 0;
    *sizeBytes = 0;
    try {
        int bytes = 0, length = 0;
        if (!IniReadInt(path.c_str(), kKeyFileSection, "PUBLIC_KEY_SIZE_BYTES", &bytes) ||
            !IniReadInt(path.c_str(), kKeyFileSection, "PUBLIC_KEY_SIZE", &length) || length <= 0 ||
            length > kKeyTextLimit)
            return false;
        // One byte more than the recorded size leaves room for the terminator: a size of 200
        // allocates 201 bytes and passes 201 as the limit.
        char* text = static_cast<char*>(std::calloc(static_cast<size_t>(length) + 1, 1));
        if (!text)
            return false;
        if (!IniReadString(path.c_str(), kKeyFileSection, "PUBLIC_KEY", text,
                           static_cast<DWORD>(length) + 1) ||
            text[0] == '\0') {
            std::free(text);
            return false;
        }
        *buffer = text;
        *size = length;
        *sizeBytes = bytes;
        return true;
    } catch (...) {
        return false;
    }
}

bool LeerClavePublica(int* size, char** buffer, int* sizeBytes) {
    return LeerClavePublica(InstallFolder() + kKeyFileName, size, buffer, sizeBytes);
}

// Clearing the caller's pointer makes a second call harmless, as freeing null does nothing.
void LiberarClave(char** buffer) {
    if (!buffer)
        return;
    std::free(*buffer);
    *buffer = nullptr;
}

} // namespace guardsvc
