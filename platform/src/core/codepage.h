// Code pages inside the layer: the machine root's ANSI and OEM pages and the per-page tables
// that the text and multibyte CRT functions share.
#pragma once

#include "platform/win32.h"

#include <string>
#include <vector>

namespace winlayer {

// Defaults when the machine root's registry does not name the pages.
constexpr UINT kDefaultAnsiCodePage = 1252;
constexpr UINT kDefaultOemCodePage = 850;

struct CodePage {
    UINT id = 0;
    const char* iconv_name = nullptr;
    bool dbcs = false;
    BYTE lead_ranges[MAX_LEADBYTES] = {}; // pairs of first/last lead byte, ended by 0,0
    bool lead[256] = {};
    // Single-byte pages (and the single bytes of a double-byte page): byte -> UTF-16, with
    // `defined` false for bytes the page leaves unassigned.
    char16_t to_wide[256] = {};
    bool defined[256] = {};
    std::vector<uint16_t> from_wide; // 65536 entries, 0xFFFF when the page lacks the char
    BYTE upper[256] = {};
    BYTE lower[256] = {};
};

// The page of an explicit number (CP_ACP and friends resolved), or null when unsupported.
// Pages are built on first use and live for the process.
const CodePage* code_page(UINT cp);

// The machine root's pages, read once per root from the registry.
UINT ansi_code_page();
UINT oem_code_page();
// Forgets the pages read for every root, so that the next call reads the registry again
// (tests that change the "ACP" value).
void forget_code_pages();

// Resolves CP_ACP, CP_OEMCP, CP_MACCP and CP_THREAD_ACP to a page number.
UINT resolve_code_page(UINT cp);

// UTF-16 case mapping and the base letter without accents, for the page tables and sorting.
char16_t wide_upper(char16_t c);
char16_t wide_lower(char16_t c);
bool wide_is_alpha(char16_t c);
bool wide_is_digit(char16_t c);
char16_t wide_base_letter(char16_t c);

} // namespace winlayer
