// Child program of the update channel tests, loading EngineAccess.dll from an install folder
// (given without its last backslash):
//
//   ea_child hang <install> [2 <sig folder>]
//       stops inside update channel 1 (or 2) until killed; recording libraries only
//   ea_child reader <install> <sig folder> <output>
//       creates a context (which reads the main signature file inside channel 1) and writes
//       the file's contents as it then reads them; recording libraries only
//   ea_child update <install> <sig folder> <new file> <channel> <kinds> <output> [copy delay]
//       runs AS_UpdateSystem with the entries of <kinds> ("1,2,4,5,3") and writes
//       "<result> <status> ..."; a copy delay (ms) slows each copy of the real file library
//   ea_child scan <install> <sig folder> <file> <output>
//       loads the antiviral family over the real libraries and writes one detection name a
//       line for <file>
#include "engine_access/engine_access.h"
#include "standin_control.h"
#include "vrxavs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

template <class F> F* Bind(HMODULE m, const char* name) {
    return reinterpret_cast<F*>(GetProcAddress(m, name));
}
#define EA_BIND(m, name) Bind<decltype(name)>(m, #name)

intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

bool WriteText(const char* host, const std::string& text) {
    FILE* out = fopen(host, "wb");
    if (!out)
        return false;
    fwrite(text.data(), 1, text.size(), out);
    return fclose(out) == 0;
}

int Hang(HMODULE m, int argc, char** argv) {
    auto init = EA_BIND(m, AS_InitializeAnalysisSystem);
    if (argc >= 5 && std::string(argv[3]) == "2") {
        void* c = init(nullptr, argv[4], 1);
        if (!c || EA_BIND(m, AVS_InitializeAntiviralSubsystem)(c, 0, 1) != 0)
            return 92;
        setenv("EA_REC_HANG", "AVSUpdateSystem", 1);
        std::string path = std::string(argv[4]) + "\\kltexp.sig";
        EA_BIND(m, AVS_UpdateSubsystem)(c, path.c_str(), 2);
        return 93; // not reached
    }
    void* c = init(nullptr, nullptr, 1);
    if (!c || EA_BIND(m, MDFS_InitializeMalwareDefinitionFileSubsystem)(c, 0, 5) != 0)
        return 92;
    setenv("EA_REC_HANG", "MDFSGetInfoInt", 1);
    int value = 0;
    EA_BIND(m, MDFS_GetInfoInt)(c, 3, W(&value));
    return 93; // not reached
}

int Reader(HMODULE m, char** argv) {
    void* c = EA_BIND(m, AS_InitializeAnalysisSystem)(nullptr, argv[3], 0);
    if (!c)
        return 94;
    std::string path = std::string(argv[3]) + "\\klt.sig";
    void* f = EA_BIND(m, AS_VFOpen)(c, W("DIS"), W(path.c_str()), W("rb"));
    if (!f)
        return 95;
    char buffer[4096];
    int got = 0;
    EA_BIND(m, AS_VFRead)(c, W(f), W(buffer), sizeof(buffer), W(&got));
    EA_BIND(m, AS_VFClose)(c, W(f));
    if (!WriteText(argv[4], std::string(buffer, static_cast<size_t>(got))))
        return 96;
    EA_BIND(m, AS_FreeAnalysisSystem)(c);
    return 0;
}

int Update(HMODULE m, int argc, char** argv) {
    void* c = EA_BIND(m, AS_InitializeAnalysisSystem)(nullptr, argv[3], 0);
    if (!c)
        return 94;
    if (argc >= 9) {
        HMODULE files = GetModuleHandleA("vrxvfs.dll");
        using Control = int (*)(int, const char*, long long, char*, unsigned);
        auto control = files
                           ? reinterpret_cast<Control>(GetProcAddress(files, "vrxvfs_TestControl"))
                           : nullptr;
        if (control)
            control(STANDIN_DELAY_MS, "VFSCopy", atoll(argv[8]), nullptr, 0);
    }
    std::vector<AnalysisUpdateEntry> entries;
    for (char* p = argv[6]; *p;) {
        char* end = nullptr;
        unsigned long kind = strtoul(p, &end, 10);
        if (end == p)
            return 90;
        entries.push_back({static_cast<uint32_t>(kind), 0});
        p = *end == ',' ? end + 1 : end;
    }
    AnalysisUpdateRequest request{1, static_cast<uint32_t>(entries.size()), entries.data()};
    int result = EA_BIND(m, AS_UpdateSystem)(c, argv[4], &request, atoi(argv[5]));
    std::string text = std::to_string(result);
    for (auto& e : entries)
        text += " " + std::to_string(e.status);
    EA_BIND(m, AS_FreeAnalysisSystem)(c);
    return WriteText(argv[7], text) ? 0 : 96;
}

int Scan(HMODULE m, char** argv) {
    void* c = EA_BIND(m, AS_InitializeAnalysisSystem)(nullptr, argv[3], 0);
    if (!c)
        return 94;
    if (EA_BIND(m, AVS_InitializeAntiviralSubsystem)(c, 0, 0) != 0)
        return 97;
    void* f = EA_BIND(m, AS_VFOpen)(c, W("DIS"), W(argv[4]), W("rb"));
    if (!f)
        return 95;
    AvsDetectionEntry found[8] = {};
    AvsDetectionRecord record{1, 0, 8, 0, found};
    int r = EA_BIND(m, AVS_DetectVirus)(c, W(f), W(&record), 0);
    EA_BIND(m, AS_VFClose)(c, W(f));
    std::string text;
    for (uint32_t i = 0; r == 0 && i < record.found && i < 8; ++i)
        text += std::string(found[i].name) + "\n";
    EA_BIND(m, AS_FreeAnalysisSystem)(c);
    if (r != 0)
        return 98;
    return WriteText(argv[5], text) ? 0 : 96;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 90;
    std::string mode = argv[1];
    HMODULE m = LoadLibraryExA((std::string(argv[2]) + "\\EngineAccess.dll").c_str(), nullptr,
                               LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m)
        return 91;
    if (mode == "hang")
        return Hang(m, argc, argv);
    if (mode == "reader" && argc >= 5)
        return Reader(m, argv);
    if (mode == "update" && argc >= 8)
        return Update(m, argc, argv);
    if (mode == "scan" && argc >= 6)
        return Scan(m, argv);
    return 90;
}
