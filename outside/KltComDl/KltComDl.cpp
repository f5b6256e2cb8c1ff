// Stand-in for the resident product's communication library: connections and the processes
// registered on them, kept in memory for as long as the library is loaded.
#include "KltComDl.h"

#include "standin_control.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace {

// Hands out numbered connections and keeps, for each, the set of process ids registered on it. A
// caller opens a connection, which writes its number into the caller's block, and the later calls
// find the set again by that number until the connection is ended. Each KLTCOM call passes gate
// first, where a test can force its result, then checks its pointers and takes g_mu for the shared
// map. Results are Windows error codes, with 0 for success.
standin::Controls g_controls;

// Guards g_nextConnection and g_connections.
std::mutex g_mu;
// Numbering starts at 1 because 0 marks a block whose connection has been ended.
uint32_t g_nextConnection = 1;
std::map<uint32_t, std::set<DWORD>> g_connections;

// An empty result means that the call should do its own work. Callers test whether there is a
// value, not what it is, so a forced answer of 0 also ends the call.
std::optional<int> gate(const char* name) {
    standin::Decision d = g_controls.enter(name);
    if (d.fail)
        return ERROR_GEN_FAILURE;
    if (d.answer)
        return static_cast<int>(*d.answer);
    return std::nullopt;
}

bool readable(const KLTCOM_CONNECTION* block) {
    return block && !IsBadReadPtr(block, sizeof(*block));
}

// The array may be filled to its last byte without a zero, so the length is limited to 128.
std::string field(const char (&text)[128]) {
    return std::string(text, strnlen(text, 128));
}

// A failed open counts as not running, whatever the reason, including a process the caller may not
// open.
bool process_running(DWORD processId) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
    if (!process)
        return false;
    CloseHandle(process);
    return true;
}

// The processes of the block's open connection, under g_mu; null when it has none.
std::set<DWORD>* connection_of(const KLTCOM_CONNECTION* block) {
    // The pointer is good until the connection is erased, so callers must keep the lock while they
    // use the set.
    auto it = g_connections.find(block->connection);
    return it == g_connections.end() ? nullptr : &it->second;
}

// Takes g_mu itself, so it must not be called with the lock held. A process registered on two
// connections counts twice.
size_t registered_count() {
    std::lock_guard<std::mutex> hold(g_mu);
    size_t n = 0;
    for (const auto& [id, processes] : g_connections)
        n += processes.size();
    return n;
}

} // namespace

