// Recording stand-in of the quarantine manager for the scanning library's tests: every MGC_
// export with its real signature hands its arguments to the shared recorder (recorder.h) under
// library "QuarManager" and answers what the recorder answers: 0 (success) for int results
// unless a test set another answer, null for handles unless a test set one with
// ea_rec_answer. MGC_Initialize answers 0 unless told otherwise. A successful MGC_QE_Save
// writes the identifier 01 02 .. 10.
#include "platform/win32.h"
#include "recorder.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

// Replaces a manager library with exports that do no work of their own: each packs its arguments
// into words, sends them to the shared recorder and converts the answer to its return type. Record
// does the sending, while RecordInt and RecordHandle only convert its result. The structures are
// merely declared, because their pointers are passed on without being read. Two exports add
// behaviour: initialisation translates the recorder's default answer, and a successful save fills
// in an identifier. Nothing is remembered between calls here, so handles are not checked against
// earlier ones.
struct QELEMENT_INFO;
struct QELEMENT_SUMMARY_INFO;
struct QELEMENT_COMPONENT_INFO;
typedef void(WINAPI* MgcNotificationCallback)(const void* record, const void* same, void* context);

#define MGC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Signedness decides the widening: with a 64-bit intptr_t, int -1 stays -1, while uint32_t
// 0xFFFFFFFF becomes 4294967295. A test comparing recorded words has to expect the same form.
template <class T> intptr_t Word(T value) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<intptr_t>(value);
    else
        return static_cast<intptr_t>(value);
}

// The array always has nine words, with zeros after the arguments given. A call without arguments
// therefore records nine zeros, and a tenth argument would be a compile error.
template <class... A> intptr_t Record(const char* name, A... a) {
    const intptr_t args[9] = {Word(a)...};
    return ea_rec_call("QuarManager", name, args);
}

// The cast keeps only what fits an int, so answers set for int exports should lie in that range.
template <class... A> int RecordInt(const char* name, A... a) {
    return static_cast<int>(Record(name, a...));
}

// The answer becomes the handle bit for bit. It is a token to compare and pass back, and need not
// point at real memory.
template <class... A> void* RecordHandle(const char* name, A... a) {
    return reinterpret_cast<void*>(Record(name, a...));
}

} // namespace

