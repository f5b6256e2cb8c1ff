// scanrequest: asks DemandScan.dll of the installed product for a hidden scan of the folders
// given, shows its progress, prints one line per detection and the summary.
//   scanrequest [--action=report|rename|delete|quarantine] [--timeout=<s>] <path>...
// Exit codes: 0 nothing found, 1 detections, 2 no task started, scan cancelled or library
// missing.
#include "journal.h"

#include "common/cfgstore_mod.h"
#include "common/demandscan_api.h"
#include "common/registry_helpers.h"

#include "platform/win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Usage() {
    std::fprintf(stderr, "usage: scanrequest [--action=report|rename|delete|quarantine] "
                         "[--timeout=<seconds>] <path>...\n");
    // Returning the exit code lets main end with the usage text in one statement; --help drops it
    // and exits 0.
    return 2;
}

// The settings value of the on-demand scan's action (section 0x1001, item 3).
bool ActionSetting(const std::string& name, DWORD* value) {
    const struct {
        const char* name;
        DWORD value;
    } table[] = {{"report", 0}, {"rename", 3}, {"delete", 4}, {"quarantine", 5}};
    // Names match exactly, case included. An unknown one leaves *value alone, and main answers
    // with the usage text before touching any settings.
    for (auto& e : table)
        if (name == e.name) {
            *value = e.value;
            return true;
        }
    return false;
}

bool WriteAction(const std::string& folder, DWORD action) {
    if (CFGSTORE_MOD_Inicializar(nullptr, folder.c_str(), 0, "scanrequest") != 0)
        return false;
    CFGSTORE_HANDLE store = CFGSTORE_MOD_DefaultHandle();
    // Read results 0 and 8 both let the change go on; any other skips the set and the save. The
    // store is finalized either way.
    int read = CFGSTORE_MOD_ReadConfigFile(store, "", nullptr);
    bool ok = (read == 0 || read == 8) && CFGSTORE_MOD_SetDWORD(store, 0x1001, 3, action) == 0 &&
              CFGSTORE_MOD_SaveConfigFile(store, "") == 0;
    CFGSTORE_MOD_Finalizar();
    return ok;
}

