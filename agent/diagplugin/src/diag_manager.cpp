/*
 * Builds the protection status record from the registry, the Windows folder and two libraries that
 * are loaded from the install folder for a single request. The constructor settles the folder and
 * the job list, and each request then fills one zeroed record: text fields first, then the
 * signature dates, the newest date derived from them, and last the state of each job. Trouble in
 * either library costs only its own list, and the record is still returned with 0. The record and
 * its two arrays are separate heap blocks that have to be released together through
 * FreeProtectionStatus.
 */
#include "diag_manager.h"

#include "common/dll_loaders.h"
#include "common/os_info.h"
#include "common/product_characteristics.h"
#include "common/registry_helpers.h"
#include "common/trace.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Turns an export name into a type, because a string literal cannot be a template argument:
// DIAG_NAME(DiagCore_Finalize) makes DiagCore_FinalizeName, whose Get() returns
// "DiagCore_Finalize".
#define DIAG_NAME(name)                                                                            \
    struct name##Name {                                                                            \
        static const char* Get() { return #name; }                                                 \
    };
DIAG_NAME(DiagCore_Initialize)
DIAG_NAME(DiagCore_Finalize)
DIAG_NAME(DiagCore_ObtenerInfoPorID)
DIAG_NAME(SigUpdate_Initialize)
DIAG_NAME(SigUpdate_Finalize)
DIAG_NAME(SigUpdate_GetSignatureFileInfo)
DIAG_NAME(SigUpdate_GetSignatureFilePath)
DIAG_NAME(SigUpdate_UpdateSignatureFile)
#undef DIAG_NAME
struct DiagCoreFile {
    static const char* Get() { return "DIAGCORE.dll"; }
};
struct SigUpdateFile {
    static const char* Get() { return "SigUpdate.dll"; }
};

// The base holder is constructed before the functor members, so each can be given this. The
// signatures must match the exports exactly, since a name looked up at run time carries no type to
// check.
class CLoaderDiagCoreDll : public DllHolder<InitialLoader<DiagCoreFile, 1, DllException>> {
public:
    explicit CLoaderDiagCoreDll(const char* folder) : DllHolder(folder) {}
    InitialFunctor<int(), DiagCore_InitializeName> DiagCore_Initialize{this};
    InitialFunctor<int(), DiagCore_FinalizeName> DiagCore_Finalize{this};
    InitialFunctor<int(DiagUnitInfo*), DiagCore_ObtenerInfoPorIDName> DiagCore_ObtenerInfoPorID{
        this};
};

class CLoaderSigUpdateDll : public DllHolder<InitialLoader<SigUpdateFile, 1, DllException>> {
public:
    explicit CLoaderSigUpdateDll(const char* folder) : DllHolder(folder) {}
    InitialFunctor<int(), SigUpdate_InitializeName> SigUpdate_Initialize{this};
    InitialFunctor<int(), SigUpdate_FinalizeName> SigUpdate_Finalize{this};
    InitialFunctor<int(SignatureFileInfo*, int, int), SigUpdate_GetSignatureFileInfoName>
        SigUpdate_GetSignatureFileInfo{this};
    InitialFunctor<int(SignatureFileInfo*), SigUpdate_GetSignatureFilePathName>
        SigUpdate_GetSignatureFilePath{this};
    InitialFunctor<int(SignatureFileInfo*, const char*, int), SigUpdate_UpdateSignatureFileName>
        SigUpdate_UpdateSignatureFile{this};
};

// Gives the install folder with a closing backslash, or an empty string when the lookup fails or
// yields an empty path.
std::string InstallFolder() {
    char folder[MAX_PATH + 1] = {};
    if (!GetProductDir(folder, MAX_PATH) || !*folder)
        return std::string();
    PathAddBackslashA(folder);
    return folder;
}

// Reads a REG_SZ value of up to 63 bytes. On failure, including a longer value or another type,
// out is left untouched, so the caller's default or zeros stay in place.
bool ReadText(HKEY root, const char* subKey, const char* name, char* out, DWORD size) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    char buffer[64] = {};
    // Registry text may be stored without a terminator; holding back one byte of the zeroed buffer
    // guarantees one.
    DWORD got = sizeof buffer - 1, type = 0;
    const bool ok = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                                     &got) == ERROR_SUCCESS &&
                    type == REG_SZ;
    RegCloseKey(key);
    if (ok) {
        std::memset(out, 0, size);
        // Longer text is cut to size - 1 characters, so a 20-byte field takes at most 19 and keeps
        // its final zero.
        std::memcpy(out, buffer, strnlen(buffer, size - 1));
    }
    return ok;
}