extern "C" {

int KLTCOM_IniciarConexion(KLTCOM_CONNECTION* block, const char* computerName, int timeout) {
    // Recorded before the gate, so calls that are forced to fail can be seen too. Computer PC1,
    // timeout 5, process 1234 and user name "user" give "PC1 5 1234 user".
    if (readable(block))
        g_controls.record(
            "KLTCOM_IniciarConexion",
            std::string(computerName && !IsBadStringPtrA(computerName, 128) ? computerName : "") +
                " " + std::to_string(timeout) + " " + std::to_string(block->processId) + " " +
                field(block->userName));
    if (auto r = gate("KLTCOM_IniciarConexion"))
        return *r;
    // The block must also be writable, since the new number is stored in it.
    if (!readable(block) || IsBadWritePtr(block, sizeof(*block)) || !computerName ||
        IsBadStringPtrA(computerName, 128))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(g_mu);
    block->connection = g_nextConnection++;
    // Indexing creates an empty set, and its presence in the map is what makes the connection
    // open.
    g_connections[block->connection];
    return 0;
}

int KLTCOM_TerminarConexion(KLTCOM_CONNECTION* block) {
    if (readable(block))
        g_controls.record("KLTCOM_TerminarConexion", std::to_string(block->connection));
    if (auto r = gate("KLTCOM_TerminarConexion"))
        return *r;
    if (!readable(block) || IsBadWritePtr(block, sizeof(*block)))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(g_mu);
    // Erasing the entry drops its registered processes with it, so they need not be unregistered
    // first.
    if (!g_connections.erase(block->connection))
        return ERROR_INVALID_HANDLE;
    // With the number cleared, ending the same block again finds no connection and gives
    // ERROR_INVALID_HANDLE.
    block->connection = 0;
    return 0;
}

int KLTCOM_RegisterProcess(KLTCOM_CONNECTION* block, DWORD processId) {
    if (readable(block))
        g_controls.record("KLTCOM_RegisterProcess",
                          std::to_string(block->connection) + " " + std::to_string(processId));
    if (auto r = gate("KLTCOM_RegisterProcess"))
        return *r;
    if (!readable(block) || !process_running(processId))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(g_mu);
    std::set<DWORD>* processes = connection_of(block);
    if (!processes)
        return ERROR_INVALID_HANDLE;
    // Each process is held once per connection; the insert reports a duplicate without changing
    // the set.
    return processes->insert(processId).second ? 0 : ERROR_ALREADY_EXISTS;
}

// Unlike registration, this does not ask whether the process is running, so one that has already
// ended can still be removed.
int KLTCOM_UnRegisterProcess(KLTCOM_CONNECTION* block, DWORD processId) {
    if (readable(block))
        g_controls.record("KLTCOM_UnRegisterProcess",
                          std::to_string(block->connection) + " " + std::to_string(processId));
    if (auto r = gate("KLTCOM_UnRegisterProcess"))
        return *r;
    if (!readable(block))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(g_mu);
    std::set<DWORD>* processes = connection_of(block);
    if (!processes)
        return ERROR_INVALID_HANDLE;
    return processes->erase(processId) ? 0 : ERROR_FILE_NOT_FOUND;
}

int KLTCOM_GetHealthStatus(KLTCOM_CONNECTION* block, uint32_t* reserved, uint32_t* state) {
    if (auto r = gate("KLTCOM_GetHealthStatus"))
        return *r;
    if (!readable(block) || !reserved || !state)
        return ERROR_INVALID_PARAMETER;
    {
        // The lock covers just the lookup and is released before the setting is read.
        std::lock_guard<std::mutex> hold(g_mu);
        if (!connection_of(block))
            return ERROR_INVALID_HANDLE;
    }
    *state = static_cast<uint32_t>(g_controls.setting("health").value_or(0));
    return 0;
}

// The request is five 32-bit numbers, 20 bytes in all, and is recorded when it can be read, even
// if it is refused below.
int KLTCOM_ReadStandardConfig(KLTCOM_CONNECTION* block, const uint32_t* request, uint32_t* reply) {
    if (request && !IsBadReadPtr(request, 20))
        g_controls.record("KLTCOM_ReadStandardConfig",
                          std::to_string(request[0]) + " " + std::to_string(request[1]) + " " +
                              std::to_string(request[2]) + " " + std::to_string(request[3]) + " " +
                              std::to_string(request[4]));
    if (auto r = gate("KLTCOM_ReadStandardConfig"))
        return *r;
    if (!readable(block) || !request || IsBadReadPtr(request, 20) || !reply ||
        IsBadWritePtr(reply, kStandardConfigReplySize))
        return ERROR_INVALID_PARAMETER;
    // The reply is input as well: the caller must fill in its size and tag before the call, or it
    // is refused.
    if (request[0] != 20 || request[1] != kStandardConfigRequest ||
        reply[0] != kStandardConfigReplySize || reply[1] != kStandardConfigReplyTag)
        return ERROR_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> hold(g_mu);
        if (!connection_of(block))
            return ERROR_INVALID_HANDLE;
    }
    // Just these two fields are written; the rest of the reply keeps what the caller put there.
    // Without settings they become 1 and 0.
    reply[2] = static_cast<uint32_t>(g_controls.setting("config.active").value_or(1));
    reply[8] = static_cast<uint32_t>(g_controls.setting("config.error").value_or(0));
    return 0;
}

// The goodware store was replaced: the resident part would reload it. Recorded; answers the
// test setting "gws.result" (0 by default).
int KLTGWS_UpdateGoodwareStore(int first, int second) {
    // Here the gate comes before the record, so a forced result leaves no recorded arguments.
    if (auto r = gate("KLTGWS_UpdateGoodwareStore"))
        return *r;
    g_controls.record("KLTGWS_UpdateGoodwareStore",
                      std::to_string(first) + " " + std::to_string(second));
    return static_cast<int>(g_controls.setting("gws.result").value_or(0));
}

int KltComDl_TestControl(int command, const char* name, long long value, char* buffer,
                         unsigned size) {
    // The count of registered processes comes from the live map, so this one name is answered
    // before the general controls see it.
    if (command == STANDIN_CALL_COUNT && name && std::strcmp(name, "registered") == 0)
        return static_cast<int>(registered_count());
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
