// The mail-client folder and message library's records and the meaning of its exports as this
// stand-in gives them (README.md). The scanning library includes this header for the records;
// the stand-in defines the exports. Records have their natural layout; a record handed out by a
// listing belongs to the library from its first step to its close.
//
// Every listing function takes (record, record out, step, store kind): step 1 opens the listing
// (0 opened, 1 cannot be opened), 2 gives the next entry in the record out (0 an entry, 2 no
// more, 1 this entry failed: the next step gives the entry after it), 3 closes it.
// Store kinds: 1 and 4 stores read message by message, 5 and 6 the same with identities, 7 and 8
// folders of message files (the folder record's directory; the scanning library reads them).
#pragma once

#include <cstddef>
#include <cstdint>

// A folder by its data (the record item 0x40000 of the scanning library carries): its number
// and its path relative to the store.
struct OE_ID_CARPETA {
    uint32_t NumeroCarpeta;
    uint32_t DirComCarpeta; // the store kind
    char NombreRelativ[260];
};
static_assert(sizeof(OE_ID_CARPETA) == 268);

// A top folder or a subfolder.
struct OE_CARPETA {
    uint32_t size;       // of the record
    OE_ID_CARPETA* data; // the folder's data (owned by the record)
    char name[260];      // the folder's name
    char directory[260]; // kinds 7 and 8: the folder of its message files
    uint32_t subfolders; // number of subfolders
    uint32_t messages;   // number of messages
    uint32_t topFolders; // top-folder listing: number of top folders
    void* internal;      // the library's own
};

// A message.
struct OE_MENSAJE {
    uint32_t size;      // of the record
    uint32_t folder;    // the folder's number
    uint32_t message;   // the message's number in its folder
    uint32_t identity;  // the identity it belongs to (0: none)
    uint32_t length;    // bytes of the message
    uint32_t newLength; // write-back: length of the new bytes
    uint32_t replaced;  // write-back: 1 when the message was analysed and handed back
    const char* bytes;  // the message's bytes (internet text)
    char* newBytes;     // write-back: the new bytes, or null when unchanged
    void* internal;     // the library's own
};

// A message by its numbers (the 276-byte record item 0x40001 of the scanning library builds).
struct OE_ID_MENSAJE {
    uint32_t folder;
    uint32_t message;
    char name[260];
    uint32_t identity;
    uint32_t reserved;
};
static_assert(sizeof(OE_ID_MENSAJE) == 276);
static_assert(offsetof(OE_ID_MENSAJE, message) == 4);
static_assert(offsetof(OE_ID_MENSAJE, identity) == 268);

// The identity the scanning library hands to each message object (little-endian words).
inline constexpr uint32_t kMailClientIdentityMagic = 0x66666666;
struct MailClientMessageIdentity {
    uint32_t head;     // magic
    uint32_t message;  // OE_MENSAJE::message
    uint32_t folder;   // OE_MENSAJE::folder
    uint32_t identity; // OE_MENSAJE::identity
    uint32_t kind;     // store kind
    uint32_t tail;     // magic
};
static_assert(sizeof(MailClientMessageIdentity) == 24);
static_assert(offsetof(MailClientMessageIdentity, message) == 4);
static_assert(offsetof(MailClientMessageIdentity, folder) == 8);
static_assert(offsetof(MailClientMessageIdentity, identity) == 12);
static_assert(offsetof(MailClientMessageIdentity, kind) == 16);
static_assert(offsetof(MailClientMessageIdentity, tail) == 20);

// Version bits of OE_ObtenerVersionOE: 0x1 kind 1, 0x2 kind 4, 0x4 kind 5, 0x8 kind 6,
// 0x10 kind 7, 0x20 kind 8.

extern "C" {
int OE_ObtenerVersionOE();
// (0, kind) -> zero-terminated list of identity names, null without identities.
char** OE_ObtenerIdentities(char** list, int kind);
// (name, kind) -> 1 when the identity (null: the default one) is selected, else 0.
int OE_IniciarIdentities(char* name, int kind);
void OE_LiberarIdentities(char*** list);
int OE_ObtenerCarpetas(OE_CARPETA** folders, int step, int kind);
int OE_ObtenerCarpetaDeEntryID(OE_ID_CARPETA* id, OE_CARPETA** folder, int step, int kind);
int OE_ObtenerCarpetasPrincipales(OE_CARPETA** folders, int step, int kind);
int OE_ObtenerSubCarpetas(OE_CARPETA* parent, OE_CARPETA** folders, int step, int kind);
int OE_ObtenerMensajes(OE_CARPETA* folder, OE_MENSAJE** message, int step, int kind);
int OE_ObtenerObjMsg();
int OE_GuardarObjMsg();
int OE_ObtenerAttachMensaje();
int OE_ObtenerUnMensajeMail(OE_MENSAJE* message, OE_MENSAJE** mail, int step, int kind);
int OE_ObtenerDestinoMsg();
int OE_CrearReglaSpam(char* a, char* b, int kind);
// Mode 0: the message stays as it is; mode 1: replaced flag 1 and new bytes write the message
// anew (temporary file and rename). 0 done, 1 failed.
int OE_GuardarMensajeTCP(OE_MENSAJE* message, int mode, int kind);
int OE_GetMessageByEID(OE_ID_MENSAJE* id, OE_MENSAJE** message, int step, int kind);
}
