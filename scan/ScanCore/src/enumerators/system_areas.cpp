// The system-areas walk: memory, the cleaning subsystem's files and traces, cookie files.
#include "enumerators/system_areas.h"

#include "config/config.h"
#include "enumerators/virtual_file.h"
#include "enumerators/walk_errors.h"
#include "items/items.h"
#include "notify/notifier.h"
#include "objects/cookie_kind.h"
#include "objects/engine_calls.h"
#include "objects/trace_kind.h"
#include "session/session.h"
#include "vrxavs.h"
#include "vrxscs.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace scancore {
namespace {

// Walks the system areas in a fixed order: memory, paths, traces, cookies, each under its own
// weighted share of the progress. Run chooses the parts from the options and the platform. Paths
// and Traces pass the walker itself to the cleaning subsystem, which calls TraceCallback for each
// finding, and that hands the record to OnTrace or OnFile. A stop inside a part is kept in
// stopped_, which Run tests before the next one. pending_ carries a file's unfinished pass to the
// next callback. The free functions at the end find the cookie files.
constexpr uint32_t kOptionPaths = 1813;
constexpr uint32_t kOptionTraces = 1803;
constexpr uint32_t kOptionCookies = 1805;
constexpr uint32_t kOptionImpersonate = 3842;
constexpr uint32_t kOptionTraceText = 6147;
constexpr uint32_t kSystemObject = 0x80000001;

// Item phases of the parts.
constexpr uint32_t kPartMemory = 2;
constexpr uint32_t kPartPaths = 0x80001;
constexpr uint32_t kPartTraces = 0x80000;
constexpr uint32_t kPartCookies = 0x80002;

constexpr uint32_t kMemoryDetected = 0x20001;

// Returns 0 to go on and 1 to stop, the reverse of TraceCallback. Its address is passed as a plain
// word, so the compiler cannot check the signature or calling convention against what the library
// expects.
int WINAPI MemoryProgress(unsigned percentage, void* context) {
    auto& notifier = *static_cast<AnalysisNotifier*>(context);
    return notifier.SetLevelProgress(std::min(percentage, 100u)) ? 0 : 1;
}

// Impersonates a token for a scope; reverts on every way out.
class Impersonation {
public:
    // A null token or a refused impersonation leaves active_ false; the scope then runs as the
    // thread already was, and the destructor reverts nothing.
    explicit Impersonation(HANDLE token) : active_(token && ImpersonateLoggedOnUser(token)) {}
    ~Impersonation() {
        if (active_)
            RevertToSelf();
    }
    // A copy would revert a second time, and could do so while the first holder's scope is still
    // running.
    Impersonation(const Impersonation&) = delete;
    Impersonation& operator=(const Impersonation&) = delete;

private:
    bool active_;
};

// Converts a callback's exception into its error event.
void ReportWalkError(AnalysisNotifier& notifier) {
    // WalkErrorCode rethrows the exception in flight, so this may be called only while a handler
    // is running.
    notifier.SendEvent(kErrorEvent, WalkErrorCode(kWalkUnexpected));
}

} // namespace

// Overwrites the raw weights with percentages, so it must start from fresh defaults; a second call
// would scale already scaled values.
void SystemAreaWeights::Normalise(bool olderSystem, bool withTraces, bool withCookies) {
    if (!olderSystem)
        memory = 0;
    if (!withTraces)
        traces = 0;
    if (!withCookies)
        cookies = 0;
    // With no memory part and the other defaults the sum is 950: paths 63, traces 15, cookies 10,
    // other 10. Rounding down keeps the total at or below 100. The paths and other weights are not
    // zeroed here, so with the defaults the divisor is never 0.
    uint32_t sum = memory + paths + traces + cookies + other;
    memory = memory * 100 / sum;
    paths = paths * 100 / sum;
    traces = traces * 100 / sum;
    cookies = cookies * 100 / sum;
    other = other * 100 / sum;
}

