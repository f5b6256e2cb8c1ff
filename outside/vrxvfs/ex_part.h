// A mail attachment that the mail helper library (KLTEXCOM.DLL) holds in memory and the
// virtual-file library serves as an "EX_" file: the helper hands out a reference text
// ("kltex:" and a number) in place of a file path, and the "EX_" open asks the helper's export
// for the part of that reference. The file reads and writes the part's bytes in place; a
// delete or a move through the file marks the part gone. The part stays with the helper until the
// attachment is released; the helper writes it back from there.
#pragma once

#include <memory>
#include <string>

namespace exparts {

struct Part {
    std::string bytes;
    std::string name;  // the file name it takes when it is moved into a folder
    bool gone = false; // deleted or moved away through its "EX_" file
};

constexpr char kReferencePrefix[] = "kltex:";
constexpr char kHelperModule[] = "KLTEXCOM.DLL";
// int Kltex_ParteEnMemoria(const char* reference, std::shared_ptr<Part>* out): 0 and the part
// when the helper holds one under that reference, else 1.
constexpr char kLookupExport[] = "Kltex_ParteEnMemoria";
using Lookup = int (*)(const char* reference, std::shared_ptr<Part>* out);

} // namespace exparts
