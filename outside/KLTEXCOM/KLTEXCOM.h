// The mail API helper library's records and the meaning of its exports as this stand-in gives
// them. The stand-in keeps a mail store as a folder of internet messages (".eml" files, parsed
// and written with GMime) with a side file "<message>.props" for what internet text lacks
// (named marks, one "NAME=1" a line). A message's entry identifier is its file name.
//
// Exports (callee-cleans names, see outside/README.md), all answering 0 on success:
//   _Ex_ObtenerMensajesEnCarpeta@16 (folder path, 1 first / 2 next / 3 close, KltexWalk*,
//       KltexMessageRef** out): the messages of a folder in name order; next answers 2 at the end.
//   _Ex_GenerarMensageStr@8 (KltexMessageRef*, KltexMessage** out) / _Ex_LiberarMensageStr@4.
//   _Ex_ObtenerFicheroMensaje2@8 (KltexMessage*, KltexBodyFile*): writes one body form (1 text,
//       3 HTML) into a new temporary file; 1 when the message has no such body.
//   _Ex_LiberarFicheroMensaje@4 (KltexBodyFile*): removes the temporary file.
//   _Ex_ObtenerAttach@12 (KltexMessage*, 1 first / 2 next / 3 close, KltexAttachment** out):
//       0 a file attachment (its content written to a temporary file), 4 an embedded message,
//       2 the end.
//   _Ex_GuardarFicheroAttach2@12 (KltexMessage*, KltexAttachment*, flags): takes the
//       attachment's temporary file back into the message; a file that is gone removes the
//       attachment. Counts one change.
//   _Ex_InsertarTextoEnMensaje3@16 (KltexMessage*, text, 1 HTML body / 0 text body, 0): puts
//       the text in front of the body. Counts one change.
//   _Ex_ModificarAsunto@8 (KltexMessage*, subject). Counts one change.
//   _Ex_GenerarNuevaPropiedad@16 (KltexMessage*, name, 1 set / 0 ask, uint32_t* present out).
//   _Ex_ObtenerFechaUltimaModificacion@8 (KltexMessage*, FILETIME* out).
//   _Ex_GuardarFicheroMensaje@4 (KltexMessage*): writes the message and its side file back
//       (temporary file, then rename).
//   _Ex_BorrarMensaje@8 (KltexMessage*, 0): deletes the message and its side file.
// The other names of the library answer 1 (not available).
//
// In place of the mail SDK's folder calls (default store, IPM subtree, create-or-open folder,
// move, receive folder), two extra exports: the store's IPM subtree root is the folder above
// the message's folder, its receive folder is "Inbox" there.
//   int Kltex_MoverACarpeta(KltexMessage*, const char* name): moves the message (and its side
//       file) into the folder `name` under the root, created on first use; "" is the inbox.
//   int Kltex_CarpetaDeMensaje(KltexMessage*, char* buffer, unsigned size): the message's
//       folder path.
#pragma once

#include "platform/win32.h"

#include <cstdint>

struct KltexMessageRef; // one message of a store folder
struct KltexWalk {
    void* state = nullptr;
};

struct KltexMessage {
    KltexMessageRef* message; // the message object
    char subject[512];
    char senderName[256];
    char senderAddress[256];
    char displayTo[512];
    char entryId[260]; // the message's file name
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
