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
//       0 a file attachment (its content written to a temporary file), 4 an embedded message,
//       2 the end.
//   _Ex_GuardarFicheroAttach2@12 (KltexMessage*, KltexAttachment*, flags): takes the
//       attachment's temporary file back into the attachment; a file that is gone deletes the
//       attachment. Counts one change.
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
