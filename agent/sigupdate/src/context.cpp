// Shared pieces of the signature routines.
#include "context.h"
#include "staging.h"

#include "common/binding_tables.h"
#include "common/dll_loaders.h"
#include "common/registry_helpers.h"
#include "common/trace.h"
#include "common/version_info.h"
#include "engine_access/engine_access.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace sigupdate {

// Callers append a bare file name to the result, so the trailing backslash is guaranteed here. An
// empty product folder stays empty rather than turning into a lone backslash, which would name the
// root of the current drive.
std::string InstallFolder() {
    std::string dir = GetProductDirString();
    if (!dir.empty() && dir.back() != '\\')
        dir += '\\';
    return dir;
}

namespace {
// Works in two calls: the first passes no buffer and only obtains the size, the second converts
// into a buffer of that size. A failure in either call hands back the input unchanged, so callers
// get a usable string but no sign that it was not converted.
std::string Convert(const std::string& text, bool utf8ToAnsi) {
    DWORD size = 0;
    if (!ConvertAnsiUtf8(text.c_str(), nullptr, &size, utf8ToAnsi) || size == 0)
        return text;
    // The extra zero byte keeps the buffer terminated, because the return below builds the string
    // up to the first NUL.
    std::vector<char> out(size + 1, '\0');
    DWORD capacity = size;
    if (!ConvertAnsiUtf8(text.c_str(), out.data(), &capacity, utf8ToAnsi))
        return text; // used unconverted when the conversion fails
    return out.data();
}
} // namespace

std::string Utf8ToAnsi(const std::string& utf8) {
    return Convert(utf8, true);
}

std::string AnsiToUtf8(const std::string& ansi) {
    return Convert(ansi, false);
}

// Any failure to read the attributes counts as missing, and so does a directory of that name.
bool FileExists(const std::string& path) {
    DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Clearing the record first puts the time at midnight. The weekday stays 0, which does no harm
// because SystemTimeToFileTime ignores that field.
void SetDate1900(SYSTEMTIME& date) {
    date = SYSTEMTIME{};
    date.wYear = 1900;
    date.wMonth = 1;
    date.wDay = 1;
}

// A constructor that throws never gets its destructor run, so each failure after the load frees
// the module itself before throwing.
MdfsBinding::MdfsBinding(const std::string& folder) {
    int rc = LoadLibraryFromDir(&module, folder.c_str(), "EngineAccess.dll");
    if (rc != 0)
        throw DllException(DWORD(rc));
    // The cast takes its type from the member being filled, so a signature is changed only at the
    // member's declaration in context.h.
    auto need = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(GetProcAddress(module, name));
        if (!fn) {
            // Read before FreeLibrary, which may overwrite the thread's last error.
            DWORD e = GetLastError();
            FreeLibrary(module);
            module = nullptr;
            throw DllException(e ? e : ERROR_PROC_NOT_FOUND);
        }
    };
    need(initialize, "MDFS_InitializeMalwareDefinitionFileSubsystem");
    need(free, "MDFS_FreeMalwareDefinitionFileSubsystem");
    need(getInfoInt, "MDFS_GetInfoInt");
    need(getInfoString, "MDFS_GetInfoString");
    need(getLastError, "MDFS_GetLastError");
    need(updateSignatureFile, "MDFS_UpdateSignatureFile");
    // Resolved for completeness: the binding needs every export the layer offers this family.
    void* unused = nullptr;
    for (const char* name :
         {"MDFS_SetInfoInt", "MDFS_SetInfoString", "MDFS_SetConfigInt", "MDFS_SetConfigString"}) {
        unused = reinterpret_cast<void*>(GetProcAddress(module, name));
        if (!unused) {
            FreeLibrary(module);
            module = nullptr;
            throw DllException(ERROR_PROC_NOT_FOUND);
        }
    }
}

MdfsBinding::~MdfsBinding() {
    if (module)
        FreeLibrary(module);
}

