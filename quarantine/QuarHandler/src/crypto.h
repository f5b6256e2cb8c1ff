// The ciphers of elements and reports, over libcrypto.
//
// Entry cipher: length-preserving AES-256-CTR keyed by SHA-256 of the entry name (it defangs
// the stored sample; it keeps no secret). Report payloads: AES-128-GCM under a one-time session
// key with a zero nonce (each key enciphers one payload); the key and the tag travel sealed
// with RSA-OAEP (SHA-256) as base64 text. Signatures: RSA PKCS#1 v1.5 over the 33-byte digest
// text, recovered on check. Keys are base64 text of their DER form.
#pragma once

#include <string>
#include <string_view>

namespace quarhandler::crypto {

inline constexpr size_t kSessionKeySize = 16;
inline constexpr size_t kTagSize = 16;
// Weakest recipient or signing key taken.
inline constexpr int kMinKeyBits = 1024;

// 32 lower-case hex digits of the MD5 digest (the sample id).
std::string md5_hex(std::string_view data);
// The 33-byte digest text: the first 128 bits of SHA-256 as 32 hex digits and a NUL.
std::string hash_text(std::string_view data);

// Enciphers or deciphers in place (the same operation both ways).
bool entry_cipher(std::string_view name, std::string& bytes);

bool random_bytes(unsigned char* out, size_t n);
bool session_encrypt(const unsigned char* key, std::string& bytes, unsigned char* tag);
bool session_decrypt(const unsigned char* key, std::string& bytes, const unsigned char* tag);

// A new RSA pair of `bits` as public and private key text.
bool make_keys(int bits, std::string& public_text, std::string& private_text);
// Size in bits of a public or private key text; 0 when it is not one.
int public_key_bits(std::string_view public_text);
int private_key_bits(std::string_view private_text);

// RSA-OAEP of `plain` as base64 text; and back.
bool seal(std::string_view public_text, std::string_view plain, std::string& text);
bool unseal(std::string_view private_text, std::string_view text, std::string& plain);
// Signature text of the digest text; and the digest text recovered from a signature.
bool sign(std::string_view private_text, std::string_view digest, std::string& text);
bool recover(std::string_view public_text, std::string_view text, std::string& digest);

} // namespace quarhandler::crypto
