// The quarantine plug-in PLGCLIN.DLL of one product line, as this stand-in gives it: a message
// part handed over in memory is kept, bytes and record fields, in the folder "PlgQuarantine"
// beside the library ("<n>.bin" the bytes, "<n>.txt" the fields, one "name=value" a line);
// deleting the object takes the copy back.
#pragma once

#include "platform/win32.h"

#include <cstdint>

// The object record the caller fills (natural layout, field order kept).
struct PlgClinObject {
    uint32_t size;        // sizeof(PlgClinObject)
    const uint8_t* bytes; // copy of the object's bytes
    uint32_t length;
    uint32_t three;        // 3
    uint32_t partCode;     // 3 text body, 5 RTF body, 4 HTML body, 2 anything else
    const char* reference; // the mail API's reference text of the message
    const char* subject;
    const FILETIME* date;
    const char* sender;
    const char* recipients;
};

extern "C" {
// 1 when the plug-in serves this interface version.
int plgClin_IsPlgVersionComp(int version);
// 1: backups are not kept by this stand-in.
int plgClin_MakeBackup(const PlgClinObject* object, void** out);
// 0 with the kept object's handle, 1 when the object could not be kept.
int plgClin_SendToQuarantine(const PlgClinObject* object, void** out);
// 0 when the kept copy was taken back.
int plgClin_DeleteObjClin(void* kept);
// Releases a handle.
int plgClin_FreeObjClin(void* kept);
}
