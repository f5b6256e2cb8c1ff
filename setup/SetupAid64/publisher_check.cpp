// Publisher check over detached CMS signatures (see publisher_check.h).
#include "publisher_check.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <memory>

namespace setupaid {
namespace {

// Decides whether a file carries a valid signature that leads to a pinned publisher.
// CheckFileSigner reads the file and the signature beside it, CollectSignerCertificates verifies
// the signature over those bytes and builds the chain from the signer to a pinned certificate, and
// the chain is then compared with the pins by name and hash. On success the open file handle moves
// to the caller's CheckedFile, which keeps the file from being changed while it is used. Errors
// travel as nonzero Windows codes.
constexpr DWORD kBadSignature = 0x80096010u; // TRUST_E_BAD_DIGEST
constexpr DWORD kNoChain = 0x800B010Au;      // CERT_E_CHAINING
constexpr DWORD kNoSignature = 0x800B0100u;  // TRUST_E_NOSIGNATURE
// 512 MiB is 536870912 bytes. The content's size is later cast to int for OpenSSL, so a limit of 2
// GiB or more would overflow that cast.
constexpr ULONGLONG kMaxFile = 512ull << 20;
constexpr ULONGLONG kMaxSignature = 1u << 20;

template <class T, void (*F)(T*)> struct Free {
    void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Free<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX, X509_STORE_CTX_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Free<X509_CRL, X509_CRL_free>>;
// CMS_get1_certs hands over a stack with its own reference to each certificate, so the
// certificates are released along with the stack.
struct CertsFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using CertsPtr = std::unique_ptr<STACK_OF(X509), CertsFree>;

bool Hash(X509* cert, std::array<unsigned char, 32>& out) {
    unsigned int n = 0;
    return X509_digest(cert, EVP_sha256(), out.data(), &n) == 1 && n == out.size();
}

// The certificate's simple display name: the common name, else the organisation, else the
// organisational unit; empty when it has none.
std::string DisplayName(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    // The first non-empty name in this order wins. With -1 the search starts at the beginning of
    // the subject, so of several common names the first is taken.
    for (int nid : {NID_commonName, NID_organizationName, NID_organizationalUnitName}) {
        int at = X509_NAME_get_index_by_NID(subject, nid, -1);
        if (at < 0)
            continue;
        unsigned char* text = nullptr;
        int n =
            ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
        if (n <= 0)
            continue;
        std::string name(reinterpret_cast<char*>(text), n);
        // OpenSSL allocates the UTF-8 text, so it is copied into the string before it is freed.
        OPENSSL_free(text);
        if (!name.empty())
            return name;
    }
    return {};
}

// Compares the hash alone; the name is matched later, in CheckFileSigner. A certificate that
// cannot be hashed counts as not pinned.
bool Pinned(X509* cert, const std::vector<TrustedPublisher>& pins) {
    std::array<unsigned char, 32> hash;
    if (!Hash(cert, hash))
        return false;
    for (const auto& p : pins)
        if (p.hash == hash)
            return true;
    return false;
}

CrlPtr LoadCrl(const std::string& path) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return nullptr;
    std::vector<unsigned char> bytes(4u << 20);
    DWORD got = 0;
    BOOL ok = ReadFile(f, bytes.data(), DWORD(bytes.size()), &got, nullptr);
    CloseHandle(f);
    // A full buffer may mean that the file goes on past 4 MiB, so a list of that size is refused
    // rather than parsed in part.
    if (!ok || got == 0 || got == bytes.size())
        return nullptr;
    BioPtr bio(BIO_new_mem_buf(bytes.data(), int(got)));
    // The text form is tried first. When that fails, the same bytes are parsed again from the
    // start as DER.
    CrlPtr crl(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
    if (!crl) {
        const unsigned char* p = bytes.data();
        crl.reset(d2i_X509_CRL(nullptr, &p, long(got)));
    }
    return crl;
}

// Reads the whole file through `h` (from its start); false on a read error or when too long.
bool ReadAll(HANDLE h, ULONGLONG limit, std::vector<unsigned char>& out) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size) || size.QuadPart < 0 || ULONGLONG(size.QuadPart) > limit)
        return false;
    out.resize(size_t(size.QuadPart));
    size_t at = 0;
    // One ReadFile may return less than asked for, so the loop goes on until the size is reached.
    // Requests are at most 16 MiB: 40 MiB takes three reads of 16, 16 and 8 when each is filled.
    // Zero bytes before the end means the file got shorter, and the read fails.
    while (at < out.size()) {
        DWORD got = 0;
        DWORD want = DWORD(std::min<size_t>(out.size() - at, 1u << 24));
        if (!ReadFile(h, out.data() + at, want, &got, nullptr) || got == 0)
            return false;
        at += got;
    }
    return true;
}

} // namespace

CheckedFile::~CheckedFile() {
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
}

