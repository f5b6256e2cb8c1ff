// The file operations behind the exports, over a parser table. Each answers 0 or its last
// error; AddTmpExclusionList answers 41013 when nothing was new.
#pragma once

#include "parser_api.h"
#include "sig_codec.h"

#include "quarsig/quarsig.h"

#include <cstdint>
#include <string>

namespace quarsig {

// The product code of an index (kQuarSigProductCodes); empty for another index.
const char* ProductCodeByIndex(int index);

// The text of the file a caller names (an existing folder: its Qtine.Sig), plain or
// deciphered with cipher; the path actually read goes to resolved. 0, 41005 (no path), 41006,
// 41007, 41001, 41008, 41011 or 41012.
uint32_t ReadSigText(const char* path, MemoryCipher& cipher, std::string& text, bool& plain,
                     std::string& resolved);

uint32_t GetSigDate(const ParserApi& api, const char* path, SYSTEMTIME* date);
uint32_t GetConfiguration(const ParserApi& api, const char* path, int index,
                          QUARANTINE_CONFIG_INFO* out);
uint32_t GetExclusionList(const ParserApi& api, const char* path, int kind,
                          QUARSIG_EXCLUSION_LIST* out);
uint32_t AddTmpExclusionList(const ParserApi& api, const char* path, int kind,
                             const QUARSIG_EXCLUSION_LIST* entries, const char* date);
uint32_t UpdateSig(const ParserApi& api, const char* source, const char* target);

} // namespace quarsig
