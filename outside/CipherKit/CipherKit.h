// Exports of the cipher library stand-in CipherKit.dll, as its callers bind them.
//
// Memory cipher: AES-256-CBC without padding over whole 16-byte blocks, in place, so a buffer
// keeps its length. The key and the initial vector are derived from the caller's pass phrase
// (SHA-256 over a label and the phrase), so one phrase always gives one cipher and the same
// text enciphers to the same bytes; buffers carry no header. TamagnoNecesarioBuffer rounds a
// length up to whole blocks (at least one), and a size it gave is its own size.
//
// XML files: a file holds "CKX1", a 16-byte salt, a 12-byte nonce, the 16-byte tag and the
// AES-256-GCM ciphertext of the text; the key is PBKDF2-HMAC-SHA256 of the pass phrase and the
// salt (kXmlKdfRounds rounds). A wrong phrase or a changed byte fails the tag check.
#pragma once

#include "platform/win32.h"

inline constexpr DWORD kCipherBlock = 16;
inline constexpr char kXmlMagic[4] = {'C', 'K', 'X', '1'};
inline constexpr DWORD kXmlSaltSize = 16;
inline constexpr DWORD kXmlNonceSize = 12;
inline constexpr DWORD kXmlTagSize = 16;
inline constexpr DWORD kXmlHeaderSize = 4 + kXmlSaltSize + kXmlNonceSize + kXmlTagSize;
inline constexpr int kXmlKdfRounds = 10000;
// Largest text the XML functions handle.
inline constexpr DWORD kXmlMaxText = 64u << 20;

extern "C" {
// Bytes of buffer the memory cipher needs for `length` bytes: the next multiple of 16, at
// least 16; 0 when that would overflow.
DWORD TamagnoNecesarioBuffer(DWORD length);
// Enciphers (direction 1) or deciphers (direction 0) `length` bytes in place. 1 on success;
// 0 for a null buffer or key, an empty key, a length that is not a positive multiple of 16, or
// another direction.
BOOL CifrarDescifrarMemoria(BYTE* buffer, DWORD length, const BYTE* key, DWORD keyLength,
                            int direction);
// Fills `length` bytes with random bytes from the system generator; 1 on success.
BOOL GenerarClaveAleatoria(BYTE* key, DWORD length);
// Enciphers `length` bytes of text into the file `path` (a Windows path), replacing it; 1 on
// success.
BOOL CifrarMemoriaArchivoXML(const char* text, DWORD length, const char* path, const BYTE* key,
                             DWORD keyLength);
// Deciphers the file into a buffer the library allocates (the text plus one zero byte, not
// counted in *length); 1 on success, 0 with *buffer null and *length 0 otherwise.
BOOL DescrifrarArchivoXMLMemoria(const char* path, char** buffer, DWORD* length, const BYTE* key,
                                 DWORD keyLength);
// Frees a buffer of DescrifrarArchivoXMLMemoria and nulls *buffer; a null is ignored.
void LiberarBufferDeArchivoXMLMemoria(char** buffer);
// Test control (see outside/common/standin_control.h).
int CipherKit_TestControl(int command, const char* name, long long value, char* buffer,
                          unsigned size);
}