// The mere existence of the marker in the Windows folder means a restart is pending; its content
// is not read.
bool RebootPending() {
    // The 16 spare bytes hold the added backslash, the nine characters of the marker name and the
    // terminator.
    char folder[MAX_PATH + 16] = {};
    if (!GetWindowsDirectoryA(folder, MAX_PATH))
        return false;
    PathAddBackslashA(folder);
    std::strcat(folder, "vEDEV.tmp");
    return GetFileAttributesA(folder) != INVALID_FILE_ATTRIBUTES;
}

// Makes dates comparable as one integer. An all-zero SYSTEMTIME has month 0 and cannot be
// converted, so a missing date becomes 0 and loses to a real one.
ULONGLONG FileTimeOf(const SYSTEMTIME& t) {
    FILETIME f{};
    if (!SystemTimeToFileTime(&t, &f))
        return 0;
    return ULONGLONG(f.dwHighDateTime) << 32 | f.dwLowDateTime;
}

int UnitOf(int job) {
    return job == 2 || job == 4 || job == 8 || job == 16 ? 1 : job == 64 ? 2 : 0;
}

} // namespace

VQGestorDiag::VQGestorDiag() : folder_(InstallFolder()) {
    auto record = std::make_unique<ProductCharacteristicsRecord>();
    std::memset(record.get(), 0, sizeof *record);
    record->tag = kProductCharacteristicsTag;
    // Both stay 0 when the characteristics cannot be read, which leaves jobs_ empty and later
    // requests without units.
    int32_t antivirus = 0, firewall = 0;
    if (LeerDatosQimraCHP(record.get())) {
        // The array begins at characteristic 53, so the index is the id minus 53: 53 is element 0
        // and 56 is element 3.
        antivirus = record->residentModules1[53 - 53];
        firewall = record->residentModules1[56 - 53];
    }
    if (antivirus) {
        jobs_.push_back(2);
        // A server gets job 2 alone. With both characteristics set, another system gets 2, 4, 8,
        // 16, 64, and units are reported in that order.
        if (!IsServerOS())
            jobs_.insert(jobs_.end(), {4, 8, 16});
    }
    if (firewall)
        jobs_.push_back(64);
}

int VQGestorDiag::GetProtectionStatus(VQ_PROTECTION_STATUS** out) {
    traza(35, "Begin of %s", "VQGestorDiag::GetProtectionStatus");
    // Zeroed memory matters: the list pointers start null, the counts start at 0 and the text
    // fields are already terminated. The caller's pointer is written even on failure, as null.
    auto* status = static_cast<VQ_PROTECTION_STATUS*>(std::calloc(1, sizeof(VQ_PROTECTION_STATUS)));
    *out = status;
    if (!status) {
        traza(40, "Cannot get memory");
        return 2;
    }
    std::strcpy(status->productId, "VQC");
    status->rebootPending = RebootPending();
    if (!ReadText(HKEY_LOCAL_MACHINE, kProductKeyPath, "Version", status->productVersion,
                  sizeof status->productVersion))
        std::strcpy(status->productVersion, "0.00.00.0000");
    // The result is not needed: without the value machineId stays an empty string.
    ReadText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\Setup\\UIDS", "MUID", status->machineId,
             sizeof status->machineId);
    // An error can arrive after the array was stored, for example when SigUpdate_Finalize throws,
    // so the array is released and pointer and count are reset together.
    if (ObtenerFechaFicherosFirmas(status) != 0) {
        std::free(status->signatures);
        status->signatures = nullptr;
        status->signatureCount = 0;
    }
    // Has to follow the signature query, because it works only from the list just stored; an empty
    // list gives the 1900 default.
    ActualizarFechaSigFileDeProtectionStatus(status);
    ObtenerEstadoUnidades(status);
    traza(35, "End of %s with error = %d", "VQGestorDiag::GetProtectionStatus", 0);
    return 0;
}

// Accepts null. The arrays go first, since their addresses are held in the record itself.
void VQGestorDiag::FreeProtectionStatus(VQ_PROTECTION_STATUS* status) {
    traza(35, "Begin of %s", "VQGestorDiag::FreeProtectionStatus");
    if (status) {
        std::free(status->units);
        std::free(status->signatures);
        std::free(status);
    }
    traza(35, "End of %s", "VQGestorDiag::FreeProtectionStatus");
}

