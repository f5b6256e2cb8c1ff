// Exports of the public-key library stand-in CipherApi.dll, as the policy module binds them.
//
// DecodificarBuffer decodes base64 (white space skipped, any other foreign character refused,
// padding not counted). CipherApi_DecryptBuffer deciphers an RSA-OAEP (SHA-256) ciphertext in
// place with the private key of the key blob (base64 of a PKCS#8 DER key, as setup provisions
// it), writing the plaintext at the start of the buffer followed by a terminator; the buffer
// must hold one byte more than the ciphertext. A bad padding or key sets the error.
#pragma once

#include "platform/win32.h"

extern "C" {
// 1 and *outLength decoded bytes on success; 0 and *error = 1 otherwise. The output holds at
// least length + 1 bytes.
int DecodificarBuffer(const char* text, DWORD length, unsigned char* output, DWORD* outLength,
                      int* error);
// *error = 0 on success, non-zero otherwise; the result is the plaintext length or -1.
// flags 1: the quarantine's session-key form (see below); error may be null.
int CipherApi_DecryptBuffer(unsigned char* buffer, DWORD length, const char* keyBlob, int flags,
                            int* error);

// The quarantine's calls. Results: 0 on success, else an error word (1 bad argument or key,
// 2 a failing cipher or a mismatch, 122 an output buffer too small).
//
// RSA pair of `bits` (1024 to 16384) as base64 text of the DER forms (SubjectPublicKeyInfo,
// PKCS#8), each terminated.
int CipherApi_MakeKeys(int bits, char* publicKey, DWORD publicSize, char* privateKey,
                       DWORD privateSize);
// `bits` / 8 random bytes (128 bits only) at the start of the zero-filled session-key block.
int CipherApi_GetRandomKey(unsigned char* block, DWORD size, int bits);
// The session-key block: the 16-byte key, then the 16-byte tag. EncryptBuffer enciphers
// `length` bytes in place with AES-128-GCM under the key (zero nonce: one payload per key)
// and writes the tag; DecryptBuffer with flags 1 checks it and answers the length.
int CipherApi_EncryptBuffer(unsigned char* buffer, DWORD length, unsigned char* block, int flags);
// Seals key and tag (32 bytes) with RSA-OAEP (SHA-256) under a public key of at least 1024
// bits, written over the block as terminated base64 text (it must fit `size`); and back.
int CipherApi_EncryptWithPublic(unsigned char* block, DWORD size, const char* publicKey, int flags,
                                int bits);
int CipherApi_DecryptWithPrivate(unsigned char* block, const char* privateKey, int flags);
// The 33-byte digest text: the first 128 bits of SHA-256 as 32 hex digits and a NUL.
int CipherApi_GetHash(const unsigned char* data, DWORD length, char* text, DWORD size);
// Signs the terminated text in `buffer` (RSA PKCS#1 v1.5, the NUL included) and writes the
// signature over it as terminated base64 text; DecryptHash recovers the text in place.
int CipherApi_EncryptHash(char* buffer, DWORD size, const char* privateKey, int flags, int bits);
int CipherApi_DecryptHash(char* signature, const char* publicKey, int flags);
// Length-preserving AES-256-CTR keyed by SHA-256 of the key text: it defangs, keeps no secret.
int CipherApi_EncryptBufferPlain(unsigned char* buffer, DWORD length, const char* key, int flags);
int CipherApi_DecryptBufferPlain(unsigned char* buffer, DWORD length, const char* key, int flags);

int CipherApi_TestControl(int command, const char* name, long long value, char* buffer,
                          unsigned size);
}
