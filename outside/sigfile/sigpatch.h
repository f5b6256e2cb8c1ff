// Patches of signature files: the parts that changed between a base file and its successor,
// bound to the exact base by its number and the SHA-256 of all its bytes.
//
// Layout (little-endian):
//   0  char[4] "VPAT"         4  u32 format (1)
//   8  u32 base number        12 u8[32] SHA-256 of the whole base file
//   44 u32 new number (never 0) 48 u32 new date (YYYYMMDD)
//   52 u32 entry count (at most kSigMaxParts)
//   56 entries: {u32 part id, u32 part format, u32 action (0 put, 1 remove), u32 length}
//      followed by `length` bytes of part data (0 for a removal)
//   end: u8[32] SHA-256 of every byte before it.
// Applying keeps the base's part order: a put replaces the part of its id in place or is
// appended, a removal drops the part.
#pragma once

#include "sigfile.h"

#include <string>

namespace vrx {

constexpr char kPatchMagic[4] = {'V', 'P', 'A', 'T'};
constexpr uint32_t kPatchFormat = 1;

enum class PatchStatus {
    ok,
    bad_patch,     // truncated, foreign or damaged patch
    base_mismatch, // the patch was made for another base file
    bad_base,      // the base is no valid signature file
};
const char* patch_status_text(PatchStatus status);

// The patch from base (a whole valid file) to next; empty when base is not valid.
std::string make_patch(const std::string& base, const SigFile& next);
// The successor of base; out holds a complete signature file on ok.
PatchStatus apply_patch(const std::string& base, const std::string& patch, std::string& out);

} // namespace vrx