// Returns 0 as soon as one kind yielded a date, otherwise the error of the last query; 1 means the
// library refused to start, 2 no memory, 10 an exception.
int VQGestorDiag::ObtenerFechaFicherosFirmas(VQ_PROTECTION_STATUS* status) {
    if (!status)
        return 3;
    status->signatureCount = 0;
    status->signatures = nullptr;
    try {
        CLoaderSigUpdateDll sig(folder_.c_str());
        if (sig.SigUpdate_Initialize() != 0)
            return 1;
        // Pairs of type and subtype; their order here is the order of the entries in the record.
        const uint32_t kinds[6][2] = {{1, 0}, {32, 0}, {1024, 1}, {2048, 5}, {2048, 6}, {2048, 7}};
        std::vector<VQ_SIGNATURE_DATE> found;
        int last = 0;
        for (const auto& k : kinds) {
            SignatureFileInfo info{};
            info.cbSize = sizeof info;
            info.type = k[0];
            info.subtype = k[1];
            last = sig.SigUpdate_GetSignatureFileInfo(&info, 0, 1);
            // A kind that fails is traced and skipped. If only {1, 0} and {1024, 1} answer, the
            // list has two entries and the result is still 0.
            if (last == 0)
                found.push_back({k[0], k[1], info.date});
            else
                traza(40, "Error %d getting information of  %d, %d", last, k[0], k[1]);
        }
        int result = last;
        if (!found.empty()) {
            auto* entries = static_cast<VQ_SIGNATURE_DATE*>(
                std::calloc(found.size(), sizeof(VQ_SIGNATURE_DATE)));
            if (!entries) {
                result = 2;
            } else {
                std::memcpy(entries, found.data(), found.size() * sizeof(VQ_SIGNATURE_DATE));
                status->signatures = entries;
                status->signatureCount = static_cast<uint32_t>(found.size());
                result = 0;
            }
        }
        // Also reached when the array could not be allocated, so a successful initialisation is
        // matched while the library is still loaded.
        sig.SigUpdate_Finalize();
        return result;
    } catch (...) {
        traza(40, "Exception catched");
        return 10;
    }
}

// Only the {1, 0} and {1024, 1} entries compete for the single date; the other kinds are listed
// but never chosen.
void VQGestorDiag::ActualizarFechaSigFileDeProtectionStatus(VQ_PROTECTION_STATUS* status) {
    SYSTEMTIME a{}, b{};
    for (uint32_t i = 0; i < status->signatureCount; ++i) {
        const VQ_SIGNATURE_DATE& e = status->signatures[i];
        if (e.type == 1 && e.subtype == 0)
            a = e.date;
        if (e.type == 1024 && e.subtype == 1)
            b = e.date;
    }
    status->signatureDate = FileTimeOf(a) > FileTimeOf(b) ? a : b;
    // With neither entry present both candidates are zero, and the record gets 1 January 1900
    // instead of an invalid date.
    if (status->signatureDate.wYear == 0) {
        status->signatureDate = SYSTEMTIME{};
        status->signatureDate.wYear = 1900;
        status->signatureDate.wMonth = 1;
        status->signatureDate.wDay = 1;
    }
}

// Follows the same pattern as the signature query: collect in a vector, then copy into one heap
// array owned by the record.
int VQGestorDiag::ObtenerEstadoUnidades(VQ_PROTECTION_STATUS* status) {
    if (!status)
        return 3;
    status->unitCount = 0;
    status->units = nullptr;
    try {
        CLoaderDiagCoreDll core(folder_.c_str());
        if (core.DiagCore_Initialize() != 0)
            return 1;
        std::vector<DiagUnitInfo> kept;
        // This is what the function returns when jobs_ is empty and the loop does not run.
        int last = 2;
        for (int job : jobs_) {
            traza(40, "ObtenerInfoPorID resident = %d", job);
            DiagUnitInfo info{};
            info.job = job;
            info.unit = UnitOf(job);
            last = core.DiagCore_ObtenerInfoPorID(&info);
            // A job whose query fails is left out, so unitCount may be smaller than the job list;
            // readers must go by the job field, not by position.
            if (last == 0) {
                kept.push_back(info);
                traza(40,
                      "Unit = %d, Job = %d, Installed = %d, Activated = %d, Running = %d, "
                      "Coherence = %d, "
                      "Requirements Level = %d",
                      info.unit, info.job, info.installed, info.activated, info.running,
                      info.coherence, info.requirementsLevel);
                traza(40, "Information OK units = %d", static_cast<int>(kept.size()));
            } else {
                traza(40, "Information Error = %d, units = %d", last,
                      static_cast<int>(kept.size()));
            }
        }
        int result = last;
        if (!kept.empty()) {
            auto* units =
                static_cast<DiagUnitInfo*>(std::calloc(kept.size(), sizeof(DiagUnitInfo)));
            if (!units) {
                result = 2;
            } else {
                std::memcpy(units, kept.data(), kept.size() * sizeof(DiagUnitInfo));
                status->units = units;
                status->unitCount = static_cast<uint32_t>(kept.size());
                result = 0;
            }
        }
        core.DiagCore_Finalize();
        return result;
    } catch (...) {
        traza(40, "Exception catched");
        return 10;
    }
}
