// A quarantine manager for the quarantine-job tests, installed as QuarManager.dll: every MGC_
// export the scanning library binds, each recorded in the shared recorder (recorder.h) under
// library "QuarManager", with the behaviour of a manager that keeps what it is given. Elements
// and components are live handles; the element information and each component record are
// copied when they arrive (with the texts they point at), so that a test reads them after the
// job is gone (saved and committed updates alike); the summary answered is the one a test set. A
// test makes a call fail with QuarManagerJob_Fail (int exports answer the code, handle exports
// answer null with the code as last error).
#include "objects/quarantine_records.h"
#include "recorder.h"

#include "platform/win32.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

// Acts as a small in-memory manager: exports record each call through Enter, then either return a
// failure chosen by the test or carry out simple behaviour on one shared State. Creating an
// element and adding components yields handles, and saves or committed updates append copies of
// the element information to one list. The QuarManagerJob_ functions are the test's side, setting
// failures and the summary and reading back what was kept. Lookups and enumerations find nothing,
// since saved elements cannot be opened again. One mutex guards the state, and Enter releases it
// before an export takes it again.
#define MGC_EXPORT extern "C" __attribute__((visibility("default")))

typedef void(WINAPI* MgcNotificationCallback)(const void* record, const void* same, void* context);

namespace {

// A kept component. The path has its own string because the record holds only a pointer into the
// caller's memory, which may be gone when the test looks.
struct Component {
    QELEMENT_COMPONENT_INFO record;
    std::string path;
    bool committed = false;
    bool closed = false;
};

// All fields after the mutex are read and changed with it held. Failures are keyed by the exact
// export name, and the summary is kept as raw bytes whose size is checked only when it is asked
// for.
struct State {
    std::mutex mu;
    std::map<std::string, int> failures;
    std::vector<QELEMENT_INFO> saved;
    std::vector<Component> components;
    std::vector<char> summary;
    int elements = 0;
    int open = 0;
    char handles[64] = {}; // element handles point into this block
};

// Lives as long as the library: every test loads its own copy from its own machine root.
State& S() {
    // A function-local static is built on the first call, and C++ makes that first construction
    // thread-safe.
    static State s;
    return s;
}

template <class T> intptr_t Word(T value) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<intptr_t>(value);
    else
        return static_cast<intptr_t>(value);
}

// Records the call; answers the failure a test set for it (0 when none).
template <class... A> int Enter(const char* name, A... a) {
    const intptr_t args[9] = {Word(a)...};
    // The recorder's answer is dropped: results here come from the failures map, so answers set in
    // the recorder have no effect. The call is recorded even when it is about to fail.
    ea_rec_call("QuarManager", name, args);
    // Taken after the recorder returns and released when Enter does. The mutex is not recursive,
    // so an export has to call Enter before taking its own lock.
    std::lock_guard<std::mutex> lock(S().mu);
    auto it = S().failures.find(name);
    return it == S().failures.end() ? 0 : it->second;
}

// Handle exports have no room for a code in their result, so the code travels as the thread's last
// error beside a null handle.
void* FailHandle(int code) {
    SetLastError(static_cast<DWORD>(code));
    return nullptr;
}

// Component handles are 1-based indexes into the component list.
Component* ComponentOf(void* handle) {
    // Handle 1 gives components[0] and, with three components, handle 3 gives components[2]; 0 and
    // 4 give null. The caller must hold the mutex, and the pointer is good only until the list
    // grows or is cleared.
    size_t i = reinterpret_cast<uintptr_t>(handle);
    if (i == 0 || i > S().components.size())
        return nullptr;
    return &S().components[i - 1];
}

} // namespace

