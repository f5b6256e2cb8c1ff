// The parsed records of the three data-file kinds and the readers that build them from a
// document.
#pragma once

#include "xml_document.h"

#include "platform/win32.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace policyparse {

inline constexpr int kEventsKind = 0;
inline constexpr int kProductsKind = 1;
inline constexpr int kExclusionsKind = 2;

struct Evidence {
    uint32_t crc = 0;
    bool blocked = false;
    std::vector<std::pair<std::string, std::string>> records;
};

struct GroupInfo {
    uint32_t crc = 0;
    std::string group, source, fileName, action;
};

struct Events {
    std::vector<Evidence> evidences;
    std::vector<GroupInfo> groups;
    SYSTEMTIME date{};
};

struct Exclusions {
    std::vector<std::string> crc, md5, malware;
};

struct ProductConfig {
    std::string avName, alternativePath;
    bool active = false, isDistributed = false, launchWarning = false;
    uint32_t expiration = 0, size = 0, percentSizeWarning = 0;
};

struct ProductsConfig {
    SYSTEMTIME date{};
    std::string version;
    std::vector<ProductConfig> configs;
    Exclusions exclusions;
    uint32_t maxFileSize = 0;
    std::string sosServer, sosUrl, userQimra;
};

// The start element of a kind (null node when missing or the kind is unknown).
policyxml::XmlNode StartElement(policyxml::XmlDocument& doc, int kind);
// Each reader returns false when a required element is missing (lists are still read whole).
bool ReadEvents(const policyxml::XmlNode& start, Events& out);
bool ReadProductsConfig(const policyxml::XmlNode& start, ProductsConfig& out);
bool ReadExclusions(const policyxml::XmlNode& start, Exclusions& out);
// The DateFile of a kind-0 or kind-1 start element.
bool ReadDate(const policyxml::XmlNode& start, SYSTEMTIME& out);

// Value conversions of the data files.
bool ParseBool(const std::string& text);
uint32_t ParseNumber(const std::string& text);
SYSTEMTIME ParseDate(const std::string& text);

} // namespace policyparse
