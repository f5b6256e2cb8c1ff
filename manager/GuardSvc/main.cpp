// GuardSvc.exe: the protection manager service and local COM server.
#include "module.h"

#include <string>

int main(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i)
        line += std::string(i > 1 ? " " : "") + argv[i];
    guardsvc::CGuardSvcModule module;
    return module.WinMain(line.c_str());
}
