// Loader of the outside counters library.
#include "common/kltcntrs_mod.h"

#include "common/module_paths.h"
#include "module_loader.h"

#include <cstring>
#include <iterator>

namespace {

// Signatures must match the library's exports exactly, because binding goes by name and cannot
// detect a wrong parameter list. Adding an export takes a slot here, a row in the table and a
// wrapper below.
common::BoundExport<int(uint32_t, uint32_t, uint32_t, uint32_t)> g_IsDLLVersionCompatible;
common::BoundExport<int()> g_Initialize;
common::BoundExport<int()> g_Finalize;
common::BoundExport<int(uint32_t*, uint32_t)> g_GetStatus;
common::BoundExport<int(uint32_t*, uint32_t*, uint32_t*, uint32_t*)> g_GetDLLVersion;
common::BoundExport<int(KltCountHeader*, uint32_t)> g_GetFileHeader;
common::BoundExport<int(uint32_t, uint32_t)> g_IncrCounter;
common::BoundExport<int(uint32_t, uint32_t, uint32_t, uint32_t*)> g_GetDailyCounterValue;
common::BoundExport<int(uint32_t, uint32_t, uint32_t, uint32_t*)> g_GetMonthlyCounterValue;
common::BoundExport<int(uint32_t, uint32_t, uint32_t, uint32_t)> g_SetDailyCounterValue;
common::BoundExport<int(uint32_t, uint32_t, uint32_t, uint32_t)> g_SetMonthlyCounterValue;
common::BoundExport<int(uint32_t, uint32_t, uint32_t*, uint32_t)> g_GetDailyCounterRow;
common::BoundExport<int(uint32_t, uint32_t, uint32_t*, uint32_t)> g_GetMonthlyCounterRow;
common::BoundExport<int(uint32_t, uint32_t, const uint32_t*, uint32_t)> g_SetDailyCounterRow;
common::BoundExport<int(uint32_t, uint32_t, const uint32_t*, uint32_t)> g_SetMonthlyCounterRow;
common::BoundExport<int(uint32_t, uint32_t*, uint32_t)> g_GetDailyCounters;
common::BoundExport<int(uint32_t, uint32_t*, uint32_t)> g_GetMonthlyCounters;
common::BoundExport<int(uint32_t, const uint32_t*, uint32_t)> g_SetDailyCounters;
common::BoundExport<int(uint32_t, const uint32_t*, uint32_t)> g_SetMonthlyCounters;
common::BoundExport<int(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*, uint32_t)>
    g_GetDailyCountersInterval;
common::BoundExport<int(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*, uint32_t)>
    g_GetMonthlyCountersInterval;
common::BoundExport<int(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*)>
    g_GetCounterSumBetweenDays;
common::BoundExport<int()> g_WriteToFileNow;

// Binding order of the library's exports.
const common::ExportEntry kExports[] = {
    {"KLTCOUNT_IsDLLVersionCompatible", &g_IsDLLVersionCompatible.slot, true},
    {"KLTCOUNT_Initialize", &g_Initialize.slot, true},
    {"KLTCOUNT_Finalize", &g_Finalize.slot, true},
    {"KLTCOUNT_GetStatus", &g_GetStatus.slot, true},
    {"KLTCOUNT_GetDLLVersion", &g_GetDLLVersion.slot, true},
    {"KLTCOUNT_GetFileHeader", &g_GetFileHeader.slot, true},
    {"KLTCOUNT_IncrCounter", &g_IncrCounter.slot, true},
    {"KLTCOUNT_GetDailyCounterValue", &g_GetDailyCounterValue.slot, true},
    {"KLTCOUNT_GetMonthlyCounterValue", &g_GetMonthlyCounterValue.slot, true},
    {"KLTCOUNT_SetDailyCounterValue", &g_SetDailyCounterValue.slot, true},
    {"KLTCOUNT_SetMonthlyCounterValue", &g_SetMonthlyCounterValue.slot, true},
    {"KLTCOUNT_GetDailyCounterRow", &g_GetDailyCounterRow.slot, true},
    {"KLTCOUNT_GetMonthlyCounterRow", &g_GetMonthlyCounterRow.slot, true},
    {"KLTCOUNT_SetDailyCounterRow", &g_SetDailyCounterRow.slot, true},
    {"KLTCOUNT_SetMonthlyCounterRow", &g_SetMonthlyCounterRow.slot, true},
    {"KLTCOUNT_GetDailyCounters", &g_GetDailyCounters.slot, true},
    {"KLTCOUNT_GetMonthlyCounters", &g_GetMonthlyCounters.slot, true},
    {"KLTCOUNT_SetDailyCounters", &g_SetDailyCounters.slot, true},
    {"KLTCOUNT_SetMonthlyCounters", &g_SetMonthlyCounters.slot, true},
    {"KLTCOUNT_GetDailyCountersInterval", &g_GetDailyCountersInterval.slot, true},
    {"KLTCOUNT_GetMonthlyCountersInterval", &g_GetMonthlyCountersInterval.slot, true},
    {"KLTCOUNT_GetCounterSumBetweenDays", &g_GetCounterSumBetweenDays.slot, true},
    {"KLTCOUNT_WriteToFileNow", &g_WriteToFileNow.slot, true},
};

// The count and the lock of the shared loader go unused: this loader neither counts nor locks.
common::ModuleLoader g_loader({kExports, std::size(kExports), nullptr, nullptr}, 1);

// The path of the library, or false when it does not fit in MAX_PATH.
bool LibraryPath(HMODULE module, const char* text, const char* moduleName, char* path) {
    // Null and empty text are treated alike and lead to the directory lookup further down. Any
    // other text is a folder if it ends in a backslash, and otherwise the full path of the
    // library.
    size_t length = text ? std::strlen(text) : 0;
    if (length) {
        // CharPrevA finds the start of the last character, so a double-byte character whose second
        // byte equals a backslash is not mistaken for a separator.
        bool folder =
            CharPrevA(text, text + length) == text + length - 1 && text[length - 1] == '\\';
        // The size of the file name already holds the terminator, so a full path adds 1 for its
        // own instead. A full path of 259 characters just fits in the 260 of MAX_PATH, and one of
        // 260 is refused.
        if (length + (folder ? sizeof kKltCntrsFile : 1) > MAX_PATH)
            return false;
        // Copies the terminator too, which completes a full path. For a folder, the file name then
        // overwrites that terminator and brings its own.
        std::memcpy(path, text, length + 1);
        if (folder)
            std::memcpy(path + length, kKltCntrsFile, sizeof kKltCntrsFile);
        return true;
    }
    char dir[MAX_PATH];
    // The module name is passed on only when there is no module handle, so the handle wins if both
    // are given.
    if (!GetModuleDir(module, dir, module ? nullptr : moduleName))
        return false;
    size_t dirLength = std::strlen(dir);
    // Nothing is written to the output before this check, so a directory that is too long leaves
    // the caller's buffer untouched.
    if (dirLength + sizeof kKltCntrsFile > MAX_PATH)
        return false;
    std::memcpy(path, dir, dirLength);
    // The name follows the directory with no separator between them, so the directory has to end
    // with one.
    std::memcpy(path + dirLength, kKltCntrsFile, sizeof kKltCntrsFile);
    return true;
}

} // namespace