// Test control.
MGC_EXPORT void QuarManagerJob_Reset() {
    std::lock_guard<std::mutex> lock(S().mu);
    S().failures.clear();
    S().saved.clear();
    S().components.clear();
    S().summary.clear();
    S().elements = 0;
    S().open = 0;
}
// A failure stays in force for each later call of that export until it is replaced, cleared with
// code 0, or dropped by a reset.
MGC_EXPORT void QuarManagerJob_Fail(const char* name, int code) {
    std::lock_guard<std::mutex> lock(S().mu);
    if (code)
        S().failures[name] = code;
    else
        S().failures.erase(name);
}
// Takes a copy, so the caller's buffer may go afterwards. Any size is accepted here, but one other
// than sizeof(QELEMENT_SUMMARY_INFO) makes MGC_QE_GetSummaryInfo answer 2.
MGC_EXPORT void QuarManagerJob_SetSummary(const void* summary, unsigned size) {
    std::lock_guard<std::mutex> lock(S().mu);
    const char* p = static_cast<const char*>(summary);
    S().summary.assign(p, p + size);
}
MGC_EXPORT int QuarManagerJob_SavedCount() {
    std::lock_guard<std::mutex> lock(S().mu);
    return static_cast<int>(S().saved.size());
}
// Indexes start at 0 in order of arrival. An index out of range answers false and leaves out
// unwritten.
MGC_EXPORT bool QuarManagerJob_Saved(int i, QELEMENT_INFO* out) {
    std::lock_guard<std::mutex> lock(S().mu);
    if (i < 0 || size_t(i) >= S().saved.size())
        return false;
    *out = S().saved[size_t(i)];
    return true;
}
MGC_EXPORT int QuarManagerJob_ComponentCount() {
    std::lock_guard<std::mutex> lock(S().mu);
    return static_cast<int>(S().components.size());
}
// The component record (its path pointer aimed at the kept copy), and whether it was
// committed and closed.
MGC_EXPORT bool QuarManagerJob_Component(int i, QELEMENT_COMPONENT_INFO* out, int* committed,
                                         int* closed) {
    std::lock_guard<std::mutex> lock(S().mu);
    if (i < 0 || size_t(i) >= S().components.size())
        return false;
    Component& c = S().components[size_t(i)];
    *out = c.record;
    // The pointer is aimed now rather than when the component is stored, because growth of the
    // vector can move the strings. It stays usable until another component is added or the state
    // is reset.
    if (c.record.type == 1)
        out->file.path = c.path.c_str();
    *committed = c.committed;
    *closed = c.closed;
    return true;
}
// Counts successful creates and update starts minus successful closes, so 0 at the end of a job
// means they balance.
MGC_EXPORT int QuarManagerJob_OpenElements() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().open;
}

