// The mail API helper library's records and the meaning of its exports as this stand-in gives
// them. The stand-in works through the messaging library MAPI32.dll (outside/mapi32, a store
// that is a folder of internet messages): a message reference is that library's message object,
// read and changed through its properties, attachments and folders. Named marks are boolean
// named properties of the public string set.
//
// Exports (callee-cleans names, see outside/README.md), all answering 0 on success:
//   _Ex_ObtenerMensajesEnCarpeta@16 (folder path, 1 first / 2 next / 3 close, KltexWalk*,
//       KltexMessageRef** out): the messages of a folder (HrOpenFolderByPath) in name order,
//       listed once at the first step; a message gone since is passed over; next answers 2 at
//       the end. The message handed out belongs to the walk until the next step (AddRef to keep).
//   _Ex_GenerarMensageStr@8 (KltexMessageRef*, KltexMessage** out) / _Ex_LiberarMensageStr@4:
//       the structure holds its own reference on the message object.
//   _Ex_ObtenerFicheroMensaje2@8 (KltexMessage*, KltexBodyFile*): writes one body form (1 text
//       PR_BODY, 3 HTML) into a new temporary file; 1 when the message has no such body.
//   _Ex_LiberarFicheroMensaje@4 (KltexBodyFile*): removes the temporary file.
//   _Ex_ObtenerAttach@12 (KltexMessage*, 1 first / 2 next / 3 close, KltexAttachment** out):
//       0 a file attachment (its content written to a temporary file; for a message of the
//       scanning library's walk held in memory instead, its path the reference the "EX_"
//       provider opens it by: parts_in_memory.h), 4 an embedded message, 2 the end.
//   _Ex_GuardarFicheroAttach2@12 (KltexMessage*, KltexAttachment*, flags): takes the
//       attachment's temporary file (or part) back into the attachment; a file that is gone
//       (a part deleted through its "EX_" file) deletes the attachment. Counts one change.
//   _Ex_InsertarTextoEnMensaje3@16 (KltexMessage*, text, 1 HTML body / 0 text body, 0): puts
//       the text in front of the body. Counts one change.
//   _Ex_ModificarAsunto@8 (KltexMessage*, subject). Counts one change.
//   _Ex_GenerarNuevaPropiedad@16 (KltexMessage*, name, 1 set / 0 ask, uint32_t* present out).
//   _Ex_ObtenerFechaUltimaModificacion@8 (KltexMessage*, FILETIME* out).
//   _Ex_GuardarFicheroMensaje@4 (KltexMessage*): SaveChanges, kept open.
//   _Ex_BorrarMensaje@8 (KltexMessage*, 0): deletes the message from its folder.
// The other names of the library answer 1 (not available).
//
// In place of the mail SDK's folder calls (default store, IPM subtree, create-or-open folder,
// move, receive folder), one extra export:
//   int Kltex_MoverACarpeta(KltexMessage*, const char* name): moves the message into the
//       folder `name` under its store's IPM subtree, created on first use; "" is "Inbox". The
//       structure then refers to the message in its new folder.
#pragma once

#include "platform/win32.h"

#include <cstdint>

struct IMessage;
typedef IMessage KltexMessageRef; // a message object of the messaging library
struct KltexWalk {
    void* state = nullptr;
};

struct KltexMessage {
    KltexMessageRef* message; // the message object (a reference of its own)
    char subject[512];
    char senderName[256];
    char senderAddress[256];
    char displayTo[512];
    char entryId[260]; // the message's entry identifier (bytes, cut to 260)
    uint32_t entryIdSize;
    uint32_t hasAttachments;
    uint32_t changes; // changes made through the library since it was built
    // The header block when the message came over the internet (it has a "Received" header),
    // else null.
    const char* transportHeaders;
    void* internal;
};

struct KltexBodyFile {
    uint32_t kind;  // in: 1 text, 3 HTML
    char path[260]; // out: the temporary file
};