// Returns 0 once the library is loaded and 1 on failure. Binding does not start the library: no
// load callback is registered, so the caller must still call KLTCOUNT_MOD_Initialize. The unnamed
// parameter has no effect.
int KLTCOUNT_MOD_Inicializar(HMODULE module, const char* text, DWORD, const char* moduleName) {
    // A repeated call succeeds at once and ignores its arguments, even if they name another path.
    // It adds no use, so a single KLTCOUNT_MOD_Descargar undoes any number of these calls.
    if (g_loader.loaded())
        return 0;
    char path[MAX_PATH];
    // A path that cannot be built becomes a null module, so it ends in the same failure result as
    // a library that does not load.
    auto load = [&]() -> HMODULE {
        return LibraryPath(module, text, moduleName, path) ? g_loader.LoadAndBind(path) : nullptr;
    };
    // The held form leaves locking to the caller. Two threads that may load or unload at the same
    // time must be kept apart outside this code.
    return g_loader.InitializeHeld(load) ? 0 : 1;
}

// Unloads at once, whoever else still uses the library. No release callback is registered, so
// KLTCOUNT_MOD_Finalize has to be called before this if the library was initialised.
void KLTCOUNT_MOD_Descargar() {
    g_loader.Unload();
}

bool KLTCOUNT_MOD_Cargado() {
    return g_loader.loaded();
}

