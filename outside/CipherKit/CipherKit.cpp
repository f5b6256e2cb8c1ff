// Stand-in for the outside cipher library over OpenSSL (see CipherKit.h for the formats).
#include "CipherKit.h"

#include "standin_control.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Shared by the exports and CipherKit_TestControl. The exports that return a result ask it before
// they check their arguments, so a forced failure or answer wins even over invalid input.
standin::Controls g_controls;

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// SHA-256 of a label and the pass phrase: the memory cipher's key ("key") and vector ("iv").
void Derive(const char* label, const BYTE* phrase, DWORD length, unsigned char out[32]) {
    // The label keeps the key and the vector different although both come from the same phrase.
    // The joined string holds the phrase in clear, hence the wipe before it is released.
    std::string input = std::string("CipherKit memory ") + label;
    input.append(reinterpret_cast<const char*>(phrase), length);
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), out, &size, EVP_sha256(), nullptr);
    OPENSSL_cleanse(input.data(), input.size());
}

// Fails on a file that cannot be opened, is too large or is read short. An empty file succeeds
// with empty data, so the caller has to check the size before using any offset.
bool ReadWholeFile(const char* path, std::vector<unsigned char>& data) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD high = 0;
    DWORD size = GetFileSize(file, &high);
    // The limit is the 48-byte header plus the largest text, 67,108,912 bytes. It is checked
    // before the buffer is allocated, so an oversized file costs no memory.
    bool ok = size != INVALID_FILE_SIZE && high == 0 && size <= kXmlHeaderSize + kXmlMaxText;
    if (ok) {
        data.resize(size);
        DWORD read = 0;
        ok = size == 0 || (ReadFile(file, data.data(), size, &read, nullptr) && read == size);
    }
    CloseHandle(file);
    return ok;
}

// CREATE_ALWAYS empties an existing file on opening, so call this only with complete data: a write
// that fails afterwards does not bring the old content back. A partial write counts as failure.
bool WriteWholeFile(const char* path, const std::vector<unsigned char>& data) {
    HANDLE file =
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool ok = WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
              written == data.size();
    CloseHandle(file);
    return ok;
}

// The salt differs from file to file, so the same phrase gives each file its own key. Reading must
// use the same round count as writing, or the tag check fails.
bool FileKey(const BYTE* phrase, DWORD length, const unsigned char* salt, unsigned char key[32]) {
    return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(phrase), static_cast<int>(length), salt,
                             kXmlSaltSize, kXmlKdfRounds, EVP_sha256(), 32, key) == 1;
}

} // namespace

extern "C" {

DWORD TamagnoNecesarioBuffer(DWORD length) {
    standin::Decision d = g_controls.enter("TamagnoNecesarioBuffer");
    if (d.fail)
        return 0;
    if (d.answer)
        return static_cast<DWORD>(*d.answer);
    if (length == 0)
        return kCipherBlock;
    // Adding 15 must not wrap. The largest length let through is 0xFFFFFFF0, which is already a
    // multiple of 16 and comes back unchanged.
    if (length > 0xFFFFFFFFu - (kCipherBlock - 1))
        return 0;
    // Integer division drops the remainder: 17 + 15 = 32 gives 32, while 16 + 15 = 31 gives 16.
    return (length + kCipherBlock - 1) / kCipherBlock * kCipherBlock;
}

BOOL CifrarDescifrarMemoria(BYTE* buffer, DWORD length, const BYTE* key, DWORD keyLength,
                            int direction) {
    standin::Decision d = g_controls.enter("CifrarDescifrarMemoria");
    if (d.fail)
        return 0;
    if (d.answer)
        return static_cast<BOOL>(*d.answer);
    // OpenSSL takes the length as an int, and 0x7FFFFFF0 is the largest multiple of 16 that fits.
    // The direction is passed on as its encrypt flag, where -1 would mean "leave unchanged", so
    // nothing but 0 and 1 may pass.
    if (!buffer || !key || keyLength == 0 || length == 0 || length % kCipherBlock != 0 ||
        (direction != 0 && direction != 1) || length > 0x7FFFFFF0u)
        return 0;
    unsigned char k[32];
    // Derive writes 32 bytes, so the array has that size although CBC reads only the first 16.
    unsigned char iv[32];
    // Derive builds a string and can throw on allocation; the exception must not cross the C
    // interface.
    try {
        Derive("key", key, keyLength, k);
        Derive("iv", key, keyLength, iv);
    } catch (...) {
        return 0;
    }
    Ctx ctx(EVP_CIPHER_CTX_new());
    int out = 0;
    // With padding off, whole blocks come out of the single update, which is why no final call
    // follows and out must equal length. CBC carries no check value: deciphering with a wrong
    // phrase also returns 1 and leaves meaningless bytes.
    bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, iv, direction) &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) &&
              EVP_CipherUpdate(ctx.get(), buffer, &out, buffer, static_cast<int>(length)) &&
              static_cast<DWORD>(out) == length;
    OPENSSL_cleanse(k, sizeof k);
    return ok ? 1 : 0;
}