// Only an answer equal to the recorder's handle for this library is turned into 0. Any other value
// a test sets, such as 5, comes back unchanged as the result.
MGC_EXPORT int MGC_Initialize(int version, const char* folder) {
    intptr_t r = Record("MGC_Initialize", version, folder);
    // The recorder answers initialise functions with its handle by default: success here.
    return r == ea_rec_handle("QuarManager") ? 0 : static_cast<int>(r);
}
MGC_EXPORT int MGC_Finalize() {
    return RecordInt("MGC_Finalize");
}
// The value pointer is recorded but not written. On the default answer 0 the caller sees success
// and still holds whatever its variable had before the call.
MGC_EXPORT int MGC_GetConfigInt(int id, int* value) {
    return RecordInt("MGC_GetConfigInt", id, value);
}
MGC_EXPORT int MGC_SetConfigInt(int id, int value) {
    return RecordInt("MGC_SetConfigInt", id, value);
}
// Neither the buffer nor the size is touched, so a caller that reads the text after success needs
// to have initialised the buffer itself.
MGC_EXPORT int MGC_GetConfigString(int id, char* buffer, DWORD* size) {
    return RecordInt("MGC_GetConfigString", id, buffer, size);
}
MGC_EXPORT int MGC_SetConfigString(int id, const char* text) {
    return RecordInt("MGC_SetConfigString", id, text);
}
// Without a handle set by the test this answers null, so code that treats null as failure takes
// its error path by default.
MGC_EXPORT void* MGC_QE_Open(const GUID* id) {
    return RecordHandle("MGC_QE_Open", id);
}
MGC_EXPORT void* MGC_QE_Create() {
    return RecordHandle("MGC_QE_Create");
}
// The component structure is passed as an address only. Its contents are not copied, so they can
// be inspected only while the caller's structure still exists.
MGC_EXPORT void* MGC_QE_AddComponent(void* element, const QELEMENT_COMPONENT_INFO* component) {
    return RecordHandle("MGC_QE_AddComponent", element, component);
}
MGC_EXPORT int MGC_QE_CommitComponent(void* component) {
    return RecordInt("MGC_QE_CommitComponent", component);
}
MGC_EXPORT int MGC_QE_CloseComponent(void* component) {
    return RecordInt("MGC_QE_CloseComponent", component);
}
// The call is recorded before the identifier is written, so the recorder sees the buffer as the
// caller passed it. A nonzero answer or a null id leaves the identifier alone.
MGC_EXPORT int MGC_QE_Save(void* element, const QELEMENT_INFO* info, GUID* id) {
    int r = RecordInt("MGC_QE_Save", element, info, id);
    if (r == 0 && id) {
        unsigned char bytes[16];
        for (int i = 0; i < 16; ++i)
            bytes[i] = static_cast<unsigned char>(i + 1);
        // Copying raw bytes fixes the identifier's layout in memory, whatever the byte order of
        // the GUID's integer fields. On a little-endian machine the first field, from bytes 01 02
        // 03 04, reads as 0x04030201.
        memcpy(id, bytes, sizeof(bytes));
    }
    return r;
}
MGC_EXPORT int MGC_QE_Close(void* element) {
    return RecordInt("MGC_QE_Close", element);
}
MGC_EXPORT void* MGC_QE_InitUpdate(const GUID* id, int copy) {
    return RecordHandle("MGC_QE_InitUpdate", id, copy);
}
MGC_EXPORT int MGC_QE_CommitUpdate(void* update, const QELEMENT_INFO* info) {
    return RecordInt("MGC_QE_CommitUpdate", update, info);
}
MGC_EXPORT int MGC_QE_CancelUpdate(void* update) {
    return RecordInt("MGC_QE_CancelUpdate", update);
}
// Answers null by default and does not write id, even when a test supplies a find handle.
MGC_EXPORT void* MGC_FindFirstQE(const void* filter, GUID* id) {
    return RecordHandle("MGC_FindFirstQE", filter, id);
}
// The default 0 means success each time, with id unchanged. A loop that runs until a nonzero
// result ends only if the test sets one.
MGC_EXPORT int MGC_FindNextQE(void* find, GUID* id) {
    return RecordInt("MGC_FindNextQE", find, id);
}
MGC_EXPORT int MGC_FindQEClose(void* find) {
    return RecordInt("MGC_FindQEClose", find);
}
MGC_EXPORT int MGC_QE_Remove(const GUID* id) {
    return RecordInt("MGC_QE_Remove", id);
}
MGC_EXPORT int MGC_QE_Restore(const GUID* id, char* folder, DWORD size) {
    return RecordInt("MGC_QE_Restore", id, folder, size);
}
MGC_EXPORT int MGC_QE_GenerateQERDump(void* element, const char* reportFile, int kind) {
    return RecordInt("MGC_QE_GenerateQERDump", element, reportFile, kind);
}
MGC_EXPORT int MGC_QE_MergeQERInfo(const char* reportFile, const void* keys, GUID* id) {
    return RecordInt("MGC_QE_MergeQERInfo", reportFile, keys, id);
}
// Success does not fill the summary; the caller's structure keeps its earlier contents.
MGC_EXPORT int MGC_QE_GetSummaryInfo(void* element, QELEMENT_SUMMARY_INFO* summary) {
    return RecordInt("MGC_QE_GetSummaryInfo", element, summary);
}
MGC_EXPORT void* MGC_QE_FindFirstFile(void* element, const void* filter, void** file) {
    return RecordHandle("MGC_QE_FindFirstFile", element, filter, file);
}
// As with MGC_FindNextQE, the default answer does not end an enumeration, and no file handle is
// stored.
MGC_EXPORT int MGC_QE_FindNextFile(void* find, void** file) {
    return RecordInt("MGC_QE_FindNextFile", find, file);
}
MGC_EXPORT int MGC_QE_FindFileClose(void* find) {
    return RecordInt("MGC_QE_FindFileClose", find);
}
// Uses Record directly because the result is a full intptr_t; going through RecordInt would cut a
// wide value down to an int.
MGC_EXPORT intptr_t MGC_QE_GetElementFile(void* file) {
    return Record("MGC_QE_GetElementFile", file);
}
MGC_EXPORT int MGC_QE_GetElementFileInfo(void* file, void** information) {
    return RecordInt("MGC_QE_GetElementFileInfo", file, information);
}
MGC_EXPORT int MGC_QE_CloseFile(void* file) {
    return RecordInt("MGC_QE_CloseFile", file);
}
// No pack file is created. The answer is null unless a test sets an iterator handle.
MGC_EXPORT void* MGC_QERPACK_PackFirst(int kind, int perPack, const char* packFile) {
    return RecordHandle("MGC_QERPACK_PackFirst", kind, perPack, packFile);
}
MGC_EXPORT int MGC_QERPACK_PackNext(void* iterator, const char* packFile) {
    return RecordInt("MGC_QERPACK_PackNext", iterator, packFile);
}
MGC_EXPORT int MGC_QERPACK_PackClose(void* iterator) {
    return RecordInt("MGC_QERPACK_PackClose", iterator);
}
MGC_EXPORT void* MGC_QERPACK_MergeFirst(const char* packFile, const void* keys, GUID* id) {
    return RecordHandle("MGC_QERPACK_MergeFirst", packFile, keys, id);
}
// Keeps answering 0 by default and leaves id alone, so a test of a merge loop has to provide the
// answer that ends it.
MGC_EXPORT int MGC_QERPACK_MergeNext(void* iterator, GUID* id) {
    return RecordInt("MGC_QERPACK_MergeNext", iterator, id);
}
MGC_EXPORT int MGC_QERPACK_MergeClose(void* iterator) {
    return RecordInt("MGC_QERPACK_MergeClose", iterator);
}
MGC_EXPORT int MGC_StartManagementServices() {
    return RecordInt("MGC_StartManagementServices");
}
MGC_EXPORT int MGC_StopManagementServices() {
    return RecordInt("MGC_StopManagementServices");
}
// The callback and its context are recorded as words, and nothing here calls the callback. A test
// that wants a notification can take both from the recorded arguments and make the call itself.
MGC_EXPORT int MGC_RegisterNotificationCallback(uint32_t kinds, MgcNotificationCallback callback,
                                                void* context) {
    return RecordInt("MGC_RegisterNotificationCallback", kinds, callback, context);
}
MGC_EXPORT int MGC_UnregisterNotificationCallback(uint32_t kinds, MgcNotificationCallback callback,
                                                  void* context) {
    return RecordInt("MGC_UnregisterNotificationCallback", kinds, callback, context);
}
