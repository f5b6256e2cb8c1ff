// One message part through the engine: the part itself, the members of an HTML body or of a
// container, and the container action when a member could not be treated.
#include "mailstorescan/analyzer.h"

#include "mailstorescan/bindings.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace mailscan {

namespace {

// The bindings take addresses as intptr_t, so each pointer argument here passes through this cast;
// the compiler no longer checks its type, so the caller must match what the binding expects.
intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

constexpr uint32_t kFormatContainer = 104;
constexpr int kInfoFormat = 0, kInfoName = 1, kInfoMemberName = 2, kInfoContainer = 4,
              kInfoOffice = 5;

// The size field carries the record's own byte count, three 4-byte fields making 12, so it must
// change if a field is added.
struct FindRecord {
    uint32_t size = 12, status = 0, reserved = 0;
};

// Cuts the text to N - 1 characters and always ends it with NUL; a null text becomes an empty one.
template <size_t N> void PutText(char (&field)[N], const char* text) {
    std::snprintf(field, N, "%s", text ? text : "");
}

} // namespace

// Null texts become empty ones; the name is cut at 127 characters and each list at 260. saved_ is
// made to point at this object's own savedEntries_, so a memberwise copy would still point into
// the original.
CAnalizador::CAnalizador(void* context, const char* productName, const char* whiteList,
                         const char* blackList)
    : context_(context), productName_(std::string(productName ? productName : "").substr(0, 127)),
      whiteList_(std::string(whiteList ? whiteList : "").substr(0, 260)),
      blackList_(std::string(blackList ? blackList : "").substr(0, 260)) {
    saved_.entries = savedEntries_;
}

// Closes a filtering message that is still open, so the context must outlive this object.
// Exceptions stop here because one leaving a destructor would end the process.
CAnalizador::~CAnalizador() {
    try {
        CerrarMensajeFiltrado();
    } catch (...) {
    }
}

// The kind is kept here as well because ConfigureASSystem uses it to decide whether heuristic
// exceptions are sent.
void CAnalizador::SetProductKind(int kind) {
    productKind_ = kind;
    notification_.SetProductKind(kind);
}

// In mode 2 the filtering switch goes to the engine at once. AnalizarFichero stores the mode, so
// the order of the two calls matters; the detection options wait for ConfigureASSystem.
void CAnalizador::ConfigurarAnalisis(const AnalysisSettings& s) {
    settings_ = s;
    notification_.SetHeuristicLevel(s.heuristicLevel);
    if (mode_ == 2)
        MFS_SetConfigInt(W(context_), 18, s.filtering ? 1 : 0);
}

void CAnalizador::ConfigurarNotificaciones(int mode, int value) {
    notification_.ConfigurarNotificaciones(mode, value);
    // The buffers are zeroed and one byte longer than the length passed, so both versions stay
    // terminated.
    char accessVersion[16] = {}, engineVersion[16] = {};
    AS_GetConfigString(W(context_), 1, W(accessVersion), 15);
    AVS_GetConfigString(W(context_), 1002, W(engineVersion), 15);
    notification_.SetVersions(accessVersion, engineVersion);
}

void CAnalizador::OmitirNoProcesables(bool on) {
    suppress_ = on;
    notification_.SetSuppressNotProcessable(on);
}

// Changes settings_ alone: FiltradoActivo sees it at once, while the engine's own switches keep
// their values until ConfigureASSystem runs again.
void CAnalizador::DesactivarPhishingHoax() {
    settings_.detect.hoax = false;
    settings_.detect.phishing = false;
}

void CAnalizador::EstablecerDatosMensaje(const MessageInfo& info) {
    info_ = info;
    notification_.EstablecerDatosMensaje(info_);
    int date = 0;
    // A failed query or a date of zero or less leaves the signature date unset.
    if (MDFS_GetInfoInt(W(context_), 2, W(&date)) == 0 && date > 0) {
        // A C time value taken as local time, whole seconds.
        time_t t = date;
        struct tm local {};
        localtime_r(&t, &local);
        SYSTEMTIME st{};
        // tm_year counts from 1900 and tm_mon from 0, so March 2004 arrives as 104 and 2 and
        // becomes 2004 and 3.
        st.wYear = WORD(local.tm_year + 1900);
        st.wMonth = WORD(local.tm_mon + 1);
        st.wDay = WORD(local.tm_mday);
        st.wHour = WORD(local.tm_hour);
        st.wMinute = WORD(local.tm_min);
        st.wSecond = WORD(local.tm_sec);
        FILETIME ft{};
        if (SystemTimeToFileTime(&st, &ft))
            notification_.SetSignatureDate(ft);
    }
}

