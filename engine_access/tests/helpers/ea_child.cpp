// Child program of the update channel tests, loading EngineAccess.dll from an install folder:
//   ea_child hang <install folder, no last backslash>                 stops inside update channel 1
//   until killed ea_child reader <install folder> <sig folder> <output host path>
//                                                  creates a context (which reads the main
//                                                  signature file inside channel 1) and writes
//                                                  the file's contents as it then reads them
#include "engine_access/engine_access.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

template <class F> F* Bind(HMODULE m, const char* name) {
    return reinterpret_cast<F*>(GetProcAddress(m, name));
}
#define EA_BIND(m, name) Bind<decltype(name)>(m, #name)

int main(int argc, char** argv) {
    if (argc < 3)
        return 90;
    std::string mode = argv[1];
    HMODULE m = LoadLibraryExA((std::string(argv[2]) + "\\EngineAccess.dll").c_str(), nullptr,
                               LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m)
        return 91;
    auto init = EA_BIND(m, AS_InitializeAnalysisSystem);
    if (mode == "hang") {
        void* c = init(nullptr, nullptr, 1);
        if (!c || EA_BIND(m, MDFS_InitializeMalwareDefinitionFileSubsystem)(c, 0, 5) != 0)
            return 92;
        setenv("EA_REC_HANG", "MDFSGetInfoInt", 1);
        int value = 0;
        EA_BIND(m, MDFS_GetInfoInt)(c, 3, reinterpret_cast<intptr_t>(&value));
        return 93; // not reached
    }
    if (mode == "reader" && argc >= 5) {
        void* c = init(nullptr, argv[3], 0);
        if (!c)
            return 94;
        std::string path = std::string(argv[3]) + "\\klt.sig";
        void* f = EA_BIND(m, AS_VFOpen)(c, reinterpret_cast<intptr_t>("DIS"),
                                        reinterpret_cast<intptr_t>(path.c_str()),
                                        reinterpret_cast<intptr_t>("rb"));
        if (!f)
            return 95;
        char buffer[4096];
        int got = 0;
        EA_BIND(m, AS_VFRead)
        (c, reinterpret_cast<intptr_t>(f), reinterpret_cast<intptr_t>(buffer), sizeof(buffer),
         reinterpret_cast<intptr_t>(&got));
        EA_BIND(m, AS_VFClose)(c, reinterpret_cast<intptr_t>(f));
        FILE* out = fopen(argv[4], "wb");
        if (!out)
            return 96;
        fwrite(buffer, 1, static_cast<size_t>(got), out);
        fclose(out);
        EA_BIND(m, AS_FreeAnalysisSystem)(c);
        return 0;
    }
    return 90;
}
