// Small companions of the scan object: the cloud library's communications object over
// QMComm.dll, the product identity record handed to the scanning library, Base64 decoding of
// mail item texts, token SIDs and the management agent's install folder.
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace demandscan {

// {A5DE3A6B-8661-4D22-9305-D18029CB252A}, {41524153-C449-4344-BF49-08EEE6DECFE6},
// {B4FCF314-A36D-45A7-8D2A-1CE561BA68B6}
extern const CLSID kClsidQmComm;
extern const IID kIidQmComm;
extern const IID kIidQmCommProxy;

// The cloud library's object with its proxy settings. The library is loaded by full path from
// the install folder, and only when it passes the file-trust check.
class CObjetoComunicaciones {
public:
    CObjetoComunicaciones();
    ~CObjetoComunicaciones();
    CObjetoComunicaciones(const CObjetoComunicaciones&) = delete;
    CObjetoComunicaciones& operator=(const CObjetoComunicaciones&) = delete;

    void SetServer(const char* text) { server_ = text ? text : ""; }
    void SetUser(const char* text) { user_ = text ? text : ""; }
    void SetPassword(const char* text) { password_ = text ? text : ""; }
    void SetPort(uint32_t port) { port_ = port; }
    void SetConnectionKind(uint32_t kind) { kind_ = kind; } // 1 direct, 3 through a proxy
    // Applies the settings through the proxy interface (slots 16, 12, 13, 14, 15) and returns
    // the library object; null when there is none.
    IUnknown* Objeto();

private:
    void Release();
    HMODULE module_ = nullptr;
    IUnknown* object_ = nullptr;
    bool comInitialised_ = false;
    std::string server_, user_, password_;
    uint32_t port_ = 0, kind_ = 1;
};

struct ProductIdentityRecord {
    uint32_t size;          // 12
    char* identity;         // 33 bytes
    char* installationHash; // 33 bytes
};
// "%04d%s%s%s" of the setup key's PRODUCTID, its "Normal" text, the tag and the file version
// of this program in the setup folder; the hash of the setup folder. Free with
// FreeProductIdentity.
void GetProductIdentity(const char* tag, ProductIdentityRecord* record);
void FreeProductIdentity(ProductIdentityRecord* record);

// Standard Base64 up to the first "="; the bytes written (0 for a null output). `output`
// must hold 3 bytes per 4 characters.
int Base64Decode(const char* text, uint8_t* output);

// The token user's SID text; empty when it cannot be read.
std::string GetTokenUserSidString(HANDLE token);
// The agent's "InstallPath" (product 8: the network agent's key first), quotes removed.
bool GetAdminAgentInstallPath(char* buffer, size_t size);
// "InstallPath" of the agent key with a backslash appended; empty when the key is missing.
std::string GetAgentInstallPath();

} // namespace demandscan