// Every wrapper from here on returns 1 when its export is not bound and otherwise passes the
// library's answer through. Since the library could also answer 1, use KLTCOUNT_MOD_Cargado to
// tell the two apart.
int KLTCOUNT_MOD_IsDLLVersionCompatible(uint32_t major, uint32_t minor, uint32_t build,
                                        uint32_t revision) {
    auto* fn = g_IsDLLVersionCompatible.get();
    return fn ? fn(major, minor, build, revision) : 1;
}

// Calls the library's own start routine. KLTCOUNT_MOD_Inicializar must have succeeded first, or
// this returns 1 without any effect.
int KLTCOUNT_MOD_Initialize() {
    auto* fn = g_Initialize.get();
    return fn ? fn() : 1;
}

// Leaves the library loaded and bound, as unloading is a separate step.
int KLTCOUNT_MOD_Finalize() {
    auto* fn = g_Finalize.get();
    return fn ? fn() : 1;
}

// The size is handed on as given, with no check against the buffer behind the pointer.
int KLTCOUNT_MOD_GetStatus(uint32_t* status, uint32_t size) {
    auto* fn = g_GetStatus.get();
    return fn ? fn(status, size) : 1;
}

// The four outputs stay unwritten when the export is not bound, so they hold version numbers only
// if the library was really called.
int KLTCOUNT_MOD_GetDLLVersion(uint32_t* major, uint32_t* minor, uint32_t* build,
                               uint32_t* revision) {
    auto* fn = g_GetDLLVersion.get();
    return fn ? fn(major, minor, build, revision) : 1;
}

int KLTCOUNT_MOD_GetFileHeader(KltCountHeader* header, uint32_t size) {
    auto* fn = g_GetFileHeader.get();
    return fn ? fn(header, size) : 1;
}

// Takes no day or month, unlike the setters below, so the caller cannot choose the date through
// this call.
int KLTCOUNT_MOD_IncrCounter(uint32_t group, uint32_t item) {
    auto* fn = g_IncrCounter.get();
    return fn ? fn(group, item) : 1;
}

// Group, item and day together select one value. The output is not touched while the export is
// unbound, so set it beforehand or check the result.
int KLTCOUNT_MOD_GetDailyCounterValue(uint32_t group, uint32_t item, uint32_t day,
                                      uint32_t* value) {
    auto* fn = g_GetDailyCounterValue.get();
    return fn ? fn(group, item, day, value) : 1;
}

int KLTCOUNT_MOD_GetMonthlyCounterValue(uint32_t group, uint32_t item, uint32_t month,
                                        uint32_t* value) {
    auto* fn = g_GetMonthlyCounterValue.get();
    return fn ? fn(group, item, month, value) : 1;
}

// Takes the new value itself where the getter takes a pointer, with the other arguments in the
// same order.
int KLTCOUNT_MOD_SetDailyCounterValue(uint32_t group, uint32_t item, uint32_t day, uint32_t value) {
    auto* fn = g_SetDailyCounterValue.get();
    return fn ? fn(group, item, day, value) : 1;
}

int KLTCOUNT_MOD_SetMonthlyCounterValue(uint32_t group, uint32_t item, uint32_t month,
                                        uint32_t value) {
    auto* fn = g_SetMonthlyCounterValue.get();
    return fn ? fn(group, item, month, value) : 1;
}