struct KltexAttachment {
    char name[260];
    char path[260]; // the temporary file of a file attachment
    char mimeTag[128];
    uint32_t kind;             // 0 file, 4 embedded message
    KltexMessageRef* embedded; // an embedded message (kind 4)
    void* internal;
};

// The scanning library's walk of a profile's store (outside/KLTEXCOM/store_walk.cpp). The
// session, its folders and the records handed out belong to the session until it is closed.
// Top folders are the folders of the store folder; "Deleted Items" is of kind 1, every other
// folder of kind 0. Steps: 1 first, 2 next, 3 close; answers 0 an entry, 2 no more, 1 failure.
//   _Ex_AbrirSesion@20 (null, profile or null for the default, 0, open mode, KltexSession**)
//   _Ex_CerrarSesion@4 (KltexSession*); _Ex_ObtenerNombrePerfil@8 (KltexSession*, char[260])
//   _Ex_ObtenerCarpetasPrincipales@16 (KltexSession*, KltexTopFolder** out, step, 0) and
//       _Ex_ObtenerCarpetasPrincipalesEx@20 (..., step, 1, flag)
//   _Ex_ObtenerCarpetaEspecifica@12 (KltexSession*, KltexTopFolder** out, const KltexEntryIds*)
//       and _Ex_ObtenerCarpetaEspecificaEx@16 (..., flag): the top folder holding those ids
//   _Ex_ObtenerSubCarpetas@12 (KltexFolder*, KltexSubFolder** out, step)
//   _Ex_ObtenerInfoCarpeta@8 (KltexFolder*, KltexFolderInfo*): size must be sizeof
//   _Ex_ObtenerObjetoDeEntryID@12 (KltexSession*, KltexFolder** out, const KltexEntryIds*),
//       also _Ex_ObtenerCarpetaPrincipalByEntryID@12 and _Ex_ObtenerSubCarpetaByEntryID@16
//       (KltexSession*, parent, out, ids)
//   _Ex_ObtenerMensajeByEntryID@20 (KltexSession*, KltexFolder*, const KltexEntryIds*,
//       KltexMessageRef** out, 1): the message of that folder; it belongs to the folder until
//       the next lookup there
//   _Ex_AbrirSesionPST@20 (null, 0, store file, KltexSession** out, KltexPstStore** out): a
//       personal store file (a zip archive of a store folder, outside/mailstore/pst_store.h)
//       unpacked into a working folder and served as a store; 1 with the Win32 error as the
//       thread's last error (ERROR_FILE_CORRUPT for a file that is not a whole archive).
//   _Ex_CerrarSesionPST@8 (KltexSession*, KltexPstStore*): closes the session, writes a changed
//       store back into its file (temporary file, flush, rename) and removes the working
//       folder; 1 with the last error when the file could not be written (it stays as it was).
//   _Ex_GuardarFicheroAttach@8 (KltexAttachment*, flags): nothing to do (0).
// The messages of a folder come from _Ex_ObtenerMensajesEnCarpeta@16 with the folder's path
// (KltexFolderInfo::path). _Ex_GuardarFicheroAttach2@12 with operation 4 (new content), 5
// (renamed: new content, or removed when the file is gone), 6 (removed) or 7 (unchanged)
// writes the attachment back and saves the message; an embedded message (kind 4) is written
// back with operation 7 once its own attachments changed.
struct KltexSession;
struct KltexFolder;
struct KltexPstStore;

struct KltexEntryIds {
    const void* entryId;
    uint32_t entryIdSize;
    const void* storeId;
    uint32_t storeIdSize;
    uint32_t attachId;
};

struct KltexTopFolder {
    KltexFolder* folder;
    char name[260];
    uint32_t kind; // 1 deleted items, else 0
    KltexEntryIds ids;
};

struct KltexSubFolder {
    KltexFolder* folder;
    char name[260];
    KltexEntryIds ids;
};

struct KltexFolderInfo {
    uint32_t size; // in: sizeof(KltexFolderInfo)
    uint32_t subfolders;
    uint32_t messages;
    uint32_t unread;
    char path[260]; // the folder's Windows path
};