SystemAreasEnumerator::SystemAreasEnumerator(AnalysisSystem& session, AnalysisNotifier& notifier,
                                             CpuLimiterClient* cpu, ResumeRecord* resume)
    : ItemEnumerator(session, notifier, cpu, itemcode::kSystemAreas, 0, resume), pending_(session) {
}

bool SystemAreasEnumerator::Run() {
    bool older = !IsNtPlatform();
    bool paths = session_.OptionInt(kOptionPaths) != 0;
    bool traces = session_.OptionInt(kOptionTraces) != 0;
    bool cookies = session_.OptionInt(kOptionCookies) != 0;
    // Reset first, because Normalise changes the weights in place and Run may be called again.
    weights_ = SystemAreaWeights{};
    weights_.Normalise(older, traces, cookies);
    {
        // The block ends this access to the configuration before the parts run, since OnFile and
        // the cookie test below take their own.
        ConfigAccess config = session_.LockConfiguration();
        config->SendContextValue(1, 1);
    }
    // Evaluated afresh before each later part, so a stop from the part just finished is seen
    // whether it came through stopped_ or the notifier.
    auto going = [&] { return !stopped_ && !notifier_.Stopped(); };
    // Memory does not depend on the cleaning subsystem, so it runs before that is asked for.
    if (older)
        Memory();
    bool cleaning = session_.SystemCleaningOn();
    if (cleaning && going() && paths)
        Paths();
    if (cleaning && going() && traces)
        Traces();
    // The scope is tested last, so the configuration is taken only when the cookies would
    // otherwise be walked.
    if (cleaning && going() && cookies &&
        session_.LockConfiguration()->ScanScope() != kScopeComputer)
        Cookies();
    return going();
}

void SystemAreasEnumerator::Memory() {
    AnalysisNotifier::Level share(notifier_, weights_.memory);
    try {
        notifier_.ItemBegin(kPartMemory);
        AvsMemoryRequest request{1, 0, 1, 0, nullptr};
        // The notifier travels as the context word and comes back as MemoryProgress's second
        // argument, so the two must agree on its type.
        int code = session_.Avs().AVS_DetectVirusMemory(session_.Context(),
                                                        reinterpret_cast<EA_WORD>(&MemoryProgress),
                                                        Word(&notifier_), Word(&request), 0);
        notifier_.ItemEnd(kPartMemory);
        // request.found is looked at only when the call succeeded; a failure reports the library's
        // last error instead.
        if (code != 0)
            notifier_.SendEvent(kErrorEvent,
                                uint32_t(session_.Avs().AVS_GetLastError(session_.Context())) |
                                    0x10000000u);
        else if (request.found > 0)
            notifier_.Notice(kMemoryDetected);
    } catch (const AnalysisSystem::Exception& e) {
        notifier_.SendEvent(kErrorEvent, uint32_t(e.code));
    }
}

void SystemAreasEnumerator::Paths() {
    AnalysisNotifier::Level share(notifier_, weights_.paths);
    try {
        notifier_.ItemBegin(kPartPaths);
        session_.Scs().SCS_DetectProcessAndRegistryPaths(
            session_.Context(), reinterpret_cast<EA_WORD>(&TraceCallback), Word(this), 0);
        // OnFile runs a file's pending pass when the next file arrives. The last file has no
        // successor, so its pass is run here, still inside the part's begin and end.
        if (pending_.Pending() && !RunPendingPass())
            stopped_ = true;
        notifier_.ItemEnd(kPartPaths);
    } catch (const AnalysisSystem::Exception& e) {
        notifier_.SendEvent(kErrorEvent, uint32_t(e.code));
    }
}

void SystemAreasEnumerator::Traces() {
    AnalysisNotifier::Level share(notifier_, weights_.traces);
    try {
        notifier_.ItemBegin(kPartTraces);
        session_.Scs().SCS_DetectSystemMalwareTraces(
            session_.Context(), reinterpret_cast<EA_WORD>(&TraceCallback), Word(this), 0);
        notifier_.ItemEnd(kPartTraces);
    } catch (const AnalysisSystem::Exception& e) {
        notifier_.SendEvent(kErrorEvent, uint32_t(e.code));
    }
}