// Defined here so that context.h needs only the forward declaration and not the loader's header.
// The unique_ptr needs the complete type wherever it is destroyed, hence the constructor and
// destructor below it in this file.
struct EngineContext::Binding {
    explicit Binding(const char* folder) : as(folder) {}
    CLoaderASDll as;
};

// The loader is built first and may throw. A refusal by the engine does not throw: it leaves
// context_ null, which callers must test through context().
EngineContext::EngineContext(const std::string& folder, bool identity, uint32_t flags)
    : as_(std::make_unique<Binding>(folder.c_str())) {
    // The loader takes the folder in ANSI, as given, while the engine call takes it in UTF-8.
    std::string utf8 = AnsiToUtf8(folder);
    if (identity) {
        ProductVersionInfo version{};
        GetProductVersionInfo(kApplicationCode, &version);
        AnalysisSystemInit init{12, version.pathHash, version.versionText};
        context_ = as_->as.AS_InitializeAnalysisSystem(&init, utf8.c_str(), flags);
        // init is filled from fields of version, so version is released only after the engine call
        // has returned.
        FreeProductVersionInfo(&version);
    } else {
        context_ = as_->as.AS_InitializeAnalysisSystem(nullptr, utf8.c_str(), flags);
    }
}

// The context is freed in the body because members are destroyed after it: as_ still holds the
// binding that the call goes through.
EngineContext::~EngineContext() {
    if (context_)
        as_->as.AS_FreeAnalysisSystem(context_);
}

// Every component goes in with status 0 and must come back with status 1. A zero return code alone
// is not enough: three entries that come back as 1, 1, 0 give -1.
int EngineContext::Update(const std::string& fileAnsi, const uint32_t* components, uint32_t count,
                          int channel) {
    std::vector<AnalysisUpdateEntry> entries(count);
    for (uint32_t i = 0; i < count; ++i)
        entries[i] = AnalysisUpdateEntry{components[i], 0};
    AnalysisUpdateRequest request{1, count, entries.data()};
    std::string utf8 = AnsiToUtf8(fileAnsi);
    int rc = as_->as.AS_UpdateSystem(context_, utf8.c_str(), &request, channel);
    if (rc != 0)
        return rc;
    for (const AnalysisUpdateEntry& e : entries)
        if (e.status != 1)
            return -1;
    return 0;
}

// Opens the package as a "DIS" stream, then opens the member as a "SIG" stream on top of that
// handle. The member is therefore closed before the package, and both closes run whatever happens
// in between.
EngineContext::Member EngineContext::ExtractMember(const std::string& packageAnsi, uint32_t id,
                                                   const std::string& destAnsi) {
    auto& as = as_->as;
    const std::string package = AnsiToUtf8(packageAnsi), dest = AnsiToUtf8(destAnsi);
    void* file = as.AS_VFOpen(context_, intptr_t("DIS"), intptr_t(package.c_str()), intptr_t("rb"));
    if (!file)
        return Member::Failed;
    Member result = Member::Failed;
    uint32_t member = id;
    void* part = as.AS_VFOpen(context_, intptr_t("SIG"), intptr_t(file), intptr_t(&member));
    // Once the package itself has opened, any null handle for the member is reported as Absent
    // rather than Failed.
    if (!part) {
        result = Member::Absent;
    } else {
        int length = as.AS_VFFilelength(context_, intptr_t(part));
        if (length >= 0) {
            // The spare byte keeps the buffer non-empty for a member of length 0; it is never
            // written out.
            std::vector<char> bytes(size_t(length) + 1);
            int got =
                length ? as.AS_VFRead(context_, intptr_t(bytes.data()), length, 1, intptr_t(part))
                       : 0;
            // Accepts a count of items or of bytes. For a length of 500, both 1 and 500 pass and
            // 250 fails; for a length of 0 no read is made and got is 0.
            if (got == (length ? 1 : 0) || got == length) {
                // The old destination is removed only once the member has been read whole, so a
                // failed read leaves it alone.
                DeleteFileA(destAnsi.c_str());
                void* out =
                    as.AS_VFOpen(context_, intptr_t("DIS"), intptr_t(dest.c_str()), intptr_t("wb"));
                if (out) {
                    // An empty member needs no write: put is set to 1 and the newly created empty
                    // file counts as extracted.
                    int put = length ? as.AS_VFWrite(context_, intptr_t(bytes.data()), length, 1,
                                                     intptr_t(out))
                                     : 1;
                    // Closed before the result is judged, since Windows may refuse to delete a
                    // file that is still open, and a failed write must not leave a partial file
                    // behind.
                    as.AS_VFClose(context_, intptr_t(out));
                    if (put > 0)
                        result = Member::Extracted;
                    else
                        DeleteFileA(destAnsi.c_str());
                }
            }
        }
        as.AS_VFClose(context_, intptr_t(part));
    }
    as.AS_VFClose(context_, intptr_t(file));
    return result;
}

