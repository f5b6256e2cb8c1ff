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
int CipherApi_DecryptBuffer(unsigned char* buffer, DWORD length, const char* keyBlob, int flags,
                            int* error);
int CipherApi_TestControl(int command, const char* name, long long value, char* buffer,
                          unsigned size);
}