// Maps the engine's category to a malware type and, through the two outputs, to a statistics
// counter. An unlisted category returns UINT32_MAX with group 0, which AnalizarObjeto takes as
// "count nothing, keep the type".
uint32_t CAnalizador::ClasificarDeteccion(const DetectionEntry& e, int* group, int* counter) {
    auto count = [&](int g, int c) {
        *group = g;
        *counter = c;
    };
    count(0, 0);
    switch (e.category) {
    case 1:
        // Flag 4 is tested before flag 8, so an entry with both (12) goes to counter 4.
        if (e.flags & 4)
            count(2, 4);
        else if (e.flags & 8)
            count(2, 5);
        else
            count(2, 3);
        return kVirus;
    case 3:
        count(8, 19);
        return kSuspicious;
    case 4:
        count(2, 12);
        return kJoke;
    case 5:
        count(2, 11);
        return kDialer;
    case 6:
        // Categories 6 and 7 are split by the name's prefix, compared without regard to case.
        if (strncasecmp(e.name, "application/", 12) == 0) {
            count(2, 14);
            return kTracking;
        }
        count(2, 13);
        return kHackingTool;
    case 7:
        if (strncasecmp(e.name, "adware/", 7) == 0) {
            count(2, 10);
            return kAdware;
        }
        count(2, 9);
        return kSpyware;
    case 8:
        count(2, 15);
        return kSecurityRisk;
    default:
        return UINT32_MAX;
    }
}

// Tallies an action that was carried out. Other codes, among them 0 for "nothing done", leave the
// counters alone.
void CAnalizador::IncrementarContadores(int action) {
    switch (action) {
    case 1:
        ++record_.disinfected;
        break;
    case 2:
        ++record_.deleted;
        break;
    case 3:
        ++record_.quarantined;
        break;
    case 6:
        ++record_.renamed;
        break;
    default:
        break;
    }
}

// Translates the part kind into the place code of a notice. The numbers do not run in parallel:
// kind 2 stays 2, but kind 3 becomes 1.
int CAnalizador::Where() const {
    switch (partKind_) {
    case 1:
        return 0;
    case 2:
        return 2;
    case 3:
        return 1;
    default:
        return 3;
    }
}

DetectionBlock CAnalizador::Detection() const {
    DetectionBlock d;
    d.code = record_.detectionCode;
    d.malwareType = record_.malwareType;
    // The strnlen bound keeps the read inside the field even if no NUL ends it.
    d.name.assign(record_.malwareName, strnlen(record_.malwareName, sizeof record_.malwareName));
    return d;
}

LocationBlock CAnalizador::Location() const {
    auto text = [](const char* field, size_t n) { return std::string(field, strnlen(field, n)); };
    return LocationBlock{text(record_.store, 512), text(record_.folder, 512),
                         text(record_.subject, 512), text(record_.object, 256)};
}

// Reads the detection and location out of record_, so the record must be filled in before the
// call.
void CAnalizador::Notify(int actionDone, int configured, int where, bool member) {
    notification_.EnviarNotificacion(Detection(), Location(), actionDone, configured, where,
                                     member);
}

