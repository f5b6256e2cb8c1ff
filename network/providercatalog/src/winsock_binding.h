// ws2_32 bound at run time: a reference-counted binding (0 unbound, n > 0 bound, -1 failed for
// good) and wrappers that call each function under the library's critical section, answering
// the failure value while the binding is not held.
#pragma once

#include "platform/win32.h"
#include "platform/win32/winsock.h"

namespace providercatalog {

// 0 or code 8.
int BindWinsock();
void UnbindWinsock();
// Bind and WSAStartup 2.2: 0, 8 or -1 (unbound again on failure).
int StartUp();
// WSACleanup and unbind.
void ShutDown();

namespace ws {
int Startup();
int Cleanup();
int LastError();
int EnumProtocols(LPWSAPROTOCOL_INFOW buffer, LPDWORD length, LPINT error);
int GetProviderPath(LPGUID provider, LPWSTR path, LPINT length, LPINT error);
int DeinstallProvider(LPGUID provider, LPINT error);
int EnumNameSpaceProviders(LPDWORD length, LPWSANAMESPACE_INFOW buffer);
int UnInstallNameSpace(LPGUID provider);
} // namespace ws

} // namespace providercatalog
