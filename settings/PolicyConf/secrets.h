// Enciphered policies and secret values. The policy-file key and the secret-value key blob are
// registry values of the product key (binary "PolicyFileKey", string "PolicyValueKey"),
// provisioned by setup with an access list of SYSTEM and Administrators; they never appear in
// traces or the program text.
#pragma once

#include "conversion.h"

#include <string>

namespace policyconf {

inline constexpr char kPolicyFileKeyValue[] = "PolicyFileKey";
inline constexpr char kPolicyValueKeyValue[] = "PolicyValueKey";
inline constexpr char kCipherApiFile[] = "CipherApi.dll";

// Deciphers a policy file with the cipher library of the install folder and parses it; false
// without the library, the key, or when the file does not decipher or parse.
bool LoadPolicyDocument(const std::string& installDir, const char* path,
                        policyxml::XmlDocument& doc);
// The secret operations over the public-key library of the install folder, loaded per call.
const SecretOps& LibrarySecrets();
// Where LibrarySecrets looks for the library (set once per conversion).
void SetSecretsFolder(const std::string& installDir);

} // namespace policyconf