// Analyses one opened object and acts on it. Returns 0 when nothing was found or the engine
// failed, 1 when treated, -3 for a suspicious object, and -10 when the enclosing container has to
// be acted on instead. AnalizarFichero steers its walks by these values.
int CAnalizador::AnalizarObjeto(void* file, bool member) {
    ++record_.analysed;
    record_.infected = 0;
    heuristicKind_ = 0;
    DetectionEntry entries[kDetectionCapacity] = {};
    DetectionRecord verdict;
    verdict.entries = entries;
    char name[256] = {};
    AS_VFGetInfoString(W(context_), W(file), member ? kInfoMemberName : kInfoName, W(name), 256);
    // Without a name from the engine, the record keeps the object name it already had.
    if (name[0])
        PutText(record_.object, name);
    if (AVS_DetectVirus(W(context_), W(file), W(&verdict)) != 0) {
        // The object could not be judged: it counts as not analysed and is never taken for
        // clean, so its message stays out of the analysed-message cache.
        AVS_GetLastError(W(context_));
        --record_.analysed;
        engineFailed_ = true;
        return 0;
    }
    if (verdict.found == 0)
        return 0;
    uint32_t found = verdict.found < kDetectionCapacity ? verdict.found : kDetectionCapacity;
    ++record_.detections;
    detectedAny_ = true;
    SV_SaveFile(W(context_), W(file));
    int64_t length = AS_VFFilelength(W(context_), W(file));
    // The 64-bit length goes out as low and high halves: 5368709120 bytes become 1073741824 and 1.
    // A negative length is sent as 0.
    notification_.SetSizeFile(uint32_t(length > 0 ? length : 0),
                              uint32_t(length > 0 ? uint64_t(length) >> 32 : 0));
    int group = 0, counter = 0;
    uint32_t type = ClasificarDeteccion(entries[0], &group, &counter);
    if (group)
        KLTCOUNT_IncrCounter(group, counter);
    if (type != UINT32_MAX)
        record_.malwareType = type;
    record_.infected = 1;
    record_.detectionCode = entries[0].code;
    PutText(record_.malwareName, entries[0].name);
    // The last entry's outcome is moved to the first before any action sees the verdict; with
    // three entries, entries[2] supplies it. found is at least 1 here, so the index is valid.
    entries[0].outcome = entries[found - 1].outcome;

    int a = 0, reported = 0, result = 0;
    if (record_.malwareType == kSuspicious) {
        heuristicKind_ = entries[0].flags;
        notification_.SetHeuristicKind(heuristicKind_);
        a = RealizarAccionConfigurada(file, &verdict, settings_.heuristicAction, false, member);
        // A suspicious object on which nothing was done is recorded as action 4. This branch
        // returns -3 and so never leads to the container action.
        if (a == 0)
            a = 4;
        actionForNotice_ = a;
        result = -3;
        reported = settings_.heuristicAction;
    } else {
        reported = settings_.primary;
        a = RealizarAccionConfigurada(file, &verdict, settings_.primary, false, member);
        // The secondary action is tried when the primary is 1 and achieved nothing. With primary 1
        // and secondary 2, the notice then reports 2 as configured.
        if (a == 0 && settings_.primary == 1) {
            reported = settings_.secondary;
            a = RealizarAccionConfigurada(file, &verdict, settings_.secondary, false, member);
        }
        if (a != 0 && !(member && a == 7)) {
            result = 1;
            actionForNotice_ = a;
        } else {
            // Nothing could be done, or the member cannot be changed inside its container: the
            // container itself is then acted on with this verdict.
            result = -10;
            actionForNotice_ = (settings_.primary == 1 || settings_.primary == 5)
                                   ? settings_.secondary
                                   : settings_.primary;
            // entries lives on this call's stack, so the verdict is copied into the object, where
            // the container action can still use it.
            std::memcpy(savedEntries_, entries, sizeof savedEntries_);
            saved_.found = verdict.found;
        }
    }
    record_.actionDone = uint32_t(a);
    IncrementarContadores(a);
    // A progress callback that returns 1 cancels the analysis; after that it is not called again.
    if (progress_ && !cancelled_ &&
        mailbind::KLTEX_MostrarProgresoAnalisis(progress_, W(&record_)) == 1)
        cancelled_ = true;
    // An untreated member gets no notice here, since the container action sends one if it
    // succeeds.
    if (!(a == 0 && member))
        Notify(a, reported, Where(), member);
    return result;
}