// The manager.
MGC_EXPORT int MGC_Initialize(int version, const char* folder) {
    return Enter("MGC_Initialize", version, folder);
}
MGC_EXPORT int MGC_Finalize() {
    return Enter("MGC_Finalize");
}
MGC_EXPORT int MGC_GetConfigInt(int id, int* value) {
    return Enter("MGC_GetConfigInt", id, value);
}
MGC_EXPORT int MGC_SetConfigInt(int id, int value) {
    return Enter("MGC_SetConfigInt", id, value);
}
MGC_EXPORT int MGC_GetConfigString(int id, char* buffer, DWORD* size) {
    return Enter("MGC_GetConfigString", id, buffer, size);
}
MGC_EXPORT int MGC_SetConfigString(int id, const char* text) {
    return Enter("MGC_SetConfigString", id, text);
}
// Fails even with no failure set, using code 2, because no element is ever reopened.
MGC_EXPORT void* MGC_QE_Open(const GUID* id) {
    int r = Enter("MGC_QE_Open", id);
    return FailHandle(r ? r : 2);
}
MGC_EXPORT void* MGC_QE_Create() {
    if (int r = Enter("MGC_QE_Create"))
        return FailHandle(r);
    std::lock_guard<std::mutex> lock(S().mu);
    // Creates use slots 0 to 62 in turn, so the 64th gets slot 0 again. Slot 63 is kept apart for
    // updates.
    int n = S().elements++ % 63;
    ++S().open;
    return &S().handles[n];
}
MGC_EXPORT void* MGC_QE_AddComponent(void* element, const QELEMENT_COMPONENT_INFO* component) {
    if (int r = Enter("MGC_QE_AddComponent", element, component))
        return FailHandle(r);
    // Checked after Enter, so a rejected call still appears in the recorder.
    if (!element || !component)
        return FailHandle(87);
    std::lock_guard<std::mutex> lock(S().mu);
    Component c;
    c.record = *component;
    // Only a record of type 1 is read through its file member; for other types the path stays
    // empty.
    if (component->type == 1 && component->file.path)
        c.path = component->file.path;
    S().components.push_back(c);
    // The size after the push is the 1-based handle: the first component gets 1, which keeps null
    // free to mean failure.
    return reinterpret_cast<void*>(uintptr_t(S().components.size()));
}
MGC_EXPORT int MGC_QE_CommitComponent(void* component) {
    if (int r = Enter("MGC_QE_CommitComponent", component))
        return r;
    std::lock_guard<std::mutex> lock(S().mu);
    Component* c = ComponentOf(component);
    // A handle of 0, or one beyond the list, is refused with 87 and changes nothing.
    if (!c)
        return 87;
    c->committed = true;
    return 0;
}
MGC_EXPORT int MGC_QE_CloseComponent(void* component) {
    if (int r = Enter("MGC_QE_CloseComponent", component))
        return r;
    std::lock_guard<std::mutex> lock(S().mu);
    Component* c = ComponentOf(component);
    if (!c)
        return 87;
    c->closed = true;
    return 0;
}
MGC_EXPORT int MGC_QE_Save(void* element, const QELEMENT_INFO* info, GUID* id) {
    if (int r = Enter("MGC_QE_Save", element, info, id))
        return r;
    // The size field must match the structure exactly, or nothing is stored and id is not written.
    if (!element || !info || info->size != sizeof(QELEMENT_INFO))
        return 87;
    std::lock_guard<std::mutex> lock(S().mu);
    // The structure is copied by value. Pointers inside it are copied as they are and still refer
    // to the caller's memory.
    S().saved.push_back(*info);
    if (id) {
        unsigned char bytes[16];
        for (int i = 0; i < 16; ++i)
            bytes[i] = static_cast<unsigned char>(i + 1);
        memcpy(id, bytes, sizeof bytes);
    }
    return 0;
}
MGC_EXPORT int MGC_QE_Close(void* element) {
    // A failure set for this export returns before the count changes, so the element still counts
    // as open.
    if (int r = Enter("MGC_QE_Close", element))
        return r;
    std::lock_guard<std::mutex> lock(S().mu);
    --S().open;
    return 0;
}
// Starts an update without looking id up, so any identifier gives the same handle, and it counts
// as open until MGC_QE_Close.
MGC_EXPORT void* MGC_QE_InitUpdate(const GUID* id, int copy) {
    if (int r = Enter("MGC_QE_InitUpdate", id, copy))
        return FailHandle(r);
    std::lock_guard<std::mutex> lock(S().mu);
    ++S().open;
    return &S().handles[63];
}
MGC_EXPORT int MGC_QE_CommitUpdate(void* update, const QELEMENT_INFO* info) {
    if (int r = Enter("MGC_QE_CommitUpdate", update, info))
        return r;
    // Invalid input answers 13 here, where MGC_QE_Save answers 87.
    if (!update || !info || info->size != sizeof(QELEMENT_INFO))
        return 13;
    std::lock_guard<std::mutex> lock(S().mu);
    // Updates share the list with saves: one save followed by one committed update gives a count
    // of 2, with the update at index 1.
    S().saved.push_back(*info);
    return 0;
}
MGC_EXPORT int MGC_QE_CancelUpdate(void* update) {
    return Enter("MGC_QE_CancelUpdate", update);
}
// Answers the Win32 invalid handle value, -1 rather than null, with last error 259 (no more
// items), so an enumeration ends at once. A failure set by the test does not change this.
MGC_EXPORT void* MGC_FindFirstQE(const void* filter, GUID* id) {
    Enter("MGC_FindFirstQE", filter, id);
    SetLastError(259);
    return reinterpret_cast<void*>(intptr_t(-1));
}
MGC_EXPORT int MGC_FindNextQE(void* find, GUID* id) {
    Enter("MGC_FindNextQE", find, id);
    return 259;
}
MGC_EXPORT int MGC_FindQEClose(void* find) {
    return Enter("MGC_FindQEClose", find);
}
// With no failure set it answers 2, since there is no stored element to remove.
MGC_EXPORT int MGC_QE_Remove(const GUID* id) {
    int r = Enter("MGC_QE_Remove", id);
    return r ? r : 2;
}
MGC_EXPORT int MGC_QE_Restore(const GUID* id, char* folder, DWORD size) {
    Enter("MGC_QE_Restore", id, folder, size);
    return 2;
}
MGC_EXPORT int MGC_QE_GenerateQERDump(void* element, const char* reportFile, int kind) {
    return Enter("MGC_QE_GenerateQERDump", element, reportFile, kind);
}
MGC_EXPORT int MGC_QE_MergeQERInfo(const char* reportFile, const void* keys, GUID* id) {
    Enter("MGC_QE_MergeQERInfo", reportFile, keys, id);
    return 2;
}
MGC_EXPORT int MGC_QE_GetSummaryInfo(void* element, QELEMENT_SUMMARY_INFO* summary) {
    if (int r = Enter("MGC_QE_GetSummaryInfo", element, summary))
        return r;
    // The caller must fill in size before the call; a mismatch answers 13 and leaves the structure
    // alone.
    if (!summary || summary->size != sizeof(QELEMENT_SUMMARY_INFO))
        return 13;
    std::lock_guard<std::mutex> lock(S().mu);
    // Also covers the case where no summary was set: the empty buffer has size 0, and the answer
    // is 2.
    if (S().summary.size() != sizeof(QELEMENT_SUMMARY_INFO))
        return 2;
    memcpy(summary, S().summary.data(), S().summary.size());
    return 0;
}
MGC_EXPORT void* MGC_QE_FindFirstFile(void* element, const void* filter, void** file) {
    Enter("MGC_QE_FindFirstFile", element, filter, file);
    SetLastError(259);
    return reinterpret_cast<void*>(intptr_t(-1));
}
MGC_EXPORT int MGC_QE_FindNextFile(void* find, void** file) {
    Enter("MGC_QE_FindNextFile", find, file);
    return 259;
}
MGC_EXPORT int MGC_QE_FindFileClose(void* find) {
    return Enter("MGC_QE_FindFileClose", find);
}
MGC_EXPORT intptr_t MGC_QE_GetElementFile(void* file) {
    Enter("MGC_QE_GetElementFile", file);
    // Zero is the failed result here, and the last error carries the reason.
    SetLastError(2);
    return 0;
}
MGC_EXPORT int MGC_QE_GetElementFileInfo(void* file, void** information) {
    Enter("MGC_QE_GetElementFileInfo", file, information);
    return 2;
}
MGC_EXPORT int MGC_QE_CloseFile(void* file) {
    return Enter("MGC_QE_CloseFile", file);
}
MGC_EXPORT int MGC_StartManagementServices() {
    return Enter("MGC_StartManagementServices");
}
// The registration is only recorded. No notification is ever sent from here.
MGC_EXPORT int MGC_RegisterNotificationCallback(uint32_t kinds, MgcNotificationCallback callback,
                                                void* context) {
    return Enter("MGC_RegisterNotificationCallback", kinds, callback, context);
}
MGC_EXPORT int MGC_UnregisterNotificationCallback(uint32_t kinds, MgcNotificationCallback callback,
                                                  void* context) {
    return Enter("MGC_UnregisterNotificationCallback", kinds, callback, context);
}
