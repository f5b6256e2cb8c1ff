// The Winsock service provider catalog: protocol entries and name-space providers kept in the
// machine root's registry (SYSTEM\CurrentControlSet\Services\WinSock2\Parameters), a 32-bit
// and a 64-bit catalog apart; each process sees the one of its bitness. The catalog is data:
// sockets never pass through a layered provider. First use of an empty root seeds the base
// entries of a fresh Windows (TCP, UDP and raw over IPv4 and IPv6, ids from 1001) and the
// TCP/IP name space. Include after platform/win32/winsock.h.
#pragma once

#include "platform/win32/winsock.h"

// SOCKET_ERROR and *error 10055 with the bytes needed when the buffer is missing or short.
// Layered entries (chain length 0) are listed; `protocols` (0-terminated) filters by protocol.
WL_API int WINAPI WSCEnumProtocols(LPINT protocols, LPWSAPROTOCOL_INFOW buffer, LPDWORD length,
                                   LPINT error);
// The 32-bit catalog from a 64-bit process.
WL_API int WINAPI WSCEnumProtocols32(LPINT protocols, LPWSAPROTOCOL_INFOW buffer, LPDWORD length,
                                     LPINT error);
// A provider's DLL path (unexpanded); *length in characters. Short: 10014 and the length
// needed; unknown GUID: 10022.
WL_API int WINAPI WSCGetProviderPath(LPGUID provider, LPWSTR path, LPINT length, LPINT error);
// Adds the entries with new catalog ids under `provider`; 10022 when the GUID is installed.
WL_API int WINAPI WSCInstallProvider(LPGUID provider, LPCWSTR path, const WSAPROTOCOL_INFOW* list,
                                     DWORD count, LPINT error);
// The same in both catalogs (64-bit installers).
WL_API int WINAPI WSCInstallProvider64_32(LPGUID provider, LPCWSTR path,
                                          const WSAPROTOCOL_INFOW* list, DWORD count, LPINT error);
// Removes every entry of the GUID; 10022 when there is none.
WL_API int WINAPI WSCDeinstallProvider(LPGUID provider, LPINT error);
// Reorders the catalog: `ids` must be a permutation of its catalog ids. Returns the code
// (0, or 10022) itself.
WL_API int WINAPI WSCWriteProviderOrder(LPDWORD ids, DWORD count);

// SOCKET_ERROR with 10014 and the bytes needed when the buffer is missing or short; else
// the count. Needs WSAStartup.
WL_API int WINAPI WSAEnumNameSpaceProvidersW(LPDWORD length, LPWSANAMESPACE_INFOW buffer);
WL_API int WINAPI WSCInstallNameSpace(LPWSTR identifier, LPWSTR path, DWORD name_space,
                                      DWORD version, LPGUID provider);
WL_API int WINAPI WSCUnInstallNameSpace(LPGUID provider);
