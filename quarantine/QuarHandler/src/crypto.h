// The ciphers of elements and reports. The ciphers themselves are the outside cipher library
// CipherApi.dll's: the entry cipher (length-preserving, keyed by the entry name: it defangs a
// stored sample and keeps no secret), the report payload under a one-time session key whose
// block (key and tag) is sealed with the recipient's public key, and the signature of the
// digest text. Sample ids (MD5) and key sizes are read here.
#pragma once

#include <string>
#include <string_view>

namespace quarhandler::crypto {

// Weakest recipient or signing key taken.
inline constexpr int kMinKeyBits = 1024;

// 32 lower-case hex digits of the MD5 digest (the sample id).
std::string md5_hex(std::string_view data);
// The same digest taken over pieces in order.
class Md5Stream {
public:
    Md5Stream();
    ~Md5Stream();
    Md5Stream(const Md5Stream&) = delete;
    Md5Stream& operator=(const Md5Stream&) = delete;
    bool update(const void* data, size_t n);
    std::string hex(); // empty on failure; ends the stream
private:
    void* ctx_;
};
bool random_bytes(unsigned char* out, size_t n);
// Size in bits of a public key text; 0 when it is not one.
int public_key_bits(std::string_view public_text);

// The 33-byte digest text (32 hex digits and a NUL); empty on failure.
std::string hash_text(std::string_view data);

// Enciphers or deciphers an entry in place under its name.
bool entry_encrypt(std::string_view name, std::string& bytes);
bool entry_decrypt(std::string_view name, std::string& bytes);

// A new RSA pair of `bits` as public and private key text.
bool make_keys(int bits, std::string& public_text, std::string& private_text);

// Enciphers `payload` in place under a new session key and gives the session-key block of
// `block_size` bytes, sealed for the recipient.
bool seal_payload(const std::string& recipient, int bits, size_t block_size, std::string& payload,
                  std::string& block);
// Unseals the block with the private key and deciphers `payload` in place (tag checked).
bool open_payload(const char* private_text, std::string_view block, std::string& payload);

// Signature text of the digest text within `limit` bytes (terminator included).
bool sign(const std::string& private_text, int bits, const std::string& digest, size_t limit,
          std::string& text);
// True when the signature recovers exactly the digest text under the public key.
bool signature_matches(const char* public_text, std::string_view signature,
                       const std::string& digest);

} // namespace quarhandler::crypto