int ReadDefinitionFile(EngineContext& engine, const std::string& pathAnsi, bool check, int kind,
                       SignatureFileInfo* info) {
    const char* names[] = {"", "ObtenerDatosKltSig", "ObtenerDatosKltExpSig",
                           "ObtenerDatosCoreRulesSig"};
    // Selects only the name shown in the trace. Kind 2 is opened exactly like kind 1 further down.
    const char* name = names[kind == 3 ? 3 : kind == 2 ? 2 : 1];
    traza(kTraceLevelBeginEnd, "Begin of %s(%s)", name,
          pathAnsi.empty() ? "NULL" : pathAnsi.c_str());
    int result = 0;
    try {
        if (!engine.context() || pathAnsi.empty() || !info) {
            result = 3;
        } else if (!FileExists(pathAnsi)) {
            result = 8;
        } else {
            MdfsBinding mdfs(InstallFolder());
            // Stored before the engine opens the file, so the record names the file even when the
            // result is 3002. Longer paths are cut to 1039 characters plus the NUL.
            std::snprintf(info->path, sizeof info->path, "%s", pathAnsi.c_str());
            std::string utf8 = AnsiToUtf8(pathAnsi);
            int openKind = kind == 3 ? 3 : 1;
            if (mdfs.initialize(engine.context(), reinterpret_cast<intptr_t>(utf8.c_str()),
                                openKind) != 0) {
                result = kSigInvalidFile;
            } else {
                int version = 0;
                // When the engine gives no version, the field keeps whatever the caller had put
                // there.
                if (mdfs.getInfoInt(engine.context(), 1, reinterpret_cast<intptr_t>(&version)) == 0)
                    info->version = uint32_t(version);
                char text[260] = "";
                SYSTEMTIME st{};
                short y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
                // All six fields are required. "2021-03-04 05:06:07" yields 6 and is used;
                // "2021-03-04" yields 3 and falls back to 1900.
                if (mdfs.getInfoString(engine.context(), 3, text, 259) == 0 &&
                    std::sscanf(text, "%hd-%hd-%hd %hd:%hd:%hd", &y, &mo, &d, &h, &mi, &s) == 6) {
                    st.wYear = WORD(y), st.wMonth = WORD(mo), st.wDay = WORD(d);
                    st.wHour = WORD(h), st.wMinute = WORD(mi), st.wSecond = WORD(s);
                    FILETIME ft{};
                    // The round trip rejects impossible dates such as 30 February and fills in the
                    // weekday, which the text does not carry.
                    if (!SystemTimeToFileTime(&st, &ft) || !FileTimeToSystemTime(&ft, &st))
                        SetDate1900(st);
                } else {
                    SetDate1900(st);
                }
                info->date = st;
                // The version and date are already in the record at this point, so a file that
                // fails the check returns 3002 with them filled in.
                int valid = 0;
                if (check && (mdfs.getInfoInt(engine.context(), 3,
                                              reinterpret_cast<intptr_t>(&valid)) != 0 ||
                              valid == 0))
                    result = kSigInvalidFile;
                // Pairs with the successful initialize above, and has to run while mdfs still
                // holds the library loaded.
                mdfs.free(engine.context());
            }
        }
    } catch (const DllException&) {
        result = 1;
    } catch (...) {
        result = -1;
    }
    traza(kTraceLevelBeginEnd, "End of %s with error %d", name, result);
    return result;
}

