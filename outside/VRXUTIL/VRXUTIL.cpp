// Utility library: texts, module paths and loading, platform queries; every function is also
// exported by ordinal.
#include "VRXUTIL.h"

#include "family.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

standin::Controls g_controls;

// Every text handed out comes from malloc, because VrxUtil_FreeText and VrxUtil_FreeTextAt release
// it with std::free. The extra byte carries the terminator. Null means memory ran out.
char* copy_text(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p)
        std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

} // namespace

extern "C" {

void VrxUtil_FreeTextAt(void** text) {
    // The decision is dropped, so an answer or failure set by a test does not keep the text from
    // being freed.
    g_controls.enter("VrxUtil_FreeTextAt");
    if (text) {
        std::free(*text);
        *text = nullptr;
    }
}

int VrxUtil_Reserved19(void* a1, void* a2, void* a3, void* a4, void* a5, void* a6) {
    if (auto r = vrx::gate<int>(g_controls, "VrxUtil_Reserved19", 0))
        return *r;
    g_controls.record("VrxUtil_Reserved19", vrx::word(a1) + " " + vrx::word(a2) + " " +
                                                vrx::word(a3) + " " + vrx::word(a4) + " " +
                                                vrx::word(a5) + " " + vrx::word(a6));
    return 0;
}

// Starts from the offset basis, then xors in each byte before multiplying by the prime; unsigned
// arithmetic wraps at 32 bits. "a" gives (2166136261 ^ 97) * 16777619 = 0xE40C292C, and an empty
// text gives the basis itself.
unsigned VrxUtil_TextHash(const char* text) {
    if (auto r = vrx::gate<unsigned>(g_controls, "VrxUtil_TextHash", 0))
        return *r;
    if (!text)
        return 0;
    unsigned h = 2166136261u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        h ^= *p;
        h *= 16777619u;
    }
    // 0 stands for a null text, so a text whose hash comes out as 0 answers 1 instead.
    return h ? h : 1;
}

int VrxUtil_LegacyDriverUpdates() {
    if (auto r = vrx::gate<int>(g_controls, "VrxUtil_LegacyDriverUpdates", 0))
        return *r;
    // The setting is looked up on each call, so a test can change it while the library stays
    // loaded.
    return int(g_controls.setting("legacy_driver").value_or(0));
}