bool SystemAreasEnumerator::RunPendingPass() {
    return AnalyseVirtualFile(*this, nullptr, kUpdateAccess, kSystemObject, pending_);
}

int SystemAreasEnumerator::TraceCallback(int kind, const ScsTraceRecord* record, void* context) {
    auto* self = static_cast<SystemAreasEnumerator*>(context);
    // Returning 0 ends the detection that made the call but leaves stopped_ alone, so an unusable
    // record does not by itself keep Run from the next part. The same holds for a kind other than
    // 0 and 2.
    if (!self || !record || IsBadReadPtr(record, sizeof *record))
        return 0;
    try {
        if (kind == 0)
            return self->OnTrace(*record);
        if (kind == 2)
            return self->OnFile(*record);
    } catch (...) {
        // No exception may pass into the library's own frames, so whatever OnTrace and OnFile let
        // through ends here as an error event, and the detection is told to stop.
        ReportWalkError(self->notifier_);
    }
    return 0;
}

// A trace of the cleaning subsystem: analysed (reported and acted on) as a trace object when
// it names one; a trace data the record does not carry whole is an error event.
int SystemAreasEnumerator::OnTrace(const ScsTraceRecord& record) {
    // Clamped at both ends before the cast: -1 becomes 0 rather than a huge unsigned number, and
    // 130 becomes 100.
    uint32_t percentage = uint32_t(std::clamp(record.percentage, 0, 100));
    bool goingOn = true;
    // A record without a name carries progress only; the option's text, when there is one, is
    // shown as the current object.
    if (!record.name) {
        Text text = session_.OptionText(kOptionTraceText);
        if (!text.empty())
            notifier_.SetCurrentObject(text);
    } else if (const ScsTraceData* data = CheckedTraceData(record)) {
        // The errors caught here cost one trace: goingOn stays true and the detection continues.
        // Others go up to TraceCallback, which ends it.
        try {
            goingOn = AnalyseTrace(ToUtf8(record.name), record.traceClass, *data, session_,
                                   notifier_, cpu_, kSystemObject) != code::kStopped;
        } catch (const AnalysisSystem::Exception& e) {
            notifier_.SendEvent(kErrorEvent, uint32_t(e.code));
        } catch (const MalwareFactories::NotRegistered&) {
            notifier_.SendEvent(kErrorEvent, kMalwareNotRegistered);
        }
    } else {
        notifier_.SendEvent(kErrorEvent, kWalkUnexpected);
    }
    // The result of the detection call is not looked at, so the stop has to be remembered here for
    // Run to see it.
    if (!goingOn)
        stopped_ = true;
    // The progress call stands first in the condition, so it is made even when the trace asked to
    // stop.
    return notifier_.SetLevelProgress(percentage) && goingOn ? 1 : 0;
}

