// Product languages, hive names, the cut of wide texts into ANSI buffers and resource strings.
#include "common/languages.h"

#include "common/byte_reader.h"
#include "common/registry_helpers.h"
#include "common/variant.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The code field holds two letters and a terminator, which is why GetLanguageCode copies exactly
// three bytes.
struct Language {
    LANGID langId;
    char code[3];
    BYTE charset;
};

// The row position is the product language number, and kNames follows the same order, so rows must
// be added to both at the same place. The language identifier 1033 occurs in rows 1 and 10, so an
// identifier can't be turned back into a single row.
constexpr Language kLanguages[kLanguageCount] = {
    {3082, "SP", 0},   {1033, "EN", 0},   {2070, "PO", 0},   {1036, "FR", 0},   {1031, "GR", 0},
    {1040, "IT", 0},   {1035, "FI", 0},   {1051, "SK", 238}, {1049, "RU", 204}, {1053, "SW", 0},
    {1033, "EN", 0},   {1046, "BR", 0},   {2052, "CH", 134}, {1041, "JP", 128}, {1069, "EU", 0},
    {1032, "EL", 161}, {1045, "PL", 238}, {1060, "SN", 238}, {1043, "DT", 0},   {1026, "BU", 204},
    {1028, "CT", 136}, {1029, "CK", 238}, {1038, "HU", 238}, {1030, "DA", 0},   {1042, "KO", 129},
    {1055, "TU", 162}, {1063, "LT", 186},
};

// The three-letter table as the product keeps it: 12-byte rows, an empty row at the end.
constexpr char kNames[kLanguageCount + 1][kLanguageNameSize] = {
    "spa",    "eng",    "por", "fre", "ger", "ita", "fin", "slo", "rus", "swe",
    "cat",    "por-BR", "chi", "jpn", "baq", "gre", "pol", "slv", "dut", "bul",
    "chi-TW", "cze",    "hun", "dan", "kor", "tur", "lit", "",
};

struct Hive {
    char name[40];
    HKEY hive;
};

const Hive kHives[] = {
    {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},       {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},         {"HKEY_DYN_DATA", HKEY_DYN_DATA},
    {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},     {"HKEY_USERS", HKEY_USERS},
    {"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA},
};

} // namespace

LANGID ProductLanguageToLangId(DWORD language) {
    // The high word is ignored: 0x00010003 selects row 3 and gives 1036. Numbers outside the table
    // give US English.
    DWORD low = language & 0xFFFF;
    return low < kLanguageCount ? kLanguages[low].langId : 1033;
}

BYTE ProductLanguageToCharset(DWORD language) {
    // The whole value is compared here, unlike in ProductLanguageToLangId, so a number with high
    // bits set gets charset 0.
    return language < kLanguageCount ? kLanguages[language].charset : 0;
}

// The output needs room for three bytes. A language number outside the table yields "EN".
char* GetLanguageCode(char* output) {
    if (!output)
        return nullptr;
    DWORD language = GetProductLanguage();
    const char* code = language < kLanguageCount ? kLanguages[language].code : "EN";
    std::memcpy(output, code, 3);
    return output;
}

bool IsLanguageIndexValid(int index) {
    return index >= 0 && index < kLanguageCount;
}

void GetLanguageName(int index, char* output) {
    // Copies the full fixed-size row, padding included, so the output must have kLanguageNameSize
    // bytes however short the name is. A bad index leaves the output untouched.
    if (output && IsLanguageIndexValid(index))
        std::memcpy(output, kNames[index], kLanguageNameSize);
}

void GetLanguageNameN(int index, char* output, size_t size) {
    if (!output || size == 0 || !IsLanguageIndexValid(index))
        return;
    // Cuts the name to leave room for the terminator: index 11 with size 4 gives "por" from
    // "por-BR".
    size_t n = std::min(std::strlen(kNames[index]), size - 1);
    std::memcpy(output, kNames[index], n);
    output[n] = '\0';
}

std::string GetLanguageNameString(int index) {
    return IsLanguageIndexValid(index) ? std::string(kNames[index]) : std::string();
}

LONG ReadProductLanguage(DWORD* language) {
    if (!language)
        return ERROR_INVALID_PARAMETER;
    HKEY key;
    LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, KEY_QUERY_VALUE, &key);
    if (r != ERROR_SUCCESS)
        return r;
    DWORD type = 0, value = 0, size = sizeof value;
    r = RegQueryValueExA(key, "Language", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // The type has to be checked as well as the size, since a three-character string with its
    // terminator also fills four bytes. The caller's variable is written only after both checks
    // pass.
    if (r == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof value))
        r = ERROR_INVALID_DATA;
    if (r == ERROR_SUCCESS)
        *language = value;
    return r;
}