namespace {

// One deleter with an overload for each OpenSSL type, so every early return in Verify releases
// what was created so far.
struct Free {
    void operator()(BIO* b) const { BIO_free(b); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string VerifyKey() {
    HKEY key = nullptr;
    // KEY_WOW64_32KEY selects the 32-bit registry view whatever the bitness of the calling
    // process.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
        ERROR_SUCCESS)
        return {};
    std::vector<BYTE> data(16384);
    DWORD size = DWORD(data.size()), type = 0;
    LONG rc = RegQueryValueExA(key, "QuarSigVerifyKey", nullptr, &type, data.data(), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || size > data.size())
        return {};
    std::string text(reinterpret_cast<const char*>(data.data()), size);
    // The size of a registry string normally includes its terminating NUL, which is not part of
    // the PEM text.
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

// The size limit is there because BIO_new_mem_buf takes an int. Keys other than RSA are turned
// down because the PSS settings below apply to RSA.
bool Verify(const std::string& pem, const std::string& data, const std::string& signature) {
    if (pem.size() > INT_MAX || signature.empty())
        return false;
    std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    if (!bio)
        return false;
    std::unique_ptr<EVP_PKEY, Free> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return false;
    std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
    // Owned by ctx once the init call has set it, so it must not be freed separately. The padding
    // options have to be set after that init and before the verification.
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1)
        return false;
    // The call returns 0 for a mismatch and may return a negative value for other errors, so only
    // 1 counts as verified.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
}

} // namespace

bool DownloadSignatureAccepted(const std::string& pathAnsi) {
    std::string key = VerifyKey();
    if (key.empty())
        return true;
    // Both files must be read successfully before anything is verified; failing to read either one
    // refuses the download.
    std::string data, signature;
    if (!ReadWholeFile(pathAnsi, data, size_t(1) << 30) ||
        !ReadWholeFile(pathAnsi + ".sig", signature, 65536))
        return false;
    return Verify(key, data, signature);
}

void RefreshRegistryDate(const SYSTEMTIME& date, bool compare) {
    FILETIME fresh{};
    if (!SystemTimeToFileTime(&date, &fresh))
        return;
    // Joins the two halves into one 64-bit count of 100 ns units, so dates can be compared and
    // subtracted as plain integers.
    auto value = [](const FILETIME& f) {
        return (uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    };
    if (compare) {
        SYSTEMTIME stored{};
        DWORD size = sizeof stored;
        FILETIME old{};
        // Only a readable stored date of the right size can hold back the write. An equal date
        // also returns here, so the same date is not written again.
        if (RegReadBinary(HKEY_LOCAL_MACHINE, kProductKeyPath, "SigFileDate", &stored, &size) &&
            size == sizeof stored && SystemTimeToFileTime(&stored, &old) &&
            value(fresh) <= value(old))
            return;
    }
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t window = 864000000000000ull; // 100 days of 100 ns
    // The first test keeps the unsigned subtraction from wrapping round to a huge value.
    if (value(now) > window && value(fresh) <= value(now) - window)
        return;
    // Written as the raw 16-byte SYSTEMTIME, the same form that the compare branch reads back.
    RegWriteBinary(HKEY_LOCAL_MACHINE, kProductKeyPath, "SigFileDate", &date, sizeof date);
}

} // namespace sigupdate
