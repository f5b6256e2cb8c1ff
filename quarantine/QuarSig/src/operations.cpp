// Date, settings, lists, temporary exclusions and replacement of a signature file.
#include "operations.h"

#include "cipher_guard.h"
#include "exclusions.h"
#include "install_settings.h"
#include "sig_document.h"
#include "sig_files.h"
#include "signature_check.h"

#include <cstring>

namespace quarsig {

namespace {

// Largest detached signature read (an RSA signature is the key's size).
constexpr uint64_t kMaxSignatureBytes = 64u << 10;

bool Empty(const char* text) {
    return !text || !*text;
}

DWORD TextLength(const std::string& text) {
    return static_cast<DWORD>(text.size() + 1); // the parser is given the terminating zero
}

// True when the text parses as a products configuration with a date.
bool ParsesWithDate(const ParserApi& api, const std::string& text) {
    SYSTEMTIME date{};
    // The date is asked for only once the parse has succeeded, and its value is dropped: here only
    // the S_OK counts.
    return api.ParseMappedFile(kProductsConfigKind, text.c_str(), TextLength(text)) != nullptr &&
           api.GetMappedFileDate(kProductsConfigKind, text.c_str(), TextLength(text), &date) ==
               S_OK;
}

} // namespace

const char* ProductCodeByIndex(int index) {
    return index >= 0 && index < kQuarSigProductCount ? kQuarSigProductCodes[index] : "";
}

// Resolves the path, reads the file up to kQuarSigMaxFileBytes and decodes it. A caller that
// writes the file back needs two of the results: resolved for the place and plain for the form. An
// empty path returns before either is set.
uint32_t ReadSigText(const char* path, MemoryCipher& cipher, std::string& text, bool& plain,
                     std::string& resolved) {
    text.clear();
    if (Empty(path))
        return QUARSIG_ERROR_ARGUMENTS;
    resolved = ResolveSigPath(path);
    std::string bytes;
    if (uint32_t rc = ReadWholeFile(resolved, kQuarSigMaxFileBytes, bytes))
        return rc;
    return DecodeSigBytes(bytes, IsAlwaysPlainProduct(), cipher, text, plain);
}

// The date comes straight from the text, with no ParseMappedFile call first. The caller's date is
// written only after S_OK, so a failure leaves it as it was.
uint32_t GetSigDate(const ParserApi& api, const char* path, SYSTEMTIME* date) {
    if (Empty(path) || !date)
        return QUARSIG_ERROR_ARGUMENTS;
    CipherGuard cipher;
    std::string text, resolved;
    bool plain = false;
    if (uint32_t rc = ReadSigText(path, cipher, text, plain, resolved))
        return rc;
    SYSTEMTIME st{};
    if (api.GetMappedFileDate(kProductsConfigKind, text.c_str(), TextLength(text), &st) != S_OK)
        return QUARSIG_ERROR_PARSE;
    *date = st;
    return 0;
}

uint32_t GetConfiguration(const ParserApi& api, const char* path, int index,
                          QUARANTINE_CONFIG_INFO* out) {
    uint32_t size = 0;
    // The caller states the structure's size in its first four bytes. It is checked before any
    // file is read, because the parser is later handed out itself and fills it by that layout.
    if (out)
        std::memcpy(&size, out, sizeof size);
    if (Empty(path) || !out || index < 0 || index >= kQuarSigProductCount ||
        size != kQuarSigConfigSize)
        return QUARSIG_ERROR_ARGUMENTS;
    CipherGuard cipher;
    std::string text, resolved;
    bool plain = false;
    if (uint32_t rc = ReadSigText(path, cipher, text, plain, resolved))
        return rc;
    POLICYPARSE_OBJECT parsed =
        api.ParseMappedFile(kProductsConfigKind, text.c_str(), TextLength(text));
    if (!parsed || api.GetLocalConfiguration(parsed, ProductCodeByIndex(index), out) != S_OK)
        return QUARSIG_ERROR_PARSE;
    return 0;
}

uint32_t GetExclusionList(const ParserApi& api, const char* path, int kind,
                          QUARSIG_EXCLUSION_LIST* out) {
    // Emptied before the arguments are checked, so after a failure the caller holds no stale
    // pointer to release.
    if (out)
        *out = QUARSIG_EXCLUSION_LIST{nullptr, 0};
    if (Empty(path) || !out || ParserListKind(kind) < 0)
        return QUARSIG_ERROR_ARGUMENTS;
    CipherGuard cipher;
    std::string text, resolved;
    bool plain = false;
    if (uint32_t rc = ReadSigText(path, cipher, text, plain, resolved))
        return rc;
    POLICYPARSE_OBJECT parsed =
        api.ParseMappedFile(kProductsConfigKind, text.c_str(), TextLength(text));
    PolicyParseItemArray list{};
    if (!parsed || api.GetExclusionList(parsed, ParserListKind(kind), &list) != S_OK)
        return QUARSIG_ERROR_PARSE;
    // The parser's array is passed on without a copy. It now belongs to the caller, who gives it
    // back through QuarSig_ReleaseExclusionList while the parser is bound.
    out->entries = static_cast<QuarSigExclusionEntry*>(list.items);
    out->count = list.count;
    return 0;
}

// Reads the file, drops the entries it already lists, edits the XML, has the parser accept the
// result and only then replaces the file. Each failure before the replacement returns with the
// file's content untouched.
uint32_t AddTmpExclusionList(const ParserApi& api, const char* path, int kind,
                             const QUARSIG_EXCLUSION_LIST* entries, const char* date) {
    if (Empty(path) || Empty(date) || !entries || !entries->entries || entries->count == 0 ||
        ParserListKind(kind) < 0)
        return QUARSIG_ERROR_ARGUMENTS;
    CipherGuard cipher;
    std::string text, resolved;
    bool plain = false;
    if (uint32_t rc = ReadSigText(path, cipher, text, plain, resolved))
        return rc;
    std::vector<std::string> current;
    if (uint32_t rc = ReadCurrentList(api, text, kind, current))
        return rc;
    const std::vector<std::string> fresh = SelectNewExclusions(current, *entries);
    // Returning here leaves the date in the file unchanged too; FileOperation still answers 1 for
    // this code.
    if (fresh.empty())
        return QUARSIG_ERROR_NOTHING_NEW;
    std::string xml;
    if (uint32_t rc = AddExclusionsToText(text, kind, fresh, date, xml))
        return rc;
    // Nothing is written that the parser would then refuse.
    if (!ParsesWithDate(api, xml))
        return QUARSIG_ERROR_DOCUMENT;
    std::string bytes;
    // The file goes back in the form it was read in, so a plain file stays plain and an enciphered
    // one is enciphered again.
    if (plain)
        bytes = std::move(xml);
    else {
        if (!EncipherToHex(xml, cipher, bytes))
            return QUARSIG_ERROR_CIPHER;
        // EncipherToHex gives digits only, and the closing zero byte is part of the file form: a
        // 24-byte block makes 48 digits and a file of 49 bytes.
        bytes.push_back('\0');
    }
    RemoveDeadTemporaries(resolved);
    // Written to resolved and not to path, since path may name a folder.
    return ReplaceFileAtomic(resolved, bytes);
}

// Installs the source's bytes unchanged, in whichever form they have, once they decode and parse
// with a date. The source is read a single time, so a change to it during the checks cannot reach
// the target.
uint32_t UpdateSig(const ParserApi& api, const char* source, const char* target) {
    if (Empty(source) || Empty(target))
        return QUARSIG_ERROR_ARGUMENTS;
    const std::string from = ResolveSigPath(source);
    const std::string to = ResolveSigPath(target);
    // The bytes checked are the bytes installed.
    std::string bytes;
    if (uint32_t rc = ReadWholeFile(from, kQuarSigMaxFileBytes, bytes))
        return rc;
    const std::string key = ReadVerifyKey();
    if (!key.empty()) {
        std::string signature;
        // With a key configured, a signature file that cannot be read counts the same as one that
        // does not match. The signature covers the raw file bytes, before any deciphering.
        if (ReadWholeFile(from + ".sig", kMaxSignatureBytes, signature) != 0 ||
            !VerifySignature(key, bytes, signature))
            return QUARSIG_ERROR_CIPHER;
    }
    {
        CipherGuard cipher;
        std::string text;
        bool plain = false;
        const uint32_t rc = DecodeSigBytes(bytes, IsAlwaysPlainProduct(), cipher, text, plain);
        // Lack of memory says nothing about the file, so it keeps its own code; the other decoding
        // failures become a parse error.
        if (rc == QUARSIG_ERROR_MEMORY)
            return rc;
        if (rc != 0 || !ParsesWithDate(api, text))
            return QUARSIG_ERROR_PARSE;
    }
    RemoveDeadTemporaries(to);
    return ReplaceFileAtomic(to, bytes);
}

} // namespace quarsig
