// Command line of SetupAid64: action word, target word, up to two values.
#pragma once

#include "helper_log.h"

#include <string>

namespace setupaid {

enum Action {
    kInstall = 1,
    kUninstall = 2,
    kRepair = 3,
    kUpgrade = 4,
    kLaunch = 5,
    kLaunchAll = 6
};
enum Target { kFirewall = 1, kDriver = 2, kExecutable = 3 };

// Longest value a buffer holds (271 characters and the terminator).
constexpr size_t kMaxValue = 271;

// Code of an action or target word (exact, case-sensitive), 0 when unknown.
int ActionCode(const std::string& word);
int TargetCode(const std::string& word);

// One double quote at the start and one at the end dropped, each on its own.
std::string DropEnclosingQuotes(std::string value);

// argc counts the program name; argv[1..argc-1] are the arguments. True when both words are
// known; the values are empty where an argument is missing.
bool ParseCommandLine(setuplog::IQMLog* log, int argc, char** argv, int& action, int& target,
                      std::string& value1, std::string& value2);

} // namespace setupaid