BOOL GenerarClaveAleatoria(BYTE* key, DWORD length) {
    standin::Decision d = g_controls.enter("GenerarClaveAleatoria");
    if (d.fail)
        return 0;
    if (d.answer)
        return static_cast<BOOL>(*d.answer);
    // RAND_bytes takes an int, so longer requests are refused before the cast.
    if (!key || length == 0 || length > 0x7FFFFFFFu)
        return 0;
    return RAND_bytes(key, static_cast<int>(length)) == 1 ? 1 : 0;
}

BOOL CifrarMemoriaArchivoXML(const char* text, DWORD length, const char* path, const BYTE* key,
                             DWORD keyLength) {
    standin::Decision d = g_controls.enter("CifrarMemoriaArchivoXML");
    if (d.fail)
        return 0;
    if (d.answer)
        return static_cast<BOOL>(*d.answer);
    // A null text is accepted when length is 0, which produces a file with just the header.
    if ((!text && length) || !path || !key || keyLength == 0 || length > kXmlMaxText)
        return 0;
    try {
        g_controls.record("CifrarMemoriaArchivoXML", path);
        // The pointers below cut this one buffer into the file layout: magic at 0, salt at 4,
        // nonce at 20, tag at 32 and ciphertext at 48.
        std::vector<unsigned char> file(kXmlHeaderSize + length);
        std::memcpy(file.data(), kXmlMagic, 4);
        unsigned char* salt = file.data() + 4;
        unsigned char* nonce = salt + kXmlSaltSize;
        unsigned char* tag = nonce + kXmlNonceSize;
        unsigned char* body = tag + kXmlTagSize;
        // Salt and nonce lie next to each other, so one call fills all 28 bytes. Fresh values for
        // every file keep a key and nonce pair from being reused under the same phrase.
        if (RAND_bytes(salt, kXmlSaltSize + kXmlNonceSize) != 1)
            return 0;
        unsigned char k[32];
        if (!FileKey(key, keyLength, salt, k))
            return 0;
        Ctx ctx(EVP_CIPHER_CTX_new());
        int out = 0;
        int last = 0;
        // The order matters: the nonce length is set before the nonce, the magic is authenticated
        // before any text, and the tag exists only after the final step. The AAD update also sets
        // out, to 4, so with empty text that value must not be used as an offset into body.
        bool ok = ctx &&
                  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kXmlNonceSize, nullptr) &&
                  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, nonce) &&
                  EVP_EncryptUpdate(ctx.get(), nullptr, &out, file.data(), 4) && // magic as AAD
                  (length == 0 || EVP_EncryptUpdate(ctx.get(), body, &out,
                                                    reinterpret_cast<const unsigned char*>(text),
                                                    static_cast<int>(length))) &&
                  EVP_EncryptFinal_ex(ctx.get(), body + (length ? out : 0), &last) &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kXmlTagSize, tag);
        OPENSSL_cleanse(k, sizeof k);
        // The file is touched only once enciphering has succeeded, so an earlier failure leaves an
        // existing file as it was.
        return ok && WriteWholeFile(path, file) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

