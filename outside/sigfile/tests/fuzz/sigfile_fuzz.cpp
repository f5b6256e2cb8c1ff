// Fuzz target of the signature-file reader: any bytes are checked and split without reading
// outside them; the check and the split agree; a file that splits writes back to bytes that
// split again to the same file. The first input byte chooses whether the rest is read as it
// is or with its recorded length and digest made right, so that the part table is reached.
#include "sigfile.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Put64(std::string& s, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        s[at + i] = char((v >> (8 * i)) & 0xff);
}

// Gives the file its own length and the digest of its bytes after the header.
void Seal(std::string& s) {
    if (s.size() < vrx::kSigHeaderSize)
        return;
    Put64(s, 24, s.size());
    unsigned int n = 0;
    EVP_Digest(s.data() + vrx::kSigHeaderSize, s.size() - vrx::kSigHeaderSize,
               reinterpret_cast<unsigned char*>(&s[32]), &n, EVP_sha256(), nullptr);
}

bool Same(const vrx::SigFile& a, const vrx::SigFile& b) {
    if (a.number != b.number || a.date != b.date || a.parts.size() != b.parts.size())
        return false;
    for (size_t i = 0; i < a.parts.size(); ++i)
        if (a.parts[i].id != b.parts[i].id || a.parts[i].format != b.parts[i].format ||
            a.parts[i].data != b.parts[i].data)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        Seal(bytes);
    vrx::SigFile file;
    vrx::SigStatus status = vrx::parse_sigfile(bytes.data(), bytes.size(), file);
    if (vrx::check_sigfile(bytes.data(), bytes.size()) != status)
        std::abort();
    if (status != vrx::SigStatus::ok)
        return 0;
    size_t total = 0;
    for (const vrx::SigPart& p : file.parts) {
        total += p.data.size();
        if (file.part(p.id) == nullptr)
            std::abort();
    }
    if (file.database_parts() > file.parts.size())
        std::abort();
    // Overlapping parts may claim more bytes than the file has; the written file holds each
    // part once, so it is bounded by the parts and their table.
    std::string again = vrx::build_sigfile(file);
    if (again.size() != vrx::kSigHeaderSize + file.parts.size() * vrx::kSigPartEntrySize + total)
        std::abort();
    vrx::SigFile back;
    if (vrx::parse_sigfile(again.data(), again.size(), back) != vrx::SigStatus::ok ||
        !Same(file, back))
        std::abort();
    return 0;
}