SECURITY_ATTRIBUTES* VrxUtil_SecurityAttributes() {
    if (auto r = vrx::gate<SECURITY_ATTRIBUTES*>(g_controls, "VrxUtil_SecurityAttributes", nullptr))
        return *r;
    // Process-wide by nature: one set of attributes for every named object of the process.
    static SECURITY_ATTRIBUTES attributes = {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    // Callers share this one static object: they must not free it, and a change made through the
    // pointer is seen by all of them.
    return &attributes;
}

int VrxUtil_ModuleFileName(HMODULE module, char* buffer, unsigned size) {
    if (auto r = vrx::gate<int>(g_controls, "VrxUtil_ModuleFileName", 1))
        return *r;
    if (!buffer || size == 0)
        return ERROR_INVALID_PARAMETER;
    DWORD n = GetModuleFileNameA(module, buffer, size);
    // A failure must not come back as 0, which means success here, so a missing error code is
    // replaced by ERROR_MOD_NOT_FOUND.
    if (n == 0)
        return int(GetLastError() ? GetLastError() : ERROR_MOD_NOT_FOUND);
    // A truncated path is reported as n equal to size. A path of 9 characters needs size 10: then
    // n is 9 and passes, while size 9 gives n = 9 and the error.
    if (n >= size)
        return ERROR_INSUFFICIENT_BUFFER;
    return 0;
}

HMODULE VrxUtil_LoadLibrary(const char* name, HANDLE reserved, unsigned flags) {
    if (auto r = vrx::gate<HMODULE>(g_controls, "VrxUtil_LoadLibrary", nullptr))
        return *r;
    // Recorded before the load, so failed loads leave a record too. The substitute for a null name
    // serves the record only; building a std::string from null is undefined.
    g_controls.record("VrxUtil_LoadLibrary",
                      std::string(name ? name : "(null)") + " " + std::to_string(flags));
    return LoadLibraryExA(name, reserved, flags);
}

unsigned VrxUtil_PlatformWord() {
    if (auto r = vrx::gate<unsigned>(g_controls, "VrxUtil_PlatformWord", 0))
        return *r;
    return unsigned(g_controls.setting("platform_word").value_or(0x0002));
}

char* VrxUtil_DuplicateText(const char* text) {
    if (auto r = vrx::gate<char*>(g_controls, "VrxUtil_DuplicateText", nullptr))
        return *r;
    return text ? copy_text(text) : nullptr;
}

// The flags go into the record but do not change the result. The caller owns the new text.
char* VrxUtil_CanonicalText(const char* text, int flags) {
    if (auto r = vrx::gate<char*>(g_controls, "VrxUtil_CanonicalText", nullptr))
        return *r;
    if (!text)
        return nullptr;
    g_controls.record("VrxUtil_CanonicalText", std::string(text) + " " + std::to_string(flags));
    std::string in = text, out;
    size_t a = in.find_first_not_of(" \t\r\n"), b = in.find_last_not_of(" \t\r\n");
    // For "  ab " a is 2 and b is 3, so two characters are kept. A text of blanks only becomes an
    // empty text, not null.
    if (a != std::string::npos)
        in = in.substr(a, b - a + 1);
    else
        in.clear();
    for (char c : in) {
        // The cast matters for bytes above 127: a negative char passed to tolower is undefined.
        c = c == '/' ? '\\' : char(std::tolower(static_cast<unsigned char>(c)));
        // Doubled separators fold into one, except the two that open a network path.
        if (c == '\\' && !out.empty() && out.back() == '\\' && out.size() > 1)
            continue;
        out += c;
    }
    return copy_text(out);
}

void VrxUtil_FreeText(void* text) {
    g_controls.enter("VrxUtil_FreeText");
    std::free(text);
}

char* VrxUtil_WideToNarrow(const char16_t* text, int length, int* outLength) {
    if (auto r = vrx::gate<char*>(g_controls, "VrxUtil_WideToNarrow", nullptr))
        return *r;
    if (!text)
        return nullptr;
    // The first call only measures. With length -1 the count includes the terminator; with an
    // explicit length it does not.
    int n = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(text), length, nullptr, 0,
                                nullptr, nullptr);
    // The conversion returns 0 for length 0 as it does for an error, so that case is let through
    // and yields an empty text.
    if (n <= 0 && !(length == 0))
        return nullptr;
    char* out = static_cast<char*>(std::malloc(size_t(n) + 1));
    if (!out)
        return nullptr;
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(text), length, out, n, nullptr,
                            nullptr);
    // Needed for an explicit length, where the conversion writes no terminator; the buffer has one
    // extra byte for it.
    out[n] = 0;
    // "Worm.Two" with length -1 gives n = 9 and reports 8; with length 4 both are 4. When null is
    // returned, outLength is left unwritten.
    int chars = length == -1 ? n - 1 : n;
    if (outLength)
        *outLength = chars;
    return out;
}

char16_t* VrxUtil_NarrowToWide(const char* text, int length) {
    if (auto r = vrx::gate<char16_t*>(g_controls, "VrxUtil_NarrowToWide", nullptr))
        return *r;
    if (!text)
        return nullptr;
    int n = MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
    if (n <= 0 && length != 0)
        return nullptr;
    // n counts UTF-16 units, so the size is scaled to bytes, with one more unit for the
    // terminator.
    auto* out = static_cast<char16_t*>(std::malloc((size_t(n) + 1) * sizeof(char16_t)));
    if (!out)
        return nullptr;
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, text, length, reinterpret_cast<LPWSTR>(out), n);
    out[n] = 0;
    return out;
}

int VRXUTIL_TestControl(int command, const char* name, long long value, char* buffer,
                        unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"

// Callers look functions up by these numbers, so a number must stay with its function.
WL_EXPORT_ORDINAL(VrxUtil_FreeTextAt, 16);
WL_EXPORT_ORDINAL(VrxUtil_Reserved19, 19);
WL_EXPORT_ORDINAL(VrxUtil_TextHash, 22);
WL_EXPORT_ORDINAL(VrxUtil_LegacyDriverUpdates, 23);
WL_EXPORT_ORDINAL(VrxUtil_SecurityAttributes, 24);
WL_EXPORT_ORDINAL(VrxUtil_ModuleFileName, 25);
WL_EXPORT_ORDINAL(VrxUtil_LoadLibrary, 26);
WL_EXPORT_ORDINAL(VrxUtil_PlatformWord, 28);
WL_EXPORT_ORDINAL(VrxUtil_DuplicateText, 34);
WL_EXPORT_ORDINAL(VrxUtil_CanonicalText, 35);
WL_EXPORT_ORDINAL(VrxUtil_FreeText, 36);
WL_EXPORT_ORDINAL(VrxUtil_WideToNarrow, 40);
WL_EXPORT_ORDINAL(VrxUtil_NarrowToWide, 41);
