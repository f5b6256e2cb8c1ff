// SetupAid64.exe: one installer action per run, its outcome in the exit code (0 done, 1 failed,
// 2 wrong command line), every step in the helper's log, under the self-protection exemption.
#include "actions.h"
#include "command_line.h"
#include "exemption.h"
#include "helper_log.h"

#include <cstring>
#include <memory>

// Carries out the one action the command line names and turns its outcome into the process exit
// code. WinMain is an ordinary function called by main: it creates the log, holds the exemption
// for one block, checks the number and length of the arguments and lets ParseCommandLine decode
// them. DoAction then routes by target. The exemption ends with its block, before the return code
// is logged and the log released.
extern const char kSelfProtectionLibrary[] = "KLTSHLD64.DLL";

namespace setupaid {

bool DoAction(setuplog::IQMLog* log, int action, int target, const std::string& value1,
              const std::string& value2) {
    setuplog::TraceScope scope(log, "DoAction");
    bool ok = false;
    switch (target) {
    case kFirewall:
        ok = DoActionFirewall(log, action, value1, value2);
        break;
    case kDriver:
        ok = DoActionDriver(log, action, value1, value2);
        break;
    case kExecutable:
        ok = DoActionExecute(log, action, value1);
        break;
    }
    scope.Result(ok ? 1 : 0);
    return ok;
}

int WinMain(int argc, char** argv) {
    using setuplog::LogTrace;
    setuplog::IQMLog* log = setuplog::CreateLog();
    const char* function = "WinMain";
    LogTrace(log, 50, function, "Function start");
    // Stands unless an action runs, so a refused argument or an unknown word ends with 2.
    int result = 2;
    {
        CSelfProtectionExemption exemption;
        // argc counts the program name: 3 is an action and a target, 5 adds both values. The loop
        // then refuses values above 271 characters.
        bool fits = argc >= 3 && argc <= 5;
        for (int i = 3; fits && i < argc; ++i)
            fits = std::strlen(argv[i]) <= kMaxValue;
        if (!fits) {
            LogTrace(log, 10, function, "Wrong parameter: %s", GetCommandLineA());
        } else {
            int action = 0, target = 0;
            std::string value1, value2;
            if (ParseCommandLine(log, argc, argv, action, target, value1, value2))
                result = DoAction(log, action, target, value1, value2) ? 0 : 1;
        }
    }
    LogTrace(log, 20, function, "Return code (%i)", result);
    LogTrace(log, 50, function, "Function end");
    if (log)
        log->Release();
    return result;
}

} // namespace setupaid

int main(int argc, char** argv) {
    try {
        return setupaid::WinMain(argc, argv);
    } catch (...) {
        // An exception gives the same exit code as a failed action.
        return 1;
    }
}