// Opens the part, analyses it, then walks its HTML members and packed members, and finally acts on
// the whole part if a member stayed untreated. The record is copied in and back out, so its
// counters add up over calls. A part that cannot be opened throws before either output is written.
int CAnalizador::AnalizarFichero(const char* path, int progressHandle, ProgressRecord* record,
                                 int mode, bool* cancelled) {
    cancelled_ = false;
    progress_ = progressHandle;
    mode_ = mode;
    engineFailed_ = false;
    if (record)
        record_ = *record;
    record_.infected = 0;
    record_.actionDone = 0;
    char shown[256] = {};
    // Copying 255 bytes into a zeroed 256-byte buffer leaves the closing NUL in place.
    std::memcpy(shown, record_.object, 255);
    void* part = reinterpret_cast<void*>(AS_VFOpen(W(context_), W("EX_"), W(path), W(shown)));
    if (!part)
        throw AnalyzerError{1};
    if (!insideHtml_)
        EstablecerContextoFiltrado(part, nullptr);
    int r = AnalizarObjeto(part, false);
    if (cancelled_) {
        r = 0;
    } else if (record_.actionDone != 2 && record_.actionDone != 3) {
        bool untreated = false;
        int value = 0;
        if (partKind_ == 3) {
            notice_.clear();
            FindRecord find;
            void* walk = nullptr;
            void* member = reinterpret_cast<void*>(
                FSS_FindFirstHTML(W(context_), W(part), W(&walk), W(&find)));
            if (member && walk) {
                for (; member; member = reinterpret_cast<void*>(
                                   FSS_FindNextHTML(W(context_), W(walk), W(&find)))) {
                    insideHtml_ = true;
                    AS_VFSetInfoString(W(context_), W(member), kInfoName, W(shown), 256);
                    int m = AnalizarObjeto(member, true);
                    // Unlike the packed walk below, this one goes on after an untreated member, so
                    // the last such verdict is the one saved.
                    if (m == -10)
                        untreated = true;
                    if (cancelled_)
                        break;
                    if (m != 0 && m != -10)
                        AddToNotificacion(false, m);
                }
                FSS_FindCloseHTML(W(context_), W(walk));
                insideHtml_ = false;
                // Set as soon as there were members, even if none was infected, so -10 from this
                // method does not by itself mean a detection.
                r = -10;
            }
        }
        bool container = false;
        // Format 104 counts as a container whatever the Office setting. Otherwise item 4 must be
        // 1, and a part whose Office item is 1 is left out while officeCompressed is off.
        if (!cancelled_ && AS_VFGetInfoInt(W(context_), W(part), kInfoFormat, W(&value)) == 0 &&
            uint32_t(value) == kFormatContainer) {
            container = true;
        } else if (!cancelled_ &&
                   AS_VFGetInfoInt(W(context_), W(part), kInfoContainer, W(&value)) == 0 &&
                   value == 1) {
            int office = 0;
            container = !(AS_VFGetInfoInt(W(context_), W(part), kInfoOffice, W(&office)) == 0 &&
                          office == 1 && !settings_.officeCompressed);
        }
        if (container) {
            notice_.clear();
            FindRecord find;
            void* walk = nullptr;
            void* member = reinterpret_cast<void*>(
                FSS_FindFirstPacked(W(context_), W(part), W(&walk), W(&find)));
            bool seen = false;
            for (; member && walk; member = reinterpret_cast<void*>(
                                       FSS_FindNextPacked(W(context_), W(walk), W(&find)))) {
                seen = true;
                // Each packed member joins the filtering message, with the headers set on it,
                // before it is analysed.
                EstablecerContextoFiltrado(part, member);
                int m = AnalizarObjeto(member, true);
                r = m;
                if (m == -10)
                    untreated = true;
                if (cancelled_ || m == -10)
                    break;
                if (m != 0)
                    AddToNotificacion(false, m);
            }
            if (walk)
                FSS_FindClosePacked(W(context_), W(walk));
            if (seen)
                r = -10;
        }
        if (untreated && !cancelled_) {
            // Primary 1 did not work on the member, so the secondary is used on the container; 5
            // becomes 3, and other values apply as they are.
            int action = settings_.primary == 1   ? settings_.secondary
                         : settings_.primary == 5 ? 3
                                                  : settings_.primary;
            saved_.one = 1;
            int a = RealizarAccionConfigurada(part, &saved_, action, false, false);
            // The action may have changed the name, so it is read again before the notice is
            // built.
            char again[256] = {};
            if (AS_VFGetInfoString(W(context_), W(part), kInfoName, W(again), 256) == 0 && again[0])
                PutText(record_.object, again);
            if (a != 0) {
                record_.actionDone = uint32_t(a);
                IncrementarContadores(a);
                AddToNotificacion(true, r);
                Notify(a, actionForNotice_, 3, false);
            }
            r = -10;
        }
    }
    // The part stays open until here because the walks and the container action work on it.
    AS_VFClose(W(context_), W(part));
    if (record)
        *record = record_;
    if (cancelled)
        *cancelled = cancelled_;
    return r;
}

} // namespace mailscan