// Whether a path holds a file: the path itself, or a file somewhere below a folder.
bool HoldsFile(const std::string& path, int depth = 0) {
    // A path that cannot be queried counts as holding nothing, so the search goes on to the next
    // entry.
    DWORD a = GetFileAttributesA(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES)
        return false;
    if (!(a & FILE_ATTRIBUTE_DIRECTORY))
        return true;
    // Bounds the recursion: a folder at depth 32 is still listed, one at 33 is taken as empty. A
    // file at 33 still counts, because the file test comes first.
    if (depth > 32)
        return false;
    std::string folder = path;
    if (folder.back() != '\\')
        folder += '\\';
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((folder + "*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    bool found = false;
    do {
        // Without this test the folder would recurse into itself through "." and climb to its
        // parent through "..".
        if (std::strcmp(data.cFileName, ".") && std::strcmp(data.cFileName, ".."))
            found = HoldsFile(folder + data.cFileName, depth + 1);
    } while (!found && FindNextFileA(find, &data));
    FindClose(find);
    return found;
}

// The cast checks nothing, so F must match the export's real signature, and the result is null
// when the export is absent.
template <class F> F Bound(HMODULE m, const char* name) {
    return reinterpret_cast<F>(GetProcAddress(m, name));
}

} // namespace

int main(int argc, char** argv) {
    // Line buffering lets detections and progress show as they happen even when the output goes to
    // a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string actionName = "report";
    DWORD timeoutSeconds = 3600;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; 9 and 10 below are the prefix lengths.
        if (a.rfind("--action=", 0) == 0)
            actionName = a.substr(9);
        else if (a.rfind("--timeout=", 0) == 0)
            timeoutSeconds = DWORD(std::strtoul(a.c_str() + 10, nullptr, 10));
        else if (a == "--help" || a == "-h")
            return Usage(), 0;
        else if (!a.empty() && a[0] == '-')
            return Usage();
        else
            paths.push_back(a);
    }
    DWORD action = 0;
    if (paths.empty() || !ActionSetting(actionName, &action))
        return Usage();

    char dir[MAX_PATH + 1] = "";
    if (!GetProductDir(dir, MAX_PATH) || !dir[0]) {
        std::fprintf(stderr, "scanrequest: the product is not installed in this machine root\n");
        return 2;
    }
    std::string folder = dir;
    if (folder.back() != '\\')
        folder += '\\';
    // Nothing set in the request below names the action; it goes through the saved settings, so
    // they must be written before the scan starts. The new value is not put back afterwards.
    if (!WriteAction(folder, action)) {
        std::fprintf(stderr, "scanrequest: the settings could not be written\n");
        return 2;
    }
    // The altered search path makes Windows look for the library's own dependencies in the product
    // folder instead of this program's folder.
    HMODULE library =
        LoadLibraryExA((folder + "DemandScan.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library) {
        std::fprintf(stderr, "scanrequest: DemandScan.dll not found in %s\n", folder.c_str());
        return 2;
    }
    auto initialize = Bound<DemandScan_Initialize_t*>(library, "DemandScan_Initialize");
    auto addRequest = Bound<DemandScan_AnadirConfiguracionProceso_t*>(
        library, "DemandScan_AnadirConfiguracionProceso");
    auto addItem = Bound<DemandScan_AnadirItem_t*>(library, "DemandScan_AnadirItem");
    auto process = Bound<DemandScan_ProcesarAnalisis_t*>(library, "DemandScan_ProcesarAnalisis");
    auto finalize = Bound<DemandScan_Finalize_t*>(library, "DemandScan_Finalize");
    auto monitor = Bound<DemandScan_GetMonitorInfo_t*>(library, "DemandScan_GetMonitorInfo");
    if (!initialize || !addRequest || !addItem || !process || !finalize || !monitor) {
        std::fprintf(stderr, "scanrequest: DemandScan.dll lacks an export\n");
        return 2;
    }

    DEMANDSCAN_DATOS_ANALISIS request{};
    request.hidden = 1;
    // The process id keeps requesters running at the same time apart: process 1234 asks for
    // RunScan_1234. The polling below finds the scan by this same id.
    std::snprintf(request.scanId, sizeof request.scanId, "RunScan_%u",
                  unsigned(GetCurrentProcessId()));
    request.origin = 0;
    request.windowOption = 2;
    request.scanType = 10;
    const std::string journal = folder + "IMBRIDGE.journal";
    // Taken before the scan is requested, so packets of earlier scans are skipped and none of this
    // one's are missed.
    uint64_t offset = scanjournal::JournalSize(journal);
    const DWORD started = GetTickCount();

    initialize();
    bool ok = addRequest(&request);
    for (auto& p : paths) {
        DEMANDSCAN_ITEM item{kItemPath, p.data(), 0xFFFFFFFFu, 0};
        // With addItem on the left of &&, each path is handed over even after one has failed;
        // process() below is on the right and runs only if all succeeded.
        ok = addItem(&item) && ok;
    }
    ok = ok && process();
    // Called on failure as well, so each initialize has its finalize before the early return.
    finalize();
    if (!ok) {
        std::fprintf(stderr, "scanrequest: no scan task started\n");
        FreeLibrary(library);
        return 2;
    }
    std::printf("scan %s started: %zu item(s), action %s\n", request.scanId, paths.size(),
                actionName.c_str());

    // Progress from the scan map until the summary packet arrives.
    bool ended = false, seenMap = false;
    // 101 matches no percentage, so progress 0 is printed too.
    uint32_t detections = 0, lastShown = 101;
    scanjournal::Summary summary;
    // Tick count when the scan map was first found missing; 0 while it is present.
    DWORD goneSince = 0;
    while (!ended) {
        // The whole batch is handled before ended is tested, so detections that share a batch with
        // the summary are still printed.
        for (auto& packet : scanjournal::ReadJournal(journal, offset, &offset)) {
            if (scanjournal::IsDetection(packet)) {
                auto d = scanjournal::DetectionOf(packet);
                std::printf("%s: %s FOUND (%s)\n", d.location.c_str(), d.name.c_str(),
                            scanjournal::ActionText(d.result));
                ++detections;
            } else if (scanjournal::IsSummary(packet)) {
                summary = scanjournal::SummaryOf(packet);
                ended = true;
            }
        }
        if (ended)
            break;
        uint32_t progress = 0;
        DEMANDSCAN_CONTADORES counters{};
        if (monitor(request.scanId, &progress, &counters)) {
            seenMap = true;
            goneSince = 0;
            // Only multiples of ten are shown, once per change. A step that falls between two
            // polls, such as 39 to 41, prints nothing.
            if (progress != lastShown && progress % 10 == 0) {
                std::printf("progress %u%%, %u file(s) scanned\n", progress,
                            counters.value[1] + counters.value[7] + counters.value[13] +
                                counters.value[19]);
                lastShown = progress;
            }
        } else if (!goneSince) {
            // The map may not exist yet or may have just gone, so a clock starts instead of giving
            // up: 60 seconds for it to appear, 5 once it has been seen. The journal is still read
            // meanwhile, so a late summary counts.
            goneSince = GetTickCount();
        } else if (GetTickCount() - goneSince > (seenMap ? 5000u : 60000u)) {
            break; // the task never came or ended without a summary
        }
        if (GetTickCount() - started > timeoutSeconds * 1000u)
            break;
        Sleep(100);
    }
    // The monitor pointer leads into this library, so it is unloaded only after the last poll.
    FreeLibrary(library);
    // Unsigned subtraction stays right across one wrap of the tick counter.
    const double seconds = (GetTickCount() - started) / 1000.0;
    if (!ended) {
        std::fprintf(stderr, "scanrequest: the scan ended without its summary (cancelled?)\n");
        return 2;
    }
    std::printf("files scanned %u, infected %u, quarantined %u, renamed %u, deleted %u, "
                "time %.1f s\n",
                summary.scanned, summary.infected, summary.quarantined, summary.renamed,
                summary.deleted, seconds);
    // Tells a scan that could not read its items from one given only empty folders: the first
    // exits with 2, the second goes on to 0.
    if (summary.scanned == 0 && !detections) {
        // Files to scan and none scanned: the task could not scan (see its log).
        for (auto& p : paths)
            if (HoldsFile(p)) {
                std::fprintf(stderr,
                             "scanrequest: nothing was scanned although %s holds files; see "
                             "C:\\Windows\\Temp\\QmLogSys\\DemandScan.log\n",
                             p.c_str());
                return 2;
            }
    }
    // Either source is enough: an infected count in the summary gives 1 even if no detection
    // packet was read.
    return detections || summary.infected ? 1 : 0;
}