// Returns 0 with the chain filled, signer first, or an error code with the chain empty. An empty
// pin list ends in kNoChain, since nothing can then serve as an anchor.
DWORD CollectSignerCertificates(const std::vector<unsigned char>& content,
                                const std::vector<unsigned char>& signature,
                                const std::vector<TrustedPublisher>& pins,
                                const std::string& revocation_list,
                                std::vector<SignerCertificateInfo>& chain) {
    chain.clear();
    if (signature.empty() || signature.size() > kMaxSignature)
        return kNoSignature;
    BioPtr sig(BIO_new_mem_buf(signature.data(), int(signature.size())));
    CmsPtr cms(sig ? d2i_CMS_bio(sig.get(), nullptr) : nullptr);
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return kNoSignature;
    // BIO_new_mem_buf refuses a null pointer, which an empty vector may give, so empty content is
    // passed as an empty string with length 0.
    BioPtr data(BIO_new_mem_buf(
        content.empty() ? "" : reinterpret_cast<const char*>(content.data()), int(content.size())));
    StorePtr none(X509_STORE_new());
    if (!data || !none)
        return ERROR_NOT_ENOUGH_MEMORY;
    // The signature over the bytes; the signer's chain is checked below against the pins.
    if (CMS_verify(cms.get(), nullptr, none.get(), data.get(), nullptr,
                   CMS_DETACHED | CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
        return kBadSignature;
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    X509* leaf = signers && sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
    // Frees the stack alone. The certificates belong to cms, so leaf stays valid as long as cms
    // lives.
    sk_X509_free(signers);
    if (!leaf)
        return ERROR_INVALID_DATA;
    CertsPtr carried(CMS_get1_certs(cms.get()));
    StorePtr anchors(X509_STORE_new());
    if (!anchors)
        return ERROR_NOT_ENOUGH_MEMORY;
    bool any = false;
    // The signer may be pinned itself and is then its own anchor.
    if (Pinned(leaf, pins))
        any = X509_STORE_add_cert(anchors.get(), leaf) == 1;
    for (int i = 0; carried && i < sk_X509_num(carried.get()); ++i) {
        X509* c = sk_X509_value(carried.get(), i);
        // The signer was dealt with above and is left out here. The add call stands before "||
        // any" so that it runs for each pinned certificate, even after one has already been added.
        if (Pinned(c, pins) && X509_cmp(c, leaf) != 0)
            any = X509_STORE_add_cert(anchors.get(), c) == 1 || any;
    }
    if (!any)
        return kNoChain;
    // Lets the chain end at a pinned certificate that is not a self-signed root. Without this flag
    // a pinned signer or intermediate certificate would not be enough for X509_verify_cert.
    unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN;
    if (!revocation_list.empty() &&
        GetFileAttributesA(revocation_list.c_str()) != INVALID_FILE_ATTRIBUTES) {
        CrlPtr crl = LoadCrl(revocation_list);
        if (!crl || X509_STORE_add_crl(anchors.get(), crl.get()) != 1)
            return kNoChain; // a named list that cannot be read fails closed
        // This flag has the signer's certificate looked up in the list, not the ones above it in
        // the chain.
        flags |= X509_V_FLAG_CRL_CHECK;
    }
    // Must be set before X509_STORE_CTX_init, because the context takes its parameters from the
    // store at that point.
    X509_STORE_set_flags(anchors.get(), flags);
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), anchors.get(), leaf, carried.get()) != 1)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (X509_verify_cert(ctx.get()) != 1)
        return kNoChain;
    // The built chain still belongs to the context, so it is read here and not freed.
    STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
    for (int i = 0; built && i < sk_X509_num(built); ++i) {
        X509* c = sk_X509_value(built, i);
        SignerCertificateInfo info;
        info.name = DisplayName(c);
        // The caller matches by name and hash, so a certificate lacking either could not match and
        // is left out.
        if (info.name.empty() || !Hash(c, info.hash))
            continue;
        chain.push_back(info);
    }
    return 0;
}

// On success out owns the open file; on failure the file is closed and out is not touched. Pass a
// CheckedFile that holds no handle yet, because the assignment does not close an earlier one.
bool CheckFileSigner(setuplog::IQMLog* log, const std::string& path, CheckedFile& out) {
    using setuplog::LogTrace;
    setuplog::TraceScope scope(log, "CheckFileSigner");
    bool ok = false;
    DWORD error = 0;
    // Sharing is limited to reading, so while this handle is open others cannot open the file for
    // writing or deletion.
    HANDLE file = path.empty() ? INVALID_HANDLE_VALUE
                               : CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::vector<unsigned char> content, signature;
    if (file == INVALID_HANDLE_VALUE) {
        error = path.empty() ? ERROR_INVALID_PARAMETER : GetLastError();
    } else if (!ReadAll(file, kMaxFile, content)) {
        error = ERROR_READ_FAULT;
    } else {
        // The signature of C:\a\x.dll is expected in C:\a\x.dll.p7s.
        std::string sig_path = path + ".p7s";
        HANDLE sig = CreateFileA(sig_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (sig == INVALID_HANDLE_VALUE || !ReadAll(sig, kMaxSignature, signature))
            error = kNoSignature;
        // The signature is fully in memory by now; just the checked file has to stay open.
        if (sig != INVALID_HANDLE_VALUE)
            CloseHandle(sig);
    }
    if (!error) {
        const auto pins = TrustedPublishers();
        std::vector<SignerCertificateInfo> chain;
        error = CollectSignerCertificates(content, signature, pins, RevocationListPath(), chain);
        // Name and hash must both match the same pin, anywhere in the chain. When the chain is
        // valid but no pin matches, error is still 0, so "Error (0)" in the log points to this
        // case.
        for (size_t p = 0; !error && !ok && p < pins.size(); ++p)
            for (const auto& c : chain)
                if (c.name == pins[p].name && c.hash == pins[p].hash) {
                    ok = true;
                    break;
                }
    }
    if (!ok) {
        LogTrace(log, 10, scope.function, "Error (%i) return by function (%s)", int(error),
                 path.c_str());
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
    } else {
        out.handle = file;
    }
    scope.Result(ok ? 1 : 0, ok, 10);
    return ok;
}

} // namespace setupaid