// Leaves out the item, so the result is an array for one group on one day. The array must have
// room for the count passed with it, because nothing is checked here.
int KLTCOUNT_MOD_GetDailyCounterRow(uint32_t group, uint32_t day, uint32_t* values,
                                    uint32_t count) {
    auto* fn = g_GetDailyCounterRow.get();
    return fn ? fn(group, day, values, count) : 1;
}

int KLTCOUNT_MOD_GetMonthlyCounterRow(uint32_t group, uint32_t month, uint32_t* values,
                                      uint32_t count) {
    auto* fn = g_GetMonthlyCounterRow.get();
    return fn ? fn(group, month, values, count) : 1;
}

// The values are only read, and the array must hold at least as many of them as the count says.
int KLTCOUNT_MOD_SetDailyCounterRow(uint32_t group, uint32_t day, const uint32_t* values,
                                    uint32_t count) {
    auto* fn = g_SetDailyCounterRow.get();
    return fn ? fn(group, day, values, count) : 1;
}

int KLTCOUNT_MOD_SetMonthlyCounterRow(uint32_t group, uint32_t month, const uint32_t* values,
                                      uint32_t count) {
    auto* fn = g_SetMonthlyCounterRow.get();
    return fn ? fn(group, month, values, count) : 1;
}

// Leaves out the group as well, so only the day selects the data. How groups and items are laid
// out in the array is up to the library.
int KLTCOUNT_MOD_GetDailyCounters(uint32_t day, uint32_t* values, uint32_t count) {
    auto* fn = g_GetDailyCounters.get();
    return fn ? fn(day, values, count) : 1;
}

int KLTCOUNT_MOD_GetMonthlyCounters(uint32_t month, uint32_t* values, uint32_t count) {
    auto* fn = g_GetMonthlyCounters.get();
    return fn ? fn(month, values, count) : 1;
}

// Takes the same day and count as the getter, so an array read by KLTCOUNT_MOD_GetDailyCounters
// can be passed back with the same count.
int KLTCOUNT_MOD_SetDailyCounters(uint32_t day, const uint32_t* values, uint32_t count) {
    auto* fn = g_SetDailyCounters.get();
    return fn ? fn(day, values, count) : 1;
}

int KLTCOUNT_MOD_SetMonthlyCounters(uint32_t month, const uint32_t* values, uint32_t count) {
    auto* fn = g_SetMonthlyCounters.get();
    return fn ? fn(month, values, count) : 1;
}

// Follows one item over a range, where the row calls take one group at a single date. The bounds
// are not compared here, so a first above the last reaches the library as it is.
int KLTCOUNT_MOD_GetDailyCountersInterval(uint32_t group, uint32_t item, uint32_t first,
                                          uint32_t last, uint32_t* values, uint32_t count) {
    auto* fn = g_GetDailyCountersInterval.get();
    return fn ? fn(group, item, first, last, values, count) : 1;
}

// Has the same parameter types as the daily form, so the compiler will not notice days passed
// where months are meant.
int KLTCOUNT_MOD_GetMonthlyCountersInterval(uint32_t group, uint32_t item, uint32_t first,
                                            uint32_t last, uint32_t* values, uint32_t count) {
    auto* fn = g_GetMonthlyCountersInterval.get();
    return fn ? fn(group, item, first, last, values, count) : 1;
}

// Gives one total for the range through the pointer, so no array is needed. The total is not
// written when the export is unbound.
int KLTCOUNT_MOD_GetCounterSumBetweenDays(uint32_t group, uint32_t item, uint32_t first,
                                          uint32_t last, uint32_t* sum) {
    auto* fn = g_GetCounterSumBetweenDays.get();
    return fn ? fn(group, item, first, last, sum) : 1;
}

// A result of 1 can mean that no library was there to write anything, so do not take a call as
// proof that data was stored.
int KLTCOUNT_MOD_WriteToFileNow() {
    auto* fn = g_WriteToFileNow.get();
    return fn ? fn() : 1;
}
