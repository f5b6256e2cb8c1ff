// The config-type table: for each policy kind (one bit) its job name, XPath root, store section,
// copy file name and converter.
#pragma once

#include "platform/win32.h"

namespace policyconf {

struct Conversion;
using Converter = bool (*)(Conversion&);

struct ConfigTypeEntry {
    int configType; // 0: no such type
    const char* jobName;
    DWORD section;
    const char* root;
    const char* fileName; // of Works and backup copies
    Converter converter;  // null: the conversion fails with 3
};

inline constexpr int kTypeMail = 4;
inline constexpr int kTypeContentFilter = 32;
inline constexpr int kTypeQuarantineExclusions = 0x4000;
inline constexpr int kTypeFirewall = 0x8000;
inline constexpr int kTypeWhiteLabel = 0x20000;

// The row of a type; an empty row (configType 0) for any other value.
const ConfigTypeEntry& ConfigTypeRow(int configType);

} // namespace policyconf
