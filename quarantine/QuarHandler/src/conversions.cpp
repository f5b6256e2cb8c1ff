/*
 * Picks an outside converter by the exact engine name, runs a sample through it into an in-memory
 * virtual file and reads the result back. Failure at any step gives false, as does an engine that
 * needs no conversion, so callers ask needs_conversion first to tell the two apart.
 */
#include "conversions.h"

#include "outside_libs.h"
#include "vfile.h"

namespace quarhandler {

namespace {

constexpr const char* kMacroEngine = "Kernel (Makro Heuristic)";
constexpr const char* kScriptEngine = "Kernel (Script Heuristic)";

using Convert = int (*)(const unsigned char*, DWORD, void*);

} // namespace

bool needs_conversion(const std::string& engine) {
    return engine == kMacroEngine || engine == kScriptEngine;
}

bool convert_sample(const std::string& engine, std::string_view content, std::string& out) {
    if (!needs_conversion(engine) || content.size() > 0xFFFFFFFFu)
        return false;
    // Library and ordinal are chosen by the same flag and must stay paired.
    bool macro = engine == kMacroEngine;
    HMODULE m = outside_library(macro ? "VRXPACK.dll" : "VRXHTML.dll");
    auto convert =
        m ? reinterpret_cast<Convert>(GetProcAddress(m, MAKEINTRESOURCEA(macro ? 73 : 15)))
          : nullptr;
    if (!convert)
        return false;
    auto output = vrx::open_memory(nullptr, 0);
    return output &&
           convert(reinterpret_cast<const unsigned char*>(content.data()), DWORD(content.size()),
                   output.get()) == 0 &&
           vrx::read_all(*output, out);
}

} // namespace quarhandler
