// One policy conversion: load the document (plain, else enciphered; only a trusted file), open
// the store, run the type's converter, save.
#pragma once

#include "config_types.h"
#include "conversion.h"

#include <string>

namespace policyconf {

// Result codes of PolicyConf_ParseConfigFile.
inline constexpr int kResultOk = 0;
inline constexpr int kResultFailed = 3;
inline constexpr int kResultNoFile = 8;
inline constexpr int kResultNotSaved = 9;
inline constexpr int kResultException = -1;

// Runs the converter of a row over an open store; type 4 runs for 0x2002 and then 0x200B.
// True when every pass succeeded and no write of a value the policy holds failed.
bool RunConverter(const ConfigTypeEntry& row, policyxml::XmlDocument& doc, PolicyStore& store,
                  const std::string& policyPath, const SecretOps& secrets, const Environment& env);

// The whole conversion of XML2Bin_ParseConfigFile through the bound store library.
int ConvertPolicyFile(const ConfigTypeEntry& row, const char* xmlPath, const char* storePath,
                      const Environment& env);

} // namespace policyconf
