// Fuzz target of the signature-file patch reader: any bytes are read as a patch of one fixed
// base without reading outside them, and a patch that applies yields a valid signature file.
// The first input byte chooses whether the rest is taken as it is or bound to the base (its
// base number and digest written in) and sealed (its trailing digest made right), so that the
// entries are reached and applied.
#include "sigfile.h"
#include "sigpatch.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const std::string& Base() {
    static const std::string base =
        vrx::build_sigfile(vrx::standard_sigfile(5, 20261216, std::string(), std::string()));
    return base;
}

void Bind(std::string& p) {
    if (p.size() < 56 + 32)
        return;
    uint32_t number = 5;
    std::memcpy(&p[8], &number, 4);
    unsigned n = 0;
    EVP_Digest(Base().data(), Base().size(), reinterpret_cast<unsigned char*>(&p[12]), &n,
               EVP_sha256(), nullptr);
    EVP_Digest(p.data(), p.size() - 32, reinterpret_cast<unsigned char*>(&p[p.size() - 32]), &n,
               EVP_sha256(), nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::string patch(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1)
        Bind(patch);
    std::string out;
    if (vrx::apply_patch(Base(), patch, out) == vrx::PatchStatus::ok) {
        vrx::SigFile file;
        if (vrx::parse_sigfile(out.data(), out.size(), file) != vrx::SigStatus::ok)
            std::abort();
    }
    return 0;
}
