// Recording library in place of the Notes access library for the session tests: the NOTES_
// exports hand their arguments to the shared recorder (recorder.h) under library "Nkltaur" and
// answer what it answers (0 unless a test set another value). A successful
// NOTES_OpenSession hands out the session handle 0x5E55.
#include "platform/win32.h"
#include "recorder.h"

#include <cstdint>
#include <type_traits>

// Stands in for a library of C exports by turning each call into one recorder entry. An export
// passes its own name and arguments to Record, which widens the arguments to machine words and
// returns the recorder's answer as an int. Only the session-opening export writes through a
// caller's pointer; the others leave output variables as the caller set them. No state is kept
// here, so the order of calls matters only to the recorder and the test reading it.
#define NOTES_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Only the branch that fits T is instantiated; neither cast would compile for both pointers and
// integers.
template <class T> intptr_t Word(T value) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<intptr_t>(value);
    else
        return static_cast<intptr_t>(value);
}

// Slots after the last argument are zero: a call with three arguments leaves args[3] to args[8] at
// 0. A tenth argument would not compile.
template <class... A> int Record(const char* name, A... a) {
    const intptr_t args[9] = {Word(a)...};
    return static_cast<int>(ea_rec_call("Nkltaur", name, args));
}

} // namespace

NOTES_EXPORT int NOTES_OpenSession(void** session) {
    int r = Record("NOTES_OpenSession", session);
    // A null session pointer is still recorded but not written. A nonzero answer stores null, so
    // no earlier handle survives a failed open.
    if (session)
        *session = r == 0 ? reinterpret_cast<void*>(0x5E55) : nullptr;
    return r;
}
NOTES_EXPORT int NOTES_CloseSession(void* session) {
    return Record("NOTES_CloseSession", session);
}
// The address of database is recorded, not filled, so a test that answers 0 still leaves the
// caller's variable unchanged.
NOTES_EXPORT int NOTES_GetPrincipalFolders(void* session, void** database, int step) {
    return Record("NOTES_GetPrincipalFolders", session, database, step);
}
NOTES_EXPORT int NOTES_GetSecondaryFolders(void* session, void* database, void** folder, int step) {
    return Record("NOTES_GetSecondaryFolders", session, database, folder, step);
}
NOTES_EXPORT int NOTES_GetIDtoOBJ(void* session, int kind, void* object, void* record) {
    return Record("NOTES_GetIDtoOBJ", session, kind, object, record);
}
NOTES_EXPORT int NOTES_CloseFolder(void* folder) {
    return Record("NOTES_CloseFolder", folder);
}
NOTES_EXPORT int NOTES_GetOBJtoID(void* session, void* record, void** object) {
    return Record("NOTES_GetOBJtoID", session, record, object);
}
NOTES_EXPORT int NOTES_GetDocumentsFolder(void* session, void* folder, void** document, int step) {
    return Record("NOTES_GetDocumentsFolder", session, folder, document, step);
}
NOTES_EXPORT int NOTES_CloseDocument(void* document) {
    return Record("NOTES_CloseDocument", document);
}
NOTES_EXPORT int NOTES_GetAttachmentsDocument(void* session, void* document, void** attachment,
                                              int step) {
    return Record("NOTES_GetAttachmentsDocument", session, document, attachment, step);
}
// The file name reaches the recorder as an address, and no file is created here.
NOTES_EXPORT int NOTES_AttachmentInFile(void* session, void* attachment, const char* file,
                                        int flags) {
    return Record("NOTES_AttachmentInFile", session, attachment, file, flags);
}
NOTES_EXPORT int NOTES_CloseAttachment(void* attachment) {
    return Record("NOTES_CloseAttachment", attachment);
}
