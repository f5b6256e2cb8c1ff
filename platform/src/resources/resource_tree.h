// The resources of loaded modules, for the families that read them (strings, versions,
// images): a module's tree is read once and kept while its file is unchanged.
#pragma once

#include "platform/win32.h"
#include "resparse.h"

#include <memory>
#include <string>
#include <vector>

namespace winlayer {

// Thrown with the Windows code of a failed look-up.
struct ResFailure {
    DWORD code;
};

// The tree of a module (null = the program). Throws ResFailure(6) for an unknown handle.
std::shared_ptr<const ResTree> module_resources(HMODULE module);

// A type or name argument: an ordinal, "#123", or a text (ANSI or UTF-16).
ResId res_id_from(LPCSTR s);
ResId res_id_from(LPCWSTR s);
ResId res_id_number(uint16_t n);

// The languages FindResourceA tries, in order, before the first present.
std::vector<uint16_t> res_language_order();

// The entry by the FindResourceA order, or by the FindResourceEx rule when `exact` is set.
// Throws ResFailure 1812, 1813, 1814 or 1815.
const ResEntry& res_find(const ResTree& tree, const ResId& type, const ResId& name);
const ResEntry& res_find_exact(const ResTree& tree, const ResId& type, const ResId& name,
                               uint16_t language);

} // namespace winlayer