// A file the cleaning subsystem found through a process or the registry.
int SystemAreasEnumerator::OnFile(const ScsTraceRecord& record) {
    uint32_t percentage = uint32_t(std::max(record.percentage, 0));
    bool goingOn = true;
    try {
        // The previous file's pass is finished before another is opened, because pending_ is about
        // to be refilled. A stop there leaves the new file unopened.
        if (pending_.Pending())
            goingOn = RunPendingPass();
        if (goingOn && record.name) {
            Text name = ToUtf8(record.name);
            bool skip, readOnly;
            {
                // Both answers are taken in one short block, so the configuration is not held
                // during the open and the analysis.
                ConfigAccess config = session_.LockConfiguration();
                skip = config->IsExcluded(name) || session_.IsUnanalysable(name);
                readOnly = config->LastContextSent(0) != 0 || config->LastContextSent(1) != 0;
            }
            int mode = readOnly ? kReadAccess : kUpdateAccess;
            // A skipped file gets a zero handle, so it falls through to the progress report like
            // one that did not open.
            OpenedFile file(session_,
                            skip ? 0 : session_.VFOpen("DIS", name, Word(OpenMode(mode))));
            if (file) {
                AnalizablePtr object = MakersOf(*this).file(file.Get(), session_, notifier_, cpu_,
                                                            kSystemObject, 0, 1, Text());
                // Neither handler below takes bad_alloc. It reaches TraceCallback, which reports
                // kWalkOutOfMemory and returns 0.
                if (!object)
                    throw std::bad_alloc();
                // The object is told the same mode the file was opened with; the two must not
                // differ.
                object->SetAccessMode(mode);
                if (!object->NeedsExclusiveAccess()) {
                    goingOn = object->Analyse() != code::kStopped;
                    // Taken while the object still exists; the pass itself runs at the next OnFile
                    // or at the end of Paths.
                    pending_.TakeFrom(*object);
                }
            }
        }
    } catch (const AnalysisSystem::Exception& e) {
        notifier_.SendEvent(kErrorEvent, uint32_t(e.code));
    } catch (const MalwareFactories::NotRegistered&) {
        notifier_.SendEvent(kErrorEvent, kMalwareNotRegistered);
    }
    if (!goingOn)
        stopped_ = true;
    bool progress = notifier_.SetLevelProgress(std::min(percentage, 100u));
    return progress && goingOn ? 1 : 0;
}

// Any non-zero code is sent as an error event, but only kStopped or a refused progress ends the
// walk, so one failing cookie does not cost the rest.
bool SystemAreasEnumerator::AnalyseCookie(EA_WORD vf, uint32_t percentage) {
    int code = CookieAnalizable(vf, session_, notifier_, cpu_, kSystemObject).Analyse();
    if (code != 0)
        notifier_.SendEvent(kErrorEvent, uint32_t(code));
    return notifier_.SetLevelProgress(percentage) && code != code::kStopped;
}

void SystemAreasEnumerator::Cookies() {
    AnalysisNotifier::Level share(notifier_, weights_.cookies);
    notifier_.ItemBegin(kPartCookies);
    try {
        HANDLE token = session_.OptionInt(kOptionImpersonate) ? session_.UserToken() : nullptr;
        Text cookieFolder, appData;
        CookieFolders(token, session_.UserSid(), cookieFolder, appData);
        std::vector<Text> files;
        // Without this test an empty folder would turn the pattern into one for the root of the
        // current drive.
        if (!cookieFolder.empty())
            files = ListPattern(cookieFolder + "\\*.txt");
        std::vector<Text> lists;
        for (const Text& f : NetscapeCookieFiles(appData))
            if (GetFileAttributesA(f.c_str()) != INVALID_FILE_ATTRIBUTES)
                lists.push_back(f);
        // Both kinds share one scale: with 3 text files and 1 list the steps are 25, 50, 75 and
        // 100. The division happens only inside the loops, where total is at least 1.
        size_t total = files.size() + lists.size();
        size_t k = 0;
        bool goingOn = true;
        for (const Text& f : files) {
            uint32_t percentage = uint32_t(++k * 100 / total);
            Text name = ToUtf8(f);
            EA_WORD vf = session_.VFOpen("DIS", name, Word("r+b"));
            OpenedFile file(session_, vf ? vf : session_.VFOpen("DIS", name, Word("rb")));
            // A file that does not open is passed over, though it has already been counted in k.
            if (file && !(goingOn = AnalyseCookie(file.Get(), percentage)))
                break;
        }
        for (size_t i = 0; goingOn && i < lists.size(); ++i) {
            uint32_t percentage = uint32_t(++k * 100 / total);
            OpenedFile file(session_, session_.VFOpen("DIS", ToUtf8(lists[i]), Word("rb")));
            if (!file)
                continue;
            EA_WORD find = 0;
            FindRecord state;
            // A list file is searched like an archive, and each element found is analysed as a
            // cookie of its own. They all report the percentage of the file that holds them.
            EA_WORD element = ea::FindFirst(session_, Search::Packed, file.Get(), find, state);
            // Remembered now, since element is 0 once the search runs out; the search is closed
            // only if it found something, after a stop as well.
            bool found = element != 0;
            while (element && (goingOn = AnalyseCookie(element, percentage)))
                element = ea::FindNext(session_, Search::Packed, find, state);
            if (found)
                ea::FindClose(session_, Search::Packed, find);
        }
        if (!goingOn)
            stopped_ = true;
    } catch (const AnalysisSystem::Exception& e) {
        notifier_.SendEvent(kErrorEvent, uint32_t(e.code));
    } catch (const MalwareFactories::NotRegistered&) {
        notifier_.SendEvent(kErrorEvent, kMalwareNotRegistered);
    }
    // Outside the try, so the part is also ended after the errors caught above.
    notifier_.ItemEnd(kPartCookies);
}

