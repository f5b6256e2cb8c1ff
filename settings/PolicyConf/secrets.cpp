// Policy-file deciphering through CipherKit.dll and secret values through CipherApi.dll.
#include "secrets.h"

#include "common/cipherkit_mod.h"
#include "common/registry_helpers.h"

#include <cstring>
#include <vector>

namespace policyconf {

namespace {

using DecodeFn = int (*)(const char*, DWORD, unsigned char*, DWORD*, int*);
using DecryptFn = int (*)(unsigned char*, DWORD, const char*, int, int*);

// Kept per thread, so SetSecretsFolder must run on the same thread that later uses the secret
// operations; on another thread the folder is still empty and no library gets loaded.
thread_local std::string g_folder; // the install folder of the caller's conversion

// The public-key library, loaded for one call and freed after it.
class CipherApi {
public:
    CipherApi() {
        // The folder and the file name are joined as they stand, so the folder has to end in a
        // backslash.
        if (!g_folder.empty())
            module_ = LoadLibraryA((g_folder + kCipherApiFile).c_str());
    }
    ~CipherApi() {
        if (module_)
            FreeLibrary(module_);
    }
    // Yields null both when the library did not load and when the export is absent, so one check
    // by the caller covers both. The pointer is good only while this object lives, because the
    // destructor unloads the library.
    template <typename F> F Get(const char* name) const {
        return module_ ? reinterpret_cast<F>(GetProcAddress(module_, name)) : nullptr;
    }

private:
    HMODULE module_ = nullptr;
};

bool DecodeBase64Buffer(const std::string& text, std::string& out) {
    out.clear();
    if (text.empty())
        return true;
    CipherApi api;
    auto decode = api.Get<DecodeFn>("DecodificarBuffer");
    if (!decode)
        return false;
    // The length goes in as the capacity, one byte more than the text, and comes back as the
    // decoded size. Base64 never grows when decoded, so a result longer than the text is refused,
    // as is an empty one.
    std::vector<unsigned char> buf(text.size() + 1);
    DWORD length = DWORD(buf.size());
    int error = 0;
    if (!decode(text.c_str(), DWORD(text.size()), buf.data(), &length, &error) || error ||
        length == 0 || length > text.size())
        return false;
    out.assign(reinterpret_cast<char*>(buf.data()), length);
    return true;
}

bool ReadValueKey(std::string& out) {
    char key[8192] = {};
    DWORD size = sizeof key;
    if (!RegReadSzHKLM(kProductKeyPath, kPolicyValueKeyValue, key, &size) || !key[0])
        return false;
    out = key;
    return true;
}

bool DecipherPolicyValue(const std::string& text, std::string& out) {
    std::string decoded;
    if (!DecodeBase64Buffer(text, decoded))
        return false;
    out.clear();
    // Empty input ends here with success, before the key or the decrypting export is looked for.
    if (decoded.empty())
        return true;
    std::string key;
    if (!ReadValueKey(key))
        return false;
    CipherApi api;
    auto decrypt = api.Get<DecryptFn>("CipherApi_DecryptBuffer");
    if (!decrypt)
        return false;
    std::vector<unsigned char> buf(decoded.begin(), decoded.end());
    // This zero lies beyond the length given to the decryption, so reading the result as a C
    // string stops inside the buffer even when the plaintext fills it.
    buf.push_back(0);
    int error = 0;
    decrypt(buf.data(), DWORD(decoded.size()), key.c_str(), 0, &error);
    if (error)
        return false;
    out = reinterpret_cast<const char*>(buf.data()); // the plaintext is terminated in place
    return true;
}

const SecretOps kLibrarySecrets{DecodeBase64Buffer, DecipherPolicyValue};

} // namespace

void SetSecretsFolder(const std::string& installDir) {
    g_folder = installDir;
}

const SecretOps& LibrarySecrets() {
    return kLibrarySecrets;
}

bool LoadPolicyDocument(const std::string& installDir, const char* path,
                        policyxml::XmlDocument& doc) {
    unsigned char key[1024];
    DWORD keyLength = sizeof key;
    if (!RegReadBinary(HKEY_LOCAL_MACHINE, kProductKeyPath, kPolicyFileKeyValue, key, &keyLength) ||
        keyLength == 0)
        return false;
    if (!CIPHERKIT_MOD_Inicializar(installDir.c_str()))
        return false;
    bool ok = false;
    char* buffer = nullptr;
    DWORD length = 0;
    if (CIPHERKIT_MOD_DescrifrarArchivoXMLMemoria(path, &buffer, &length, key, keyLength) &&
        buffer) {
        // The size limit is tested before the parser sees the text, and the buffer goes back to
        // the library whether or not parsing succeeds.
        ok = length <= policyxml::kXmlMaxDocumentBytes && doc.LoadFromMemory(buffer, length);
        CIPHERKIT_MOD_LiberarBufferDeArchivoXMLMemoria(&buffer);
    }
    std::memset(key, 0, sizeof key);
    CIPHERKIT_MOD_Finalizar();
    return ok;
}

} // namespace policyconf
