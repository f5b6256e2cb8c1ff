// Test PKI (see signing_fixture.h).
#include "signing_fixture.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace setuptest {
namespace {

// The deleter knows the real type, so the key can travel as shared_ptr<void>; copies of a
// Certificate share one EVP_PKEY, freed with the last of them.
std::shared_ptr<void> NewKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        throw std::runtime_error("key");
    return std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("extension");
    // Index -1 appends. The certificate takes a copy, so the local extension is freed below.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer gives a self-signed certificate: x then supplies the issuer name and c.key the
// signature. Otherwise both come from the issuer, which must already be made.
Certificate Make(const std::string& name, const Certificate* issuer, bool ca, long serial) {
    Certificate c;
    c.name = name;
    c.key = NewKey();
    X509* x = X509_new();
    // The encoded version is zero-based: 2 means X.509 v3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509* issuer_cert = issuer ? static_cast<X509*>(issuer->cert.get()) : x;
    // For a root, issuer_cert is x itself, so the subject has to be filled in before its name is
    // copied here.
    X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
    X509_set_pubkey(x, static_cast<EVP_PKEY*>(c.key.get()));
    AddExtension(x, issuer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    AddExtension(x, issuer_cert, NID_key_usage,
                 ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    EVP_PKEY* signing_key = static_cast<EVP_PKEY*>(issuer ? issuer->key.get() : c.key.get());
    // Signed after the names, key and extensions are set, as the signature covers them; the hash
    // below covers the signature too.
    if (!X509_sign(x, signing_key, EVP_sha256()))
        throw std::runtime_error("sign certificate");
    c.cert = std::shared_ptr<void>(x, [](void* p) { X509_free(static_cast<X509*>(p)); });
    unsigned char digest[32];
    unsigned int n = 0;
    X509_digest(x, EVP_sha256(), digest, &n);
    // 32 digest bytes at two digits apiece plus a terminator make 65.
    char hex[65] = {};
    for (unsigned i = 0; i < n; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    c.sha256 = hex;
    return c;
}

} // namespace

// Issuers come before what they sign. The foreign pair repeats the common names of root and
// publisher with new keys and serials 4 and 5, so a check by name alone cannot tell them apart,
// while Pin() differs through the hash.
TestPki::TestPki() {
    root = Make("Fixture Root CA", nullptr, true, 1);
    intermediate = Make("Fixture Intermediate CA", &root, true, 2);
    publisher = Make("Fixture Publisher", &intermediate, false, 3);
    foreign_root = Make("Fixture Root CA", nullptr, true, 4);
    foreign_publisher = Make("Fixture Publisher", &foreign_root, false, 5);
}

void TestPki::Sign(const std::string& host_file, const Certificate& signer,
                   const std::vector<const Certificate*>& extra) {
    std::ifstream in(host_file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The BIO reads from bytes without copying, so bytes must outlive it.
    BIO* data = BIO_new_mem_buf(bytes.data(), int(bytes.size()));
    STACK_OF(X509)* certs = sk_X509_new_null();
    for (const Certificate* c : extra)
        sk_X509_push(certs, static_cast<X509*>(c->cert.get()));
    // CMS_DETACHED leaves the file's content out of the result, and CMS_BINARY keeps line endings
    // from being translated before hashing. The signer's own certificate is embedded without being
    // listed in extra.
    CMS_ContentInfo* cms =
        CMS_sign(static_cast<X509*>(signer.cert.get()), static_cast<EVP_PKEY*>(signer.key.get()),
                 certs, data, CMS_DETACHED | CMS_BINARY);
    // Frees the stack but not the certificates in it, which still belong to the Certificate
    // objects.
    sk_X509_free(certs);
    BIO_free(data);
    if (!cms)
        throw std::runtime_error("cms sign");
    BIO* out = BIO_new_file((host_file + ".p7s").c_str(), "wb");
    i2d_CMS_bio(out, cms);
    BIO_free(out);
    CMS_ContentInfo_free(cms);
}

} // namespace setuptest

namespace setuptest {

void TestPki::WriteCrl(const std::string& host_file, const Certificate& issuer,
                       const Certificate* revoked) {
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(static_cast<X509*>(issuer.cert.get())));
    ASN1_TIME* now = X509_gmtime_adj(nullptr, -60);
    ASN1_TIME* next = X509_gmtime_adj(nullptr, 3600L * 24);
    X509_CRL_set1_lastUpdate(crl, now);
    X509_CRL_set1_nextUpdate(crl, next);
    if (revoked) {
        X509_REVOKED* entry = X509_REVOKED_new();
        // An entry holds a serial, not a name, so it refers to a certificate of this CRL's issuer:
        // revoking the intermediate lists serial 2 and makes sense with root as issuer.
        X509_REVOKED_set_serialNumber(
            entry, X509_get_serialNumber(static_cast<X509*>(revoked->cert.get())));
        X509_REVOKED_set_revocationDate(entry, now);
        // The CRL takes ownership of entry, so it is not freed here, unlike now and next, which
        // the set1 calls copied.
        X509_CRL_add0_revoked(crl, entry);
    }
    // Sorting puts the entries in serial order and has to come before signing, which covers the
    // list.
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, static_cast<EVP_PKEY*>(issuer.key.get()), EVP_sha256());
    BIO* out = BIO_new_file(host_file.c_str(), "wb");
    PEM_write_bio_X509_CRL(out, crl);
    BIO_free(out);
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    X509_CRL_free(crl);
}

} // namespace setuptest
