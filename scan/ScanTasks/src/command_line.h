// The task program's command line: the 1572-byte record the switches fill and the action they
// select. A switch counts only at the start of the parameters or after a blank outside double
// quotes, so that a path holding "/A:" or "/Reiniciar" stays a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace scantasks {

enum Action : uint32_t {
    kActionNone = 0,
    kActionScanPath = 1,      // "/A:"
    kActionScanItemsFile = 2, // "/F:"
    kActionScanImFile = 3,    // "/IM:"
    kActionRestart = 4,       // "/Reiniciar"
    kActionShowMessage = 5,   // "/ShowMsg"
};

inline constexpr size_t kFieldSize = 520;

struct CommandRecord {
    uint32_t action;
    char itemsFile[kFieldSize]; // "/F:"
    char path[kFieldSize];      // "/A:", else "/IMFile:"
    uint32_t imApp;             // "/IMApp:" 1-9, else 0
    uint32_t imFlags;           // "/IM:" digit
    char scanId[kFieldSize];    // "/IDScan:"
};
static_assert(sizeof(CommandRecord) == 1572);

// Where `key` starts as a switch in `parameters`, or npos.
size_t FindSwitch(const std::string& parameters, const char* key);
// The value after the switch (ObtenerValorParametro): false when the switch is absent. A value
// starting with a blank is empty; one starting with a double quote runs to the next one (or
// the end); otherwise to the next blank. At most size - 1 bytes are kept.
bool SwitchValue(const std::string& parameters, const char* key, char* out, size_t size,
                 bool skipSpaces);
// The parameters of a whole command line: what follows the program's (possibly quoted) path.
std::string ParametersOf(const char* commandLine);
// Fills a zeroed record from the parameters; the action by the first rule that matches.
CommandRecord ParseCommandLine(const std::string& parameters);
// The action's name in traces.
const char* ActionName(uint32_t action);

} // namespace scantasks