int HiveFromName(const char* name, HKEY* hive) {
    if (!name || !hive)
        return -1;
    // The whole name must match, ignoring case; an abbreviation such as "HKLM" ends in -2. The
    // hive is left unwritten unless 0 is returned.
    for (const Hive& h : kHives)
        if (_stricmp(name, h.name) == 0) {
            *hive = h.hive;
            return 0;
        }
    return -2;
}

// Returns the number of wide characters consumed, not the bytes written, so a caller can tell
// where the text was cut. With size 4 and three double-byte characters, the first takes 2 bytes,
// the second would reach 4 against a limit of 3, and the result is 1.
int CutWideToAnsi(const WCHAR* text, int length, char* output, int size) {
    if (!text || !output || size <= 0 || length < 0)
        return 0;
    // Characters are added while their bytes fit size - 1: a double-byte character that would
    // pass the end is left out whole.
    int bytes = 0, kept = 0;
    while (kept < length) {
        // A surrogate pair must be converted in one call, because neither half stands for a
        // character by itself. A high half at the very end of the text goes alone.
        int step = (text[kept] >= 0xD800 && text[kept] <= 0xDBFF && kept + 1 < length) ? 2 : 1;
        char one[8];
        int n =
            WideCharToMultiByte(CP_ACP, 0, text + kept, step, one, sizeof one, nullptr, nullptr);
        if (n <= 0 || bytes + n > size - 1)
            break;
        std::memcpy(output + bytes, one, n);
        bytes += n;
        kept += step;
    }
    output[bytes] = '\0';
    return kept;
}

namespace {

// The block of `id`: the exact language (or neutral); the task program's build falls back to
// US English.
HRSRC FindStringBlock(HMODULE module, UINT id, LANGID language) {
    // String resources are stored in blocks of sixteen, numbered from 1. Id 100 lies in block 7
    // (100 / 16 + 1) at position 4 (100 % 16).
    LPCSTR block = MAKEINTRESOURCEA(id / 16 + 1);
    HRSRC found = FindResourceExA(module, RT_STRING, block, language);
    if constexpr (common::kTaskBuild) {
        if (!found && language != 1033)
            found = FindResourceExA(module, RT_STRING, block, 1033);
    }
    return found;
}

} // namespace

// Returns the UTF-16 units taken from the string, which can differ from the bytes in output. When
// the block or string is not found, the answer is 0 and output is not written, so callers must
// test the result before using the buffer.
int LoadStringLang(HMODULE module, UINT id, char* output, int size, LANGID language) {
    if (!output || size <= 0)
        return 0;
    try {
        HRSRC found = FindStringBlock(module, id, language);
        if (!found)
            return 0;
        HGLOBAL loaded = LoadResource(module, found);
        const auto* data = static_cast<const uint8_t*>(LockResource(loaded));
        const DWORD bytes = SizeofResource(module, found);
        if (!data || bytes == 0)
            return 0;
        // Sixteen counted UTF-16 strings; each count is checked against what the block holds.
        common::ByteReader block(data, bytes);
        std::vector<WCHAR> text;
        // Strings have no fixed size, so the earlier ones must be stepped over by their counts.
        // The loop ends at position id % 16, or with 0 when the block runs out first.
        for (UINT index = 0;; ++index) {
            const uint8_t* count = nullptr;
            if (!block.bytes(2, &count))
                return 0;
            // The count is stored low byte first and measures UTF-16 units: bytes 05 01 give 261
            // units, or 522 bytes of text.
            const size_t length = size_t(count[0]) | size_t(count[1]) << 8;
            const uint8_t* chars = nullptr;
            if (!block.bytes(length * 2, &chars))
                return 0;
            if (index < id % 16)
                continue;
            // A zero count marks an unused position in the block and is reported just like a
            // missing string.
            if (length == 0)
                return 0;
            // The text is copied into a WCHAR array because the resource bytes are read through a
            // plain byte pointer.
            text.resize(length);
            std::memcpy(text.data(), chars, length * 2);
            break;
        }
        return CutWideToAnsi(text.data(), int(text.size()), output, size);
    } catch (...) {
        // Allocation failure while copying the text ends up here, so callers see 0 and no
        // exception.
        return 0;
    }
}
