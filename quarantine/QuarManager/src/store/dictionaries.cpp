/*
 * Translates between numeric codes and display texts with one constant table that serves both
 * directions. DictionaryText goes from code to text and DictionaryCode from text to code, each
 * considering only rows of the requested dictionary. The two are not exact inverses: code 0 is
 * refused for some dictionaries before the table is searched, and an unlisted product code gets a
 * fallback text that no row holds. Lookups change no state and need no set-up.
 */
#include "dictionaries.h"

#include "text.h"

#include <cstring>

namespace qstore {
namespace {

using qelement::Dictionary;

// The dictionary is part of the key, since codes and texts repeat across dictionaries: "Virus" is
// code 1 as a MalwareType but 2 as a MalwareSubtype.
struct Entry {
    Dictionary d;
    uint32_t code;
    const char* text;
};

// The texts are string literals, so the pointers handed out stay valid for the whole run and must
// not be freed. Source, Engine and Status codes are single bits, the other dictionaries use plain
// numbers. A new row takes effect in both directions; a code or text repeated within one
// dictionary would be hidden by the earlier row.
constexpr Entry kEntries[] = {
    {Dictionary::Source, 1, "Mail Resident"},
    {Dictionary::Source, 2, "Disk Resident"},
    {Dictionary::Source, 4, "Scanner"},
    {Dictionary::Source, 8, "Vantor"},
    {Dictionary::Source, 16, "IM Resident"},
    {Dictionary::Source, 32, "Web Resident"},
    {Dictionary::Engine, 1, "Application (Infected)"},
    {Dictionary::Engine, 2, "Kernel (Makro Heuristic)"},
    {Dictionary::Engine, 4, "Kernel (Script Heuristic)"},
    {Dictionary::Engine, 8, "Kernel (Zephyn)"},
    {Dictionary::Engine, 16, "Kernel (Hidden)"},
    {Dictionary::Engine, 32, "Application (Morvik)"},
    {Dictionary::Engine, 64, "Application (Content Filtering)"},
    {Dictionary::Engine, 128, "Application (Dravel)"},
    {Dictionary::Engine, 256, "Kernel (No Desinfectable)"},
    {Dictionary::Engine, 512, "Kernel (Genetic Heuristic)"},
    {Dictionary::Engine, 1024, "Kernel (Trace Heuristic)"},
    {Dictionary::Engine, 2048, "Nano Heuristic"},
    {Dictionary::Engine, 0x4000, "Kernel (1N Signature)"},
    {Dictionary::HeuristicMode, 2, "Normal"},
    {Dictionary::HeuristicMode, 3, "Intensive"},
    {Dictionary::HeuristicLevel, 1, "Low"},
    {Dictionary::HeuristicLevel, 2, "Medium"},
    {Dictionary::HeuristicLevel, 3, "High"},
    {Dictionary::RegistryType, 0, "Key"},
    {Dictionary::RegistryType, 1, "Key64"},
    {Dictionary::RegistryType, 2, "Value_Reg_Sz"},
    {Dictionary::RegistryType, 3, "Value_Reg_Dword"},
    {Dictionary::RegistryType, 4, "Value_Reg_Expand_Sz"},
    {Dictionary::RegistryType, 5, "Value_Reg_Multi_Sz"},
    {Dictionary::RegistryType, 6, "Value_Reg_Binary"},
    {Dictionary::RegistryType, 7, "Value_Reg_None"},
    {Dictionary::RegistryType, 8, "Value_Reg_Link"},
    {Dictionary::RegistryType, 9, "Ini_File"},
    {Dictionary::Status, 1, "Unavailable"},
    {Dictionary::Status, 2, "Analyzing"},
    {Dictionary::Status, 4, "Malware Nodesinf"},
    {Dictionary::Status, 8, "Malware Desinf"},
    {Dictionary::Status, 16, "Malware Delete"},
    {Dictionary::Status, 32, "Goodware"},
    {Dictionary::MalwareType, 0, ""},
    {Dictionary::MalwareType, 1, "Virus"},
    {Dictionary::MalwareType, 2, "Jokes"},
    {Dictionary::MalwareType, 3, "Dialers"},
    {Dictionary::MalwareType, 4, "Hacktools"},
    {Dictionary::MalwareType, 5, "Spyware"},
    {Dictionary::MalwareType, 6, "Security Risks"},
    {Dictionary::MalwareType, 7, "Tracking Cookie"},
    {Dictionary::MalwareType, 8, "Goodware"},
    {Dictionary::MalwareSubtype, 0, ""},
    {Dictionary::MalwareSubtype, 1, "No subtype"},
    {Dictionary::MalwareSubtype, 2, "Virus"},
    {Dictionary::MalwareSubtype, 3, "Worm"},
    {Dictionary::MalwareSubtype, 4, "Worm Fakefrom"},
    {Dictionary::MalwareSubtype, 5, "Trojan"},
    {Dictionary::MalwareSubtype, 6, "Trojan Keylogger"},
    {Dictionary::MalwareSubtype, 7, "Trojan Password Stealer"},
    {Dictionary::MalwareSubtype, 8, "Macro"},
    {Dictionary::MalwareSubtype, 9, "WinPE Statistical"},
    {Dictionary::MalwareSubtype, 10, "Dos"},
    {Dictionary::MalwareSubtype, 11, "Vbs"},
    {Dictionary::MalwareSubtype, 12, "Purgix Trace"},
    {Dictionary::MalwareSubtype, 13, "Genetic Signature"},
    {Dictionary::MalwareSubtype, 14, "Genetic Signature Goodware"},
    {Dictionary::MalwareSubtype, 15, "WinPE 1N Signature"},
    {Dictionary::Product, 1, "Desk Ward"},
    {Dictionary::Product, 2, "File Ward"},
    {Dictionary::Product, 3, "Borela"},
    {Dictionary::Product, 4, "Wide Sweep"},
    {Dictionary::Product, 5, "Corvane"},
    {Dictionary::Product, 6, "Aurum"},
    {Dictionary::Product, 7, "Kestra"},
    {Dictionary::Product, 8, "Qimra360"},
    {Dictionary::Product, 9, "Wide Sweep 2.0"},
    {Dictionary::Product, 10, "Live Probe 2.0"},
    {Dictionary::Product, 0xFFFFFFFEu, "TesterQUARMANAGER (Rescatta)"},
};

// Dictionaries whose code 0 has no text.
bool ZeroHasNoText(Dictionary d) {
    // RegistryType is the one listed here that has a row for 0, so the check matters there: code 0
    // gives no text, while DictionaryCode still turns "Key" into 0. MalwareType and MalwareSubtype
    // are not listed, so their 0 gives an empty text and not null.
    return d == Dictionary::Engine || d == Dictionary::HeuristicMode ||
           d == Dictionary::HeuristicLevel || d == Dictionary::RegistryType ||
           d == Dictionary::Status;
}

} // namespace

// Codes are matched whole and not bit by bit: Source 4 gives "Scanner", but 6 matches no row and
// gives null.
const char* DictionaryText(Dictionary d, uint32_t code) {
    if (code == 0 && ZeroHasNoText(d))
        return nullptr;
    for (const auto& e : kEntries)
        if (e.d == d && e.code == code)
            return e.text;
    // A Product lookup therefore has a text for every code, 0 included. "Unknown" has no row, so
    // DictionaryCode cannot turn it back into a code.
    return d == Dictionary::Product ? "Unknown" : nullptr;
}

// `out` is written only on a match, so the caller's value survives a false answer.
bool DictionaryCode(Dictionary d, const std::string& text, uint32_t& out) {
    for (const auto& e : kEntries) {
        if (e.d != d)
            continue;
        // Engine texts are compared through EqualNoCase, the others exactly: "Scanner" gives
        // Source code 4, "scanner" gives none.
        bool same = d == Dictionary::Engine ? qelement::EqualNoCase(e.text, text) : text == e.text;
        if (same) {
            out = e.code;
            return true;
        }
    }
    return false;
}

} // namespace qstore