BOOL DescrifrarArchivoXMLMemoria(const char* path, char** buffer, DWORD* length, const BYTE* key,
                                 DWORD keyLength) {
    // The outputs are cleared before anything can return. That includes a forced answer: even a
    // forced 1 comes with a null buffer and length 0.
    if (buffer)
        *buffer = nullptr;
    if (length)
        *length = 0;
    standin::Decision d = g_controls.enter("DescrifrarArchivoXMLMemoria");
    if (d.fail)
        return 0;
    if (d.answer)
        return static_cast<BOOL>(*d.answer);
    if (!path || !buffer || !length || !key || keyLength == 0)
        return 0;
    try {
        std::vector<unsigned char> file;
        // The size check must come first: the magic comparison, the offsets below and the
        // subtraction that gives size all rely on at least 48 bytes.
        if (!ReadWholeFile(path, file) || file.size() < kXmlHeaderSize ||
            std::memcmp(file.data(), kXmlMagic, 4) != 0)
            return 0;
        const unsigned char* salt = file.data() + 4;
        const unsigned char* nonce = salt + kXmlSaltSize;
        // Taken from file.data() rather than from nonce because the control call that sets the tag
        // needs a non-const pointer.
        unsigned char* tag = file.data() + 4 + kXmlSaltSize + kXmlNonceSize;
        const unsigned char* body = tag + kXmlTagSize;
        DWORD size = static_cast<DWORD>(file.size() - kXmlHeaderSize);
        // Allocated with malloc because LiberarBufferDeArchivoXMLMemoria releases it with free.
        // The extra byte is for the terminator, and the limit in ReadWholeFile keeps size + 1 from
        // wrapping.
        unsigned char* text = static_cast<unsigned char*>(std::malloc(size + 1));
        if (!text)
            return 0;
        unsigned char k[32];
        Ctx ctx(EVP_CIPHER_CTX_new());
        int out = 0;
        int last = 0;
        // Mirrors the steps of the writer, except that the expected tag is set before the final
        // step, which succeeds only if key, magic and ciphertext all match it.
        bool ok =
            FileKey(key, keyLength, salt, k) && ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kXmlNonceSize, nullptr) &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, nonce) &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &out, file.data(), 4) &&
            (size == 0 || EVP_DecryptUpdate(ctx.get(), text, &out, body, static_cast<int>(size))) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kXmlTagSize, tag) &&
            EVP_DecryptFinal_ex(ctx.get(), text + (size ? out : 0), &last) > 0;
        OPENSSL_cleanse(k, sizeof k);
        if (!ok) {
            // The update has already written plain text that the tag check then rejected, so it is
            // wiped before the memory goes back to the heap.
            OPENSSL_cleanse(text, size + 1);
            std::free(text);
            return 0;
        }
        // The caller's pointers are set only after the tag check, so unverified text never reaches
        // the caller.
        text[size] = 0;
        *buffer = reinterpret_cast<char*>(text);
        *length = size;
        return 1;
    } catch (...) {
        return 0;
    }
}

void LiberarBufferDeArchivoXMLMemoria(char** buffer) {
    // The decision is ignored, so a forced failure cannot keep the buffer from being released.
    g_controls.enter("LiberarBufferDeArchivoXMLMemoria");
    if (!buffer || !*buffer)
        return;
    // The memory belongs to this library's C runtime heap, so callers must release it here and not
    // with their own free. Nulling the pointer makes a second call harmless.
    std::free(*buffer);
    *buffer = nullptr;
}

int CipherKit_TestControl(int command, const char* name, long long value, char* buffer,
                          unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
