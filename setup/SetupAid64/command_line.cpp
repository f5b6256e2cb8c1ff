// Command line of SetupAid64 (see command_line.h).
#include "command_line.h"

#include <map>

namespace setupaid {
namespace {

// Turns argv into an action code, a target code and two string values for the caller. Two
// exact-match tables feed one lookup that gives 0 for a word not listed, which can stand for
// "unknown" because the codes in both tables start at 1. ParseCommandLine settles the action word
// first, then the target word, and fills the values once both are known.
const std::map<std::string, int>& Actions() {
    static const std::map<std::string, int> table = {{"/I:", kInstall}, {"/D:", kUninstall},
                                                     {"/R:", kRepair},  {"/U:", kUpgrade},
                                                     {"/L:", kLaunch},  {"/La:", kLaunchAll}};
    return table;
}

const std::map<std::string, int>& Targets() {
    static const std::map<std::string, int> table = {
        {"FW", kFirewall}, {"DV", kDriver}, {"EX", kExecutable}};
    return table;
}

int Find(const std::map<std::string, int>& table, const std::string& word) {
    auto it = table.find(word);
    return it == table.end() ? 0 : it->second;
}

} // namespace

int ActionCode(const std::string& word) {
    return Find(Actions(), word);
}

int TargetCode(const std::string& word) {
    return Find(Targets(), word);
}

std::string DropEnclosingQuotes(std::string value) {
    // Each end is tested for itself, so an argument with a quote at one end loses just that one. A
    // lone quote is erased here and leaves an empty string, which is why the second test asks for
    // empty again before back().
    if (!value.empty() && value.front() == '"')
        value.erase(0, 1);
    if (!value.empty() && value.back() == '"')
        value.pop_back();
    return value;
}

bool ParseCommandLine(setuplog::IQMLog* log, int argc, char** argv, int& action, int& target,
                      std::string& value1, std::string& value2) {
    using setuplog::LogTrace;
    setuplog::TraceScope scope(log, "ParseCommandLine");
    // After a failed parse both codes are 0, while value1 and value2 keep what the caller had in
    // them.
    action = target = 0;
    const std::string first = argc > 1 ? argv[1] : "";
    const int a = ActionCode(first);
    LogTrace(log, 20, scope.function, "Parameter (%i): %s", 1, first.c_str());
    if (!a) {
        LogTrace(log, 10, scope.function, "Wrong parameter: %i", 1);
        return false;
    }
    const std::string second = argc > 2 ? argv[2] : "";
    const int t = TargetCode(second);
    LogTrace(log, 20, scope.function, "Parameter (%i): %s", 2, second.c_str());
    if (!t) {
        LogTrace(log, 10, scope.function, "Wrong parameter: %i", 2);
        return false;
    }
    action = a;
    target = t;
    value1 = argc > 3 ? argv[3] : "";
    value2 = argc > 4 ? argv[4] : "";
    LogTrace(log, 20, scope.function, "Parameter (%i): %s", 3, value1.c_str());
    LogTrace(log, 20, scope.function, "Parameter (%i): %s", 4, value2.c_str());
    // Done after the trace, so the log shows the arguments as they were received.
    value1 = DropEnclosingQuotes(value1);
    value2 = DropEnclosingQuotes(value2);
    scope.Result(1);
    return true;
}

} // namespace setupaid
