// The publisher check of the programs and libraries SetupAid64 starts or loads. Our ELF files
// carry no embedded signature: each signed file has a detached CMS signature "<file>.p7s"
// beside it (DER). The file is opened with writes denied and its bytes are read through that
// handle; the signature must verify over them, and the signer's chain, built from the
// certificates the signature carries, must reach one of the trusted publisher entries (display
// name and SHA-256 of the certificate, settings.h), which serves as the chain's anchor. The
// caller keeps the handle open until the file has been started or loaded.
#pragma once

#include "helper_log.h"
#include "settings.h"

#include <string>
#include <vector>

namespace setupaid {

struct SignerCertificateInfo {
    std::string name;                   // simple display name (UTF-8)
    std::array<unsigned char, 32> hash; // SHA-256 of the DER form
};

// A file that passed the check, held open with writes denied.
class CheckedFile {
public:
    CheckedFile() = default;
    ~CheckedFile();
    CheckedFile(const CheckedFile&) = delete;
    CheckedFile& operator=(const CheckedFile&) = delete;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

// 0 when the signature verifies over `content` and the chain reaches a pinned certificate
// (the chain, leaf first, in `chain`); else a Win32 or trust error code (13 for a signature
// without signer information).
DWORD CollectSignerCertificates(const std::vector<unsigned char>& content,
                                const std::vector<unsigned char>& signature,
                                const std::vector<TrustedPublisher>& pins,
                                const std::string& revocation_list,
                                std::vector<SignerCertificateInfo>& chain);

// True when the file at `path` passes the check; `out` then holds it open.
bool CheckFileSigner(setuplog::IQMLog* log, const std::string& path, CheckedFile& out);

} // namespace setupaid
