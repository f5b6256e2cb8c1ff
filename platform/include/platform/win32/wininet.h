// The WinInet subset over libcurl: sessions, HTTP connections and requests, one libcurl easy
// handle per request. The host's proxy variables never apply: every request names its proxy
// (none for direct sessions) and its bypass list. Proxy passwords are never traced.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

typedef LPVOID HINTERNET;
typedef WORD INTERNET_PORT;

#define INTERNET_OPEN_TYPE_PRECONFIG 0 // the caller's HKCU Internet Settings
#define INTERNET_OPEN_TYPE_DIRECT 1
#define INTERNET_OPEN_TYPE_PROXY 3
#define INTERNET_SERVICE_HTTP 3
#define INTERNET_DEFAULT_HTTP_PORT 80
#define INTERNET_DEFAULT_HTTPS_PORT 443
#define INTERNET_INVALID_PORT_NUMBER 0

#define INTERNET_FLAG_RELOAD 0x80000000u
#define INTERNET_FLAG_NO_CACHE_WRITE 0x04000000u
#define INTERNET_FLAG_KEEP_CONNECTION 0x00400000u
#define INTERNET_FLAG_SECURE 0x00800000u
#define INTERNET_FLAG_NO_AUTH 0x00040000u
#define INTERNET_FLAG_PRAGMA_NOCACHE 0x00000100u

#define INTERNET_OPTION_CONNECT_TIMEOUT 2
#define INTERNET_OPTION_SEND_TIMEOUT 5
#define INTERNET_OPTION_RECEIVE_TIMEOUT 6
#define INTERNET_OPTION_PROXY 38
#define INTERNET_OPTION_PROXY_USERNAME 43
#define INTERNET_OPTION_PROXY_PASSWORD 44

#define HTTP_QUERY_CONTENT_TYPE 1
#define HTTP_QUERY_CONTENT_LENGTH 5
#define HTTP_QUERY_STATUS_CODE 19
#define HTTP_QUERY_STATUS_TEXT 20
#define HTTP_QUERY_RAW_HEADERS_CRLF 22
#define HTTP_QUERY_CUSTOM 65535
#define HTTP_QUERY_FLAG_NUMBER 0x20000000u

#define HTTP_STATUS_OK 200
#define HTTP_STATUS_PROXY_AUTH_REQ 407

#define ERROR_INTERNET_TIMEOUT 12002L
#define ERROR_INTERNET_INVALID_URL 12005L
#define ERROR_INTERNET_NAME_NOT_RESOLVED 12007L
#define ERROR_INTERNET_INVALID_OPTION 12009L
#define ERROR_INTERNET_INCORRECT_HANDLE_TYPE 12018L
#define ERROR_INTERNET_CANNOT_CONNECT 12029L
#define ERROR_INTERNET_CONNECTION_ABORTED 12030L
#define ERROR_HTTP_HEADER_NOT_FOUND 12150L
#define ERROR_HTTP_INVALID_SERVER_RESPONSE 12152L

typedef struct {
    DWORD dwAccessType;
    LPCSTR lpszProxy;
    LPCSTR lpszProxyBypass;
} INTERNET_PROXY_INFO;

// DIRECT, PROXY ("host:port", or "http=host:port;https=host:port") or PRECONFIG
// (ProxyEnable, ProxyServer in either form and ProxyOverride of the caller's HKCU
// Software\Microsoft\Windows\CurrentVersion\Internet Settings).
WL_API HINTERNET WINAPI InternetOpenA(LPCSTR agent, DWORD access, LPCSTR proxy, LPCSTR bypass,
                                      DWORD flags);
// HTTP only; the connection takes the session's options.
WL_API HINTERNET WINAPI InternetConnectA(HINTERNET session, LPCSTR server, INTERNET_PORT port,
                                         LPCSTR user, LPCSTR password, DWORD service, DWORD flags,
                                         DWORD_PTR context);
WL_API HINTERNET WINAPI HttpOpenRequestA(HINTERNET connection, LPCSTR verb, LPCSTR object,
                                         LPCSTR version, LPCSTR referrer, LPCSTR* accept,
                                         DWORD flags, DWORD_PTR context);
// Performs the request. TRUE for every status the server (or proxy, 407 included) answers;
// FALSE with 12002 (timeout), 12007 (name), 12029 (cannot connect), 12030 (connection closed
// early) or 12152 (no HTTP answer).
WL_API BOOL WINAPI HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headers_length,
                                    LPVOID optional, DWORD optional_length);
// Text answers copy with the terminator (122 and the bytes needed when short);
// HTTP_QUERY_FLAG_NUMBER gives a DWORD.
WL_API BOOL WINAPI HttpQueryInfoA(HINTERNET request, DWORD level, LPVOID buffer, LPDWORD length,
                                  LPDWORD index);
// The body; TRUE with 0 bytes at its end.
WL_API BOOL WINAPI InternetReadFile(HINTERNET request, LPVOID buffer, DWORD size, LPDWORD read);
// Options 2, 5, 6 (milliseconds), 38 (INTERNET_PROXY_INFO), 43, 44; set on a session they
// pass to its later connections and requests.
WL_API BOOL WINAPI InternetSetOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length);
WL_API BOOL WINAPI InternetQueryOptionA(HINTERNET handle, DWORD option, LPVOID buffer,
                                        LPDWORD length);
WL_API BOOL WINAPI InternetCloseHandle(HINTERNET handle);
WL_API DWORD WINAPI InternetAttemptConnect(DWORD reserved); // ERROR_SUCCESS
