// The product-wide policy: language, uninstall password, proxy.
#include "converters.h"

#include "common/product_characteristics.h"
#include "common/registry_helpers.h"

namespace policyconf {

namespace {

// Applies the product-wide policy: the language goes to the registry, while the uninstall password
// and the proxy go to section 1 of the settings store. The conversion object supplies the XML
// values and the store writers, and keeps a flag for failed writes. A language is taken only when
// the installed product offers it, and a change also rewrites the language code at the end of the
// uninstall entry's link. Proxy values the policy does not give are reset, so old credentials do
// not outlive it.
constexpr DWORD kGeneral = 1;
// The position is the language number (0 is "spa", 11 is "por-BR"), so the order must not change.
constexpr const char* kUrlLanguages[] = {"spa", "eng", "por", "fre", "ger",    "ita", "fin",
                                         "slo", "rus", "swe", "cat", "por-BR", "chi", "jpn",
                                         "baq", "gre", "pol", "slv", "dut",    "bul", "chi-TW",
                                         "cze", "hun", "dan", "kor", "tur",    "lit"};

bool LanguageAvailable(const Environment& env, int language) {
    if (language < 0 || ChpAbrir(env.installDir.c_str()) != 0)
        return false;
    ChpEntryView entry{};
    const bool ok = ChpGetEntry(DWORD(language), &entry, nullptr) == 0 && entry.enabled != 0;
    // Reached only after a successful open, which it pairs with; the result is taken beforehand.
    ChpGuardarYLiberar();
    return ok;
}

} // namespace

std::string LanguageUrlCode(int language) {
    return language >= 0 && size_t(language) < std::size(kUrlLanguages) ? kUrlLanguages[language]
                                                                        : "";
}

bool UpdateAboutUrlLanguage(int language) {
    char code[MAX_PATH] = {};
    DWORD size = sizeof code;
    if (!RegReadSzHKLM("SOFTWARE\\Qimra Software\\Setup", "ProductCodeMSI", code, &size)) {
        // The first read may have changed the size, so it is set again before the second key is
        // tried.
        size = sizeof code;
        if (!RegReadSzHKLM("SOFTWARE\\Qimra Security\\Setup", "ProductCodeMSI", code, &size))
            return false;
    }
    const std::string key =
        std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + code;
    char url[MAX_PATH] = {};
    size = sizeof url;
    // An uninstall entry without a link is no failure: there is nothing to update.
    if (!RegReadSzHKLM(key.c_str(), "URLInfoAbout", url, &size))
        return true;
    std::string text = url;
    // Only the text after the last '=' is replaced: "a?x=1&lang=eng" with language 0 becomes
    // "a?x=1&lang=spa".
    const size_t eq = text.rfind('=');
    if (eq == std::string::npos)
        return true;
    const std::string lang = LanguageUrlCode(language);
    if (!lang.empty())
        text = text.substr(0, eq + 1) + lang;
    return RegWriteStringHKLM(key.c_str(), "URLInfoAbout", text.c_str());
}

bool ConvertCommonJob(Conversion& c) {
    if (!c.doc.Exists(c.root.c_str()))
        return false;
    bool ok = true;
    bool found = false;
    const int language = c.ReadInt("/General/Language", 0, &found);
    // The found flag matters because the fallback 0 is itself a valid language.
    if (found && LanguageAvailable(c.env, language)) {
        DWORD current = 0;
        // Without a stored language nothing is written; an equal one is left alone.
        if (RegReadDwordHKLM(kProductKeyPath, "Language", &current) && current != DWORD(language))
            ok = RegWriteDwordHKLM(kProductKeyPath, "Language", DWORD(language)) &&
                 UpdateAboutUrlLanguage(language);
    }
    // A policy without this node clears the password.
    if (!c.StringToStore(kGeneral, 0x48006, "/General/UninstallPassword", true))
        ok = c.SetString(kGeneral, 0x48006, "") && ok;
    bool proxyWritten = false;
    // The answer tells whether the node was found and stored, not its value, so the details are
    // also taken over when the proxy is switched off.
    if (c.BoolToStore(kGeneral, 0x40011, "/General/Proxy/Active")) {
        proxyWritten = true;
        c.StringToStore(kGeneral, 0x48007, "/General/Proxy/ProxyConfig/Name");
        c.IntToStore(kGeneral, 0x40012, "/General/Proxy/ProxyConfig/Port");
        if (c.BoolToStore(kGeneral, 0x40013,
                          "/General/Proxy/ProxyConfig/Authentification/Active")) {
            c.StringToStore(kGeneral, 0x48008, "/General/Proxy/ProxyConfig/Authentification/User",
                            true);
            c.StringToStore(kGeneral, 0x48009,
                            "/General/Proxy/ProxyConfig/Authentification/Password", true);
            // Leaves here because the lines at the end would blank the user and password just
            // stored. The flag is included as the answers of the calls above are not looked at.
            return ok && !c.writeFailed;
        }
    }
    bool present = false;
    // Read again because BoolToStore answers false both for a missing node and for a failed write;
    // only a missing one resets the proxy.
    c.ReadBool("/General/Proxy/Active", false, &present);
    if (!present && !proxyWritten) {
        ok = c.SetString(kGeneral, 0x48007, "") && ok;
        ok = c.SetDWORD(kGeneral, 0x40012, 80) && ok;
        ok = c.SetDWORD(kGeneral, 0x40013, 0) && ok;
    }
    // Reached when no authentication setting was stored, so earlier credentials are emptied.
    ok = c.SetString(kGeneral, 0x48008, "") && ok;
    ok = c.SetString(kGeneral, 0x48009, "") && ok;
    return ok;
}

} // namespace policyconf
