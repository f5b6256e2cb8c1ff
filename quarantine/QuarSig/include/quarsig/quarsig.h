// Exports of QuarSig.dll, the library through which the agent's quarantine plug-in reads and
// maintains the quarantine signature file: an XML document (plain, or enciphered as hex text)
// holding each product's quarantine settings and three exclusion lists. The file is parsed by
// PolicyParse.dll, bound from the install folder by QuarSig_InitializeDll.
//
// Exports answer 1 (success) or 0 and leave a process-wide last error, 0 or one of the codes
// below, for QuarSig_GetLastDLLError. A path naming an existing folder stands for the file
// "Qtine.Sig" in it.
#pragma once

#include "PolicyParse.h"

#include <cstdint>

// Last errors.
enum : uint32_t {
    QUARSIG_ERROR_FILE = 41001,           // a file could not be opened, sized, written or replaced
    QUARSIG_ERROR_NO_INSTALL_DIR = 41002, // "Dir" of the product key cannot be read
    QUARSIG_ERROR_NOT_BOUND = 41003,      // PolicyParse.dll not loaded, or not initialised
    QUARSIG_ERROR_MISSING_EXPORT = 41004, // PolicyParse.dll lacks a function
    QUARSIG_ERROR_ARGUMENTS = 41005,
    QUARSIG_ERROR_NOT_FOUND = 41006,
    QUARSIG_ERROR_UNREADABLE = 41007,
    QUARSIG_ERROR_CIPHER = 41008,   // cannot be enciphered or deciphered; a signature that fails
    QUARSIG_ERROR_PARSE = 41009,    // the parser refuses the file or the question
    QUARSIG_ERROR_DOCUMENT = 41010, // the document lacks an element, or cannot be built or written
    QUARSIG_ERROR_MEMORY = 41011,   // out of memory, or a file above kQuarSigMaxFileBytes
    QUARSIG_ERROR_SHORT = 41012,    // the file could not be read whole
    QUARSIG_ERROR_NOTHING_NEW = 41013, // every entry was in the file already (the call answers 1)
};

// Name of the file a folder stands for.
inline constexpr const char kQuarSigFileName[] = "Qtine.Sig";
// Largest signature file read; a larger one is refused before it is read.
inline constexpr uint64_t kQuarSigMaxFileBytes = 64ull << 20;
// Registry values of the product key (32-bit view). QuarSigPassPhrase: the file pass phrase
// (REG_SZ or REG_BINARY; the built-in phrase when absent). QuarSigVerifyKey: a PEM RSA public
// key; when set, QuarSig_UpdateSig installs only a source whose "<source>.sig" (RSA-PSS over
// SHA-256 of the source's bytes) it verifies.
inline constexpr const char kQuarSigPassPhraseValue[] = "QuarSigPassPhrase";
inline constexpr const char kQuarSigVerifyKeyValue[] = "QuarSigVerifyKey";

// List kinds: 1 element CRCs, 2 element MD5 digests, 3 malware names.
enum { QUARSIG_LIST_CRC = 1, QUARSIG_LIST_MD5 = 2, QUARSIG_LIST_MALWARE = 3 };

// The product codes of QuarSig_GetConfiguration's indexes 0 to 12: the AVName of the product's
// Config section in the file.
inline constexpr int kQuarSigProductCount = 13;
inline constexpr const char* kQuarSigProductCodes[kQuarSigProductCount] = {
    "QSBWKS", "QSBSRV",  "QSBWEB",  "QSPRO",   "QSPROSRV", "QSMAIL", "QSMAILSR",
    "QSGATE", "QSPROXY", "QSNOTES", "QSSHARE", "QSMOBILE", "QSAGENT"};

// A product's quarantine settings: the parser's record, its first four bytes the size 5444.
typedef PolicyParseProductConfig QUARANTINE_CONFIG_INFO;
inline constexpr uint32_t kQuarSigConfigSize = sizeof(QUARANTINE_CONFIG_INFO);

struct QuarSigExclusionEntry {
    char text[100]; // zero-terminated, at most 99 characters
};

struct QUARSIG_EXCLUSION_LIST {
    QuarSigExclusionEntry* entries;
    uint32_t count;
};

extern "C" {
// Binds PolicyParse.dll from "Dir" of the product key; 1 when bound (also when it already was).
int QuarSig_InitializeDll();
// Unbinds the parser; 0.
int QuarSig_FinalizeDll();
// The file's DateFile.
int QuarSig_GetSigDate(const char* path, SYSTEMTIME* date);
// Installs source as target after checking it (signature when a key is set, then a parse of the
// products configuration with its date); the target is replaced in one rename, never in place.
int QuarSig_UpdateSig(const char* source, const char* target);
// The settings of product index 0 to 12; out's first four bytes must hold kQuarSigConfigSize.
int QuarSig_GetConfiguration(const char* path, int index, QUARANTINE_CONFIG_INFO* out);
// One exclusion list; free it with QuarSig_ReleaseExclusionList.
int QuarSig_GetExclusionList(const char* path, int kind, QUARSIG_EXCLUSION_LIST* out);
// Frees a list of QuarSig_GetExclusionList (when its pointer and count are both set) and clears it.
void QuarSig_ReleaseExclusionList(QUARSIG_EXCLUSION_LIST* list);
// Appends the caller's entries that the file's list lacks (exact text) and sets DateFile to
// date; the file keeps its form. 1 also when nothing was new (last error 41013, file untouched).
int QuarSig_AddTmpExclusionList(const char* path, int kind, const QUARSIG_EXCLUSION_LIST* entries,
                                const char* date);
uint32_t QuarSig_GetLastDLLError();
}
