// ScanTasks.exe: one scan task, or one of the small jobs of the task program's command line.
#include "command_line.h"
#include "task.h"

#include "common/self_protection.h"
#include "common/trace.h"

#include "platform/win32.h"

// Runs one command-line action from start to exit code. The raw command line keeps its quotes,
// which the parser relies on; its parameters fill a record, and RunAction turns that record into
// the code. The exemption object lives throughout the try block, critical-error dialogs are
// suppressed only around the action, and an exception gives 2.
int main(int, char**) {
    int code = 0;
    try {
        CSelfProtectionExemption exemption(true, true, "KLTSHLD.dll", false);
        const std::string folder = scantasks::InstallFolder();
        const bool traced =
            QMLOGSYSMOD_Inicializar(folder.empty() ? nullptr : folder.c_str(), "ScanTasks");
        const char* line = GetCommandLineA();
        traza(10, "BEGIN WinMain() cmdline = '%s'", line ? line : "");
        if (line) {
            const std::string parameters = scantasks::ParametersOf(line);
            const scantasks::CommandRecord record = scantasks::ParseCommandLine(parameters);
            const UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS);
            code = scantasks::RunAction(record, parameters);
            SetErrorMode(mode);
        }
        traza(10, "END WinMain()");
        if (traced)
            QMLOGSYSMOD_Finalizar();
    } catch (...) {
        code = 2;
    }
    return code;
}
