// The Notes access library Nkltaur.dll: its records and exports, shared by the library and the
// scanning library that binds it. Every record is little-endian and laid out field by field.
// Handles of open databases, folders, documents and attachments are pointers to the library's
// records: a caller reads the named fields and never writes them, except the path text of a
// database, which the walk fills.
#pragma once

#include <cstddef>
#include <cstdint>

// A database or folder: what NOTES_GetIDtoOBJ writes and NOTES_GetOBJtoID reads back (the
// record that scan items 0x50001 and 0x50002 carry).
struct NotesObjectRecord {
    uint32_t kind;             // 0 database, 1 folder
    uint32_t mailDatabase;     // 1: a mail database (databases listed by the library only)
    char name[1024];           // database or folder name
    char path[1024];           // path shown before the name (a folder: its database's)
    char database[260];        // the library's: the database a folder belongs to
    uint32_t count;            // folders of a database, documents of a folder
    uint32_t reserved;         //
    uint32_t documentsPresent; // a folder: 1 when it holds documents
    uint8_t unused[2040];      // the library's
};
static_assert(sizeof(NotesObjectRecord) == 4368);
static_assert(offsetof(NotesObjectRecord, mailDatabase) == 4);
static_assert(offsetof(NotesObjectRecord, name) == 8);
static_assert(offsetof(NotesObjectRecord, path) == 1032);
static_assert(offsetof(NotesObjectRecord, count) == 2316);
static_assert(offsetof(NotesObjectRecord, documentsPresent) == 2324);

inline constexpr uint32_t kNotesDatabaseKind = 0;
inline constexpr uint32_t kNotesFolderKind = 1;

// A document of a folder.
struct NotesDocumentRecord {
    uint32_t kind; // 2
    char title[1288];
    uint32_t attachments; // number of file attachments
};
static_assert(sizeof(NotesDocumentRecord) == 1296);
static_assert(offsetof(NotesDocumentRecord, title) == 4);
static_assert(offsetof(NotesDocumentRecord, attachments) == 1292);

// A file attachment of a document.
struct NotesAttachmentRecord {
    uint32_t kind; // 3
    char fileName[260];
};
static_assert(sizeof(NotesAttachmentRecord) == 264);
static_assert(offsetof(NotesAttachmentRecord, fileName) == 4);

// Result codes: 0 success (a listing call: an entry given).
inline constexpr int kNotesNoMoreEntries = 1;     // a listing has no (further) entry
inline constexpr int kNotesNoDataFolder = 0x0103; // the data folder is not set or not there
inline constexpr int kNotesBadHandle = 0x0104;    // a session, handle or record the library
                                                  // did not give, or a record out of form
inline constexpr int kNotesNotFound = 0x0105;     // a record names no database or folder
inline constexpr int kNotesUnreadable = 0x0106;   // a folder that cannot be listed
inline constexpr int kNotesFailed = 0x0107;       // any other failure
// NOTES_AttachmentInFile answers a failed copy with the system's error code.

// Listing steps: 0 first, 1 next.
extern "C" {
int NOTES_OpenSession(void** session);
int NOTES_CloseSession(void* session);
int NOTES_GetPrincipalFolders(void* session, NotesObjectRecord** database, int step);
int NOTES_GetSecondaryFolders(void* session, NotesObjectRecord* database,
                              NotesObjectRecord** folder, int step);
// kind: 0 database, 1 folder; writes the object record of an open database or folder.
int NOTES_GetIDtoOBJ(void* session, int kind, NotesObjectRecord* object, NotesObjectRecord* record);
int NOTES_CloseFolder(NotesObjectRecord* folder);
// Opens the database or folder an object record names; closed with NOTES_CloseFolder.
int NOTES_GetOBJtoID(void* session, NotesObjectRecord* record, NotesObjectRecord** object);
int NOTES_GetDocumentsFolder(void* session, NotesObjectRecord* folder,
                             NotesDocumentRecord** document, int step);
int NOTES_CloseDocument(NotesDocumentRecord* document);
int NOTES_GetAttachmentsDocument(void* session, NotesDocumentRecord* document,
                                 NotesAttachmentRecord** attachment, int step);
// Writes the attachment's content into the existing or new file `file` (ANSI path).
int NOTES_AttachmentInFile(void* session, NotesAttachmentRecord* attachment, const char* file,
                           int flags);
int NOTES_CloseAttachment(NotesAttachmentRecord* attachment);
}
