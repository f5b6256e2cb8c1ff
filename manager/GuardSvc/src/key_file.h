// The quarantine key file "QMQ.Sig" of the install folder (INI section KEYS): the key pair with
// which quarantine reports are protected. The public key is kept as text; the private key is
// enciphered under the protected setting QmqSigCipherKey (36 bytes, REG_BINARY under the
// product key, the same the agent's quarantine plug-in deciphers it with) and kept in the
// private-profile structure form. The file is readable by SYSTEM and Administrators only.
#pragma once

#include "platform/win32.h"

#include <string>

namespace guardsvc {

inline constexpr const char kKeyFileName[] = "QMQ.Sig";
inline constexpr const char kKeyFileSection[] = "KEYS";
inline constexpr const char kKeyFileCipherValue[] = "QmqSigCipherKey";
inline constexpr DWORD kKeyFileCipherSize = 36;
inline constexpr int kKeyFileKeyBits = 1024;

// Makes sure the key file of the install folder exists and reads back: a missing or broken
// one is made anew (a temporary file, every write checked, then renamed over it). False when
// the engine access layer, its quarantine-handling family, the cipher library or the cipher
// setting is missing, or a write fails; the private key is never written in clear.
bool GenerarFicheroClaves();
// Same for the key file at `path`, the libraries bound from `folder`.
bool GenerarFicheroClaves(const std::string& folder, const std::string& path);

// The public key of the install folder's key file: *size its length in characters, *buffer
// the text (free it with LiberarClave), *sizeBytes the key size. False (buffer null, size 0)
// when missing, when the stored text is longer than its stated size, or on broken sizes.
bool LeerClavePublica(int* size, char** buffer, int* sizeBytes);
bool LeerClavePublica(const std::string& path, int* size, char** buffer, int* sizeBytes);
// Frees a key buffer and nulls it; null is accepted.
void LiberarClave(char** buffer);

} // namespace guardsvc
