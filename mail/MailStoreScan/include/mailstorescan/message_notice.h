// The notice written into a message's plain body through the messaging library: the text in
// front of the body or after it, the attachments' rendering positions moved past a text put in
// front, the RTF brought in line with the new body, the message saved and kept open.
#pragma once

#include "mapi32.h"

namespace mailscan {

// The messaging functions the notice needs, bound from "MAPI32.dll" (the system's copy).
struct MapiCalls {
    decltype(&HrGetOneProp) getOneProp = nullptr;
    decltype(&HrSetOneProp) setOneProp = nullptr;
    decltype(&HrQueryAllRows) queryAllRows = nullptr;
    decltype(&FreeProws) freeRows = nullptr;
    decltype(&MAPIFreeBuffer) freeBuffer = nullptr;
    decltype(&RTFSync) rtfSync = nullptr;
    decltype(&HrOpenFolderByPath) openFolderByPath = nullptr; // the store's folder helper
    bool bound() const {
        return getOneProp && setOneProp && queryAllRows && freeRows && freeBuffer && rtfSync;
    }
};
// Binds them from a loaded library (each decorated name first, then the plain one).
MapiCalls BindMapiCalls(HMODULE library);

// Where the notice goes: 3 after the body, anything else in front of it.
inline constexpr int kNoticeAtEnd = 3;
// The server version a store may carry (a 64-bit value).
inline constexpr ULONG kPrServerVersion = PROP_TAG(PT_I8, 0x664B);

// RTF synchronisation flags for a server version (`known` false when the message has none)
// and the mail client's version code: 2 for servers below 6 and for clients up to 4, else 3.
ULONG RtfSyncFlags(bool known, unsigned long long serverVersion, int clientVersionCode);

// 0 done, 8 the body could not be changed, 9 an unexpected failure.
int Ex_InsertarNotificacionEnMensaje(const MapiCalls& mapi, IMessage* message, const char* text,
                                     int position, int clientVersionCode);

} // namespace mailscan
