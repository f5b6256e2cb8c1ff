// One conversion: the policy document, the XPath root and store section of its config type, the
// open store, and the value readers and store writers every converter uses. A path is the root
// followed by a converter's sub-path and must fit in 260 bytes, else the read fails.
#pragma once

#include "policy_store.h"
#include "xml_document.h"

#include <optional>
#include <string>
#include <vector>

namespace policyconf {

inline constexpr size_t kPolicyPathLimit = 260;
inline constexpr char kBase64Marker[] = ":BASE64ENCODING*:";

// How marked and secret values are turned into text; the library uses the public-key library,
// the fuzz target its own functions.
struct SecretOps {
    // Base64 decoding; false when the text does not decode.
    bool (*decode)(const std::string& text, std::string& out);
    // Deciphering of a secret value (base64 of an enciphered buffer); false when it fails.
    bool (*decipher)(const std::string& text, std::string& out);
};

struct Environment {
    std::string installDir; // ends with a backslash
    DWORD productId = 10;
    bool serverOs = false;
    bool* rescanPending = nullptr;
    // Loads the firewall rule parser and applies the network kind; null: not available.
    bool (*applyNetworkKind)(const Environment&, int kind, int mode, int modeKind) = nullptr;
    // Tells an open firewall console that the administrator took over; null: nobody is told.
    void (*notifyFirewallConsole)() = nullptr;
};

struct Conversion {
    policyxml::XmlDocument& doc;
    PolicyStore& store;
    std::string root;
    DWORD section = 0;
    std::string policyPath;
    const SecretOps& secrets;
    const Environment& env;
    // Set when a store write of a value the policy holds failed: the conversion then fails.
    bool writeFailed = false;

    // Value readers. Each reports whether a value was found.
    bool ReadBool(const std::string& sub, bool def, bool* found = nullptr);
    int ReadInt(const std::string& sub, int def, bool* found = nullptr);
    std::optional<std::string> ReadString(const std::string& sub, bool raw = false);
    std::optional<std::vector<std::string>> ReadStringList(const std::string& sub);
    bool Exists(const std::string& sub);

    // Store writers: true only when the value was found and every store call succeeded.
    bool BoolToStore(DWORD section, DWORD item, const std::string& sub, bool* out = nullptr,
                     bool invert = false);
    bool IntToStore(DWORD section, DWORD item, const std::string& sub);
    bool StringToStore(DWORD section, DWORD item, const std::string& sub, bool secret = false);
    bool StringListToStore(DWORD section, DWORD item, const std::string& sub);
    bool DotlessListToStore(DWORD section, DWORD item, const std::string& sub);
    bool JoinedListToStore(DWORD section, DWORD item, const std::string& sub, char separator);
    bool ListToStringData(void* list, const std::string& sub, bool add);
    bool ActionToStore(DWORD section, DWORD item, const std::string& sub);

    // Direct writes of fixed or derived values; the converter decides what their result means
    // (the store has no room for some of them in some sections, e.g. extension lists of the
    // instant-messaging section).
    bool SetDWORD(DWORD section, DWORD item, DWORD value);
    bool SetString(DWORD section, DWORD item, const char* text);
    bool SetArray(DWORD section, DWORD item, const std::vector<std::string>& list);

private:
    bool Path(const std::string& sub, std::string& out) const;
    std::optional<std::string> Resolve(std::string text, bool raw);
    bool Written(bool ok);
};

} // namespace policyconf
