// Fuzz target of the policy readers: the first byte picks a config type (its converter runs
// against the store's own objects, no library is loaded per input) or a data-file kind of the
// data-file parser; the rest is the document.
#include "PolicyParse.h"
#include "config_types.h"
#include "run_conversion.h"

#include "CfgStore.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

constexpr int kTypes[] = {1,   2,    4,    16,   32,   64,     128,    256,
                          512, 1024, 2048, 4096, 8192, 0x4000, 0x8000, 0x10000};
constexpr size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

bool NoDecode(const std::string& text, std::string& out) {
    // Texts of an even length "decode" to themselves reversed, so both paths run.
    if (text.size() % 2)
        return false;
    out.assign(text.rbegin(), text.rend());
    return true;
}
bool NoDecipher(const std::string& text, std::string& out) {
    if (text.size() % 3)
        return false;
    out = text;
    return true;
}

CfgStoreFunctions StoreFunctions() {
    CfgStoreFunctions f{};
    f.Open = CfgStore_Open;
    f.Close = CfgStore_Close;
    f.ReadConfigFile = CfgStore_ReadConfigFile;
    f.SaveConfigFile = CfgStore_SaveConfigFile;
    f.GetDWORD = CfgStore_GetDWORD;
    f.GetString = CfgStore_GetString;
    f.GetArray = CfgStore_GetArray;
    f.SetDWORD = CfgStore_SetDWORD;
    f.SetString = CfgStore_SetString;
    f.SetArray = CfgStore_SetArray;
    f.FreeArray = CfgStore_FreeArray;
    f.FreeString = CfgStore_FreeString;
    f.GetData = CfgStore_GetData;
    f.SetData = CfgStore_SetData;
    f.FreeData = CfgStore_FreeData;
    f.AddStringData = CfgStore_AddStringData;
    f.DeleteStringData = CfgStore_DeleteStringData;
    f.DeleteSomeStringsData = CfgStore_DeleteSomeStringsData;
    f.SetStructArray = CfgStore_SetStructArray;
    f.GetStructArray = CfgStore_GetStructArray;
    f.FreeStructArray = CfgStore_FreeStructArray;
    return f;
}

// A machine root of its own when none is given, so the store and registry calls stay inside it.
const bool kRoot = [] {
    if (!std::getenv("WINLAYER_ROOT")) {
        static char folder[] = "/tmp/policy_fuzz_XXXXXX";
        if (mkdtemp(folder))
            setenv("WINLAYER_ROOT", folder, 1);
    }
    return true;
}();

void ParseDataFile(int kind, const uint8_t* data, size_t size) {
    POLICYPARSE_OBJECT o = PolicyParse_ParseMappedFile(kind, data, DWORD(size));
    PolicyParseItemArray a{};
    for (int t = 1; t <= 2; ++t)
        if (PolicyParse_GetObject(o, t, &a) == S_OK)
            PolicyParse_DeleteObject(&a);
    for (int s = 3; s <= 8; ++s)
        if (PolicyParse_GetExclusionList(o, s, &a) == S_OK)
            PolicyParse_DeleteObject(&a);
    PolicyParseProductConfig c{};
    PolicyParse_GetLocalConfiguration(o, "VQC", &c);
    SYSTEMTIME st;
    PolicyParse_GetMappedFileDate(kind, data, DWORD(size), &st);
    PolicyParse_Finalize();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace policyconf;
    if (size < 2 || !kRoot)
        return 0;
    const unsigned pick = data[0] % (kTypeCount + 3);
    ++data;
    --size;
    if (pick >= kTypeCount) {
        ParseDataFile(int(pick - kTypeCount), data, size);
        return 0;
    }
    policyxml::XmlDocument doc;
    if (!doc.LoadFromMemory(reinterpret_cast<const char*>(data), size))
        return 0;
    static const CfgStoreFunctions functions = StoreFunctions();
    CFGSTORE_HANDLE h = CfgStore_Open();
    if (!h)
        return 0;
    PolicyStore store(functions, h);
    // Extension defaults as the signature file gives them, so that the flagged-list
    // conversions of the mail resident and the content filter run too.
    static const unsigned char kDefaults[] = {3, 0, 0,   0,   'E', 'X', 'E', 14, 0, 0, 0, 3, 0,
                                              0, 0, 'S', 'C', 'R', 16,  0,   0,  0, 0, 0, 0, 0};
    store.SetExtensionDefaults(kDefaults);
    static const SecretOps secrets{NoDecode, NoDecipher};
    Environment env;
    env.installDir = "C:\\Fuzz\\";
    bool rescan = false;
    env.rescanPending = &rescan;
    RunConverter(ConfigTypeRow(kTypes[pick]), doc, store, "C:\\Fuzz\\policy.xml", secrets, env);
    CfgStore_Close(h);
    return 0;
}
