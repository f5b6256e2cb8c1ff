// The eight functions of the data-file parser that the library binds, as one table, so that
// the file logic runs over the bound library or, in the fuzz target, over linked-in code.
#pragma once

#include "PolicyParse.h"

namespace quarsig {

struct ParserApi {
    decltype(&PolicyParse_ParseFile) ParseFile = nullptr;
    decltype(&PolicyParse_GetFileDate) GetFileDate = nullptr;
    decltype(&PolicyParse_GetExclusionList) GetExclusionList = nullptr;
    decltype(&PolicyParse_Finalize) Finalize = nullptr;
    decltype(&PolicyParse_GetLocalConfiguration) GetLocalConfiguration = nullptr;
    decltype(&PolicyParse_ParseMappedFile) ParseMappedFile = nullptr;
    decltype(&PolicyParse_GetMappedFileDate) GetMappedFileDate = nullptr;
    decltype(&PolicyParse_ReleaseExclusionList) ReleaseExclusionList = nullptr;
};

// File kind of the quarantine products configuration.
inline constexpr int kProductsConfigKind = 1;

} // namespace quarsig
