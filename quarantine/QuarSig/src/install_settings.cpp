// Values of the product key for the signature-file library.
#include "install_settings.h"

#include "quarsig/quarsig.h"

#include "common/registry_helpers.h"
#include "platform/win32.h"

#include <cstring>
#include <vector>

namespace quarsig {

namespace {

constexpr DWORD kDirLimit = 260;
constexpr DWORD kPhraseLimit = 4096;
constexpr DWORD kVerifyKeyLimit = 16384;
constexpr DWORD kSpecialProductId = 8;
constexpr DWORD kAbsentProductId = 10;

// The default file pass phrase, 129 characters; every program that shares these files uses the
// same value unless setup writes QuarSigPassPhrase.
constexpr char kDefaultPhrase[] = "qz7"
                                  "\xA1"
                                  "mv3;k8rx.p2"
                                  "\xA1"
                                  "wn5,hj9-tc4!bf6?ys1:gd0"
                                  "\xA1"
                                  "lu8(ae3)oi7[rv2]nq5{kw9}mx4"
                                  "\xA1"
                                  "zp6_hs1+tj0=cf8"
                                  "\xA1"
                                  "dy3*gl7#eb2@uo5%iv9&ra4~"
                                  "\xA1"
                                  "sk1^pe6/wm0|ox2'"
                                  "\xA1"
                                  "fb3";
static_assert(sizeof kDefaultPhrase == 130);

// The bytes of a value of the product key (a string loses its terminators); false when the
// key or the value is missing, or the value is larger than limit.
bool ReadValue(const char* name, DWORD limit, std::string& out, DWORD* typeOut = nullptr) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
        ERROR_SUCCESS)
        return false;
    std::vector<BYTE> data(limit);
    DWORD size = limit, type = 0;
    const LONG rc = RegQueryValueExA(key, name, nullptr, &type, data.data(), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || size > limit)
        return false;
    out.assign(reinterpret_cast<const char*>(data.data()), size);
    if (type == REG_SZ || type == REG_EXPAND_SZ)
        while (!out.empty() && out.back() == '\0')
            out.pop_back();
    if (typeOut)
        *typeOut = type;
    return true;
}

} // namespace

bool ReadInstallDir(std::string& folder) {
    std::string dir;
    DWORD type = 0;
    if (!ReadValue("Dir", kDirLimit + 1, dir, &type) || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    if (dir.find('\0') != std::string::npos)
        dir.resize(dir.find('\0'));
    if (dir.empty() || dir.size() > kDirLimit)
        return false;
    if (dir.back() != '\\')
        dir += '\\';
    folder = dir;
    return true;
}

uint32_t ReadProductId() {
    std::string v;
    DWORD type = 0;
    if (!ReadValue("PRODUCT_ID", sizeof(DWORD), v, &type) || type != REG_DWORD ||
        v.size() != sizeof(DWORD))
        return kAbsentProductId;
    DWORD id = 0;
    std::memcpy(&id, v.data(), sizeof id);
    return id;
}

std::string ReadPassPhrase() {
    std::string phrase;
    if (ReadValue(kQuarSigPassPhraseValue, kPhraseLimit, phrase) && !phrase.empty())
        return phrase;
    return std::string(kDefaultPhrase, sizeof kDefaultPhrase - 1);
}

std::string ReadVerifyKey() {
    std::string key;
    if (!ReadValue(kQuarSigVerifyKeyValue, kVerifyKeyLimit, key))
        return {};
    return key;
}

bool IsAlwaysPlainProduct() {
    return ReadProductId() == kSpecialProductId;
}

} // namespace quarsig