namespace {

// A text value of at most 260 bytes; empty when it cannot be read.
Text ShellFolder(HKEY key, const char* name) {
    // One byte more than the size offered to the registry, and zeroed, because a stored string
    // need not end in a null. A longer value makes the query fail and gives empty text.
    char value[MAX_PATH + 1] = {};
    DWORD size = MAX_PATH, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return Text();
    // The size may count the terminator: a 4-character path stored with its null has size 5, and
    // strnlen brings it back to 4.
    return Text(value, strnlen(value, size));
}

} // namespace

void CookieFolders(HANDLE token, const Text& userSid, Text& cookies, Text& appData) {
    cookies.clear();
    appData.clear();
    // Lasts to the end of the function, so the registry and folder lookups below, and the early
    // return, are covered.
    Impersonation as(token);
    OSVERSIONINFOA version{};
    // GetVersionExA fails unless the size is filled in first.
    version.dwOSVersionInfoSize = sizeof version;
    if (token && GetVersionExA(&version) && version.dwMajorVersion == 4) {
        // These systems keep the user's folders only in the user's own hive.
        HKEY key;
        Text path =
            userSid + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
        if (RegOpenKeyExA(HKEY_USERS, path.c_str(), 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
            cookies = ShellFolder(key, "Cookies");
            appData = ShellFolder(key, "AppData");
            RegCloseKey(key);
        }
        return;
    }
    char path[MAX_PATH] = {};
    // The two lookups are independent: a failure leaves only its own text empty.
    if (SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_COOKIES, token, 0, path)))
        cookies = path;
    path[0] = 0;
    if (SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_APPDATA, token, 0, path)))
        appData = path;
}

std::vector<Text> ListPattern(const Text& pattern) {
    std::vector<Text> out;
    Text folder = pattern.substr(0, pattern.find_last_of('\\') + 1);
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return out;
    // The first entry came with FindFirstFileA, so it is handled before the next one is asked for.
    do {
        Text name = data.cFileName;
        if (name != "." && name != "..")
            out.push_back(folder + name);
    } while (FindNextFileA(find, &data));
    FindClose(find);
    return out;
}

std::vector<Text> NetscapeCookieFiles(const Text& appData) {
    std::vector<Text> out;
    if (appData.empty())
        return out;
    // This layout has two folder levels below Profiles, the ones in the next loop a single level.
    // The innermost pattern has no wildcard and so serves as a test that the file exists.
    for (const Text& e : ListPattern(appData + "\\Mozilla\\Profiles\\*"))
        for (const Text& f : ListPattern(e + "\\*"))
            for (const Text& c : ListPattern(f + "\\cookies.txt"))
                out.push_back(c);
    for (const char* below : {"\\Netscape\\NSAE\\Profiles\\*", "\\Netscape\\NSB\\Profiles\\*",
                              "\\Mozilla\\Firefox\\Profiles\\*"})
        for (const Text& e : ListPattern(appData + below))
            for (const Text& c : ListPattern(e + "\\cookies.txt"))
                out.push_back(c);
    return out;
}

} // namespace scancore
