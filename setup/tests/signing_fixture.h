// A small PKI made by the tests: a root CA, an intermediate CA, a publisher under the
// intermediate, and a foreign publisher of the same name under a CA of its own; detached CMS
// signatures "<file>.p7s" made with any of them.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace setuptest {

struct Certificate {
    std::string name;           // common name
    std::string sha256;         // of the DER form, lower-case hex
    std::shared_ptr<void> cert; // X509*
    std::shared_ptr<void> key;  // EVP_PKEY*
};

class TestPki {
public:
    TestPki();
    Certificate root, intermediate, publisher, foreign_root, foreign_publisher;

    // "name|sha256" as SetupAid64's TrustedPublisher settings hold them.
    static std::string Pin(const Certificate& c) { return c.name + "|" + c.sha256; }
    // Writes <host_file>.p7s: signed by `signer`, carrying `extra` certificates as well.
    // Writes a PEM CRL of `issuer` that revokes `revoked` (or nothing when null).
    static void WriteCrl(const std::string& host_file, const Certificate& issuer,
                         const Certificate* revoked);
    static void Sign(const std::string& host_file, const Certificate& signer,
                     const std::vector<const Certificate*>& extra);
};

} // namespace setuptest
