// Windows Sockets 2 over the host's sockets. A SOCKET is the host descriptor. Include this
// header (as Windows code includes winsock2.h) in product code only: it gives the Windows
// names of the socket functions, fd_set and the option constants as macros over the layer's
// WL_* functions, so it must not meet code that calls the host's socket API in the same file.
// The layer's own families that use host sockets include platform/win32.h alone.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

// Unsigned, so a failed call shows as INVALID_SOCKET; a Unix-style test such as s < 0 can never be
// true.
typedef UINT_PTR SOCKET;
typedef unsigned int u_int;
// As wide as the host's long: 8 bytes on an LP64 host, not the 4 of Windows. Give ioctlsocket the
// address of a real u_long, since a 4-byte variable may be overrun.
typedef unsigned long u_long;
typedef unsigned short u_short;
typedef unsigned char u_char;
// The int -1 widens to a SOCKET with all bits set. Descriptor 0 is therefore a valid socket and
// must not be taken for "none".
#define INVALID_SOCKET ((SOCKET)(~0))
#define SOCKET_ERROR (-1)
// These names alias the host's own structures, so addresses, host entries and timeouts have the
// host's layout and field widths. Fill them by field name, not from Windows byte images.
typedef struct sockaddr SOCKADDR;
typedef struct sockaddr* LPSOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN;
typedef struct hostent HOSTENT;
typedef struct hostent* LPHOSTENT;
typedef struct timeval TIMEVAL;

// Error codes.
#define WSABASEERR 10000
// Compare WSAGetLastError with these numbers, not with the errno constants: WSAEWOULDBLOCK is
// 10035, while the host's EWOULDBLOCK is a small number of its own.
#define WSAEINTR 10004L
#define WSAEBADF 10009L
#define WSAEACCES 10013L
#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAEMFILE 10024L
#define WSAEWOULDBLOCK 10035L
#define WSAEINPROGRESS 10036L
#define WSAEALREADY 10037L
#define WSAENOTSOCK 10038L
#define WSAEDESTADDRREQ 10039L
#define WSAEMSGSIZE 10040L
#define WSAEPROTOTYPE 10041L
#define WSAENOPROTOOPT 10042L
#define WSAEPROTONOSUPPORT 10043L
#define WSAESOCKTNOSUPPORT 10044L
#define WSAEOPNOTSUPP 10045L
#define WSAEAFNOSUPPORT 10047L
#define WSAEADDRINUSE 10048L
#define WSAEADDRNOTAVAIL 10049L
#define WSAENETDOWN 10050L
#define WSAENETUNREACH 10051L
#define WSAECONNABORTED 10053L
#define WSAECONNRESET 10054L
#define WSAENOBUFS 10055L
#define WSAEISCONN 10056L
#define WSAENOTCONN 10057L
#define WSAESHUTDOWN 10058L
#define WSAETIMEDOUT 10060L
#define WSAECONNREFUSED 10061L
#define WSAEHOSTUNREACH 10065L
#define WSASYSNOTREADY 10091L
#define WSAVERNOTSUPPORTED 10092L
#define WSANOTINITIALISED 10093L
#define WSAHOST_NOT_FOUND 11001L
#define WSANO_DATA 11004L

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
// The field order is that of 64-bit Windows, with the two counts and the vendor pointer ahead of
// the texts; 32-bit Windows puts them last. The + 1 in each array leaves room for the terminator.
typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

// Windows' fd_set: a counted array of at most FD_SETSIZE sockets.
#define WL_FD_SETSIZE 64
// Entries 0 to fd_count - 1 are the set, in no particular order; slots beyond the count hold
// leftovers. The limit is on how many sockets are in it, not on their values, so descriptor 500
// fits, unlike in a host bitmap of fixed size.
typedef struct WL_fd_set {
    u_int fd_count;
    SOCKET fd_array[WL_FD_SETSIZE];
} WL_fd_set;

#define WSAPROTOCOL_LEN 255
#define MAX_PROTOCOL_CHAIN 7
#define BASE_PROTOCOL 1
#define LAYERED_PROTOCOL 0
#define FROM_PROTOCOL_INFO (-1)
// ChainLen gives the kind of entry: 0 (LAYERED_PROTOCOL) is a layered provider, 1 (BASE_PROTOCOL)
// a base one, and more than 1 a chain whose catalog ids stand in ChainEntries, at most 7 of them.
typedef struct _WSAPROTOCOLCHAIN {
    int ChainLen;
    DWORD ChainEntries[MAX_PROTOCOL_CHAIN];
} WSAPROTOCOLCHAIN;
// Same fields in the same order as the W form below, apart from the character type of szProtocol.
// Change both together. Their sizes differ, so an array of one cannot be passed for the other.
typedef struct _WSAPROTOCOL_INFOA {
    DWORD dwServiceFlags1, dwServiceFlags2, dwServiceFlags3, dwServiceFlags4;
    DWORD dwProviderFlags;
    GUID ProviderId;
    DWORD dwCatalogEntryId;
    WSAPROTOCOLCHAIN ProtocolChain;
    int iVersion, iAddressFamily, iMaxSockAddr, iMinSockAddr, iSocketType, iProtocol;
    int iProtocolMaxOffset, iNetworkByteOrder, iSecurityScheme;
    DWORD dwMessageSize;
    DWORD dwProviderReserved;
    CHAR szProtocol[WSAPROTOCOL_LEN + 1];
} WSAPROTOCOL_INFOA, *LPWSAPROTOCOL_INFOA;
typedef struct _WSAPROTOCOL_INFOW {
    DWORD dwServiceFlags1, dwServiceFlags2, dwServiceFlags3, dwServiceFlags4;
    DWORD dwProviderFlags;
    GUID ProviderId;
    DWORD dwCatalogEntryId;
    WSAPROTOCOLCHAIN ProtocolChain;
    int iVersion, iAddressFamily, iMaxSockAddr, iMinSockAddr, iSocketType, iProtocol;
    int iProtocolMaxOffset, iNetworkByteOrder, iSecurityScheme;
    DWORD dwMessageSize;
    DWORD dwProviderReserved;
    WCHAR szProtocol[WSAPROTOCOL_LEN + 1];
} WSAPROTOCOL_INFOW, *LPWSAPROTOCOL_INFOW;

// The identifier is a pointer, not an inline array: copying the structure copies the address and
// not the text, so the memory it points to must outlive each copy.
typedef struct _WSANAMESPACE_INFOW {
    GUID NSProviderId;
    DWORD dwNameSpace;
    BOOL fActive;
    DWORD dwVersion;
    LPWSTR lpszIdentifier;
} WSANAMESPACE_INFOW, *LPWSANAMESPACE_INFOW;
#define NS_DNS 12

// Options as Windows numbers them; setsockopt and getsockopt translate them.
#define WL_SOL_SOCKET 0xFFFF
// These must not reach the host's setsockopt untranslated, because the numbers overlap instead of
// failing: SO_REUSEADDR is 4 here and 2 on Linux, and 2 here means SO_ACCEPTCONN.
#define WL_SO_DEBUG 0x0001
#define WL_SO_ACCEPTCONN 0x0002
#define WL_SO_REUSEADDR 0x0004
#define WL_SO_KEEPALIVE 0x0008
#define WL_SO_DONTROUTE 0x0010
#define WL_SO_BROADCAST 0x0020
#define WL_SO_LINGER 0x0080
#define WL_SO_OOBINLINE 0x0100
#define WL_SO_SNDBUF 0x1001
#define WL_SO_RCVBUF 0x1002
#define WL_SO_SNDTIMEO 0x1005
#define WL_SO_RCVTIMEO 0x1006
#define WL_SO_ERROR 0x1007
#define WL_SO_TYPE 0x1008
// Shares the value 1 with WL_SO_DEBUG; the level passed beside it (IPPROTO_TCP or SOL_SOCKET)
// tells the two apart, so a translation must look at both.
#define WL_TCP_NODELAY 0x0001
#define WL_FIONBIO 0x8004667Eu
#define WL_FIONREAD 0x4004667Fu
#define WL_SD_RECEIVE 0
#define WL_SD_SEND 1
#define WL_SD_BOTH 2

WL_API int WINAPI WSAStartup(WORD version, LPWSADATA data); // 1.1 and 2.2; counted
// Undoes one WSAStartup. After two successful startups the first cleanup leaves the sockets layer
// usable, and the second one ends it.
WL_API int WINAPI WSACleanup(void);
// Read it right after the failing call, before another socket call on the same thread can replace
// the value.
WL_API int WINAPI WSAGetLastError(void); // the thread's last error
WL_API void WINAPI WSASetLastError(int error);

// The WL_ prefix is needed because the host headers above already declare these names with other
// parameter types. Functions the host lacks, such as closesocket and ioctlsocket, carry their
// Windows names directly.
WL_API SOCKET WINAPI WL_socket(int af, int type, int protocol);
WL_API int WINAPI closesocket(SOCKET s);
WL_API int WINAPI WL_bind(SOCKET s, const struct sockaddr* name, int length);
WL_API int WINAPI WL_listen(SOCKET s, int backlog);
// `length` goes both ways: the caller sets it to the size of the address buffer, and the call
// stores the size of the peer's address. It is an int here, not the host's socklen_t.
WL_API SOCKET WINAPI WL_accept(SOCKET s, struct sockaddr* address, int* length);
WL_API int WINAPI WL_connect(SOCKET s, const struct sockaddr* name, int length);
// On a stream socket the count returned may be smaller than `length`, so callers loop until
// everything is sent.
WL_API int WINAPI WL_send(SOCKET s, const char* buffer, int length, int flags);
// On a stream socket 0 means that the peer closed its side in order; SOCKET_ERROR is the failure
// value. Data may arrive in smaller pieces than the sender wrote.
WL_API int WINAPI WL_recv(SOCKET s, char* buffer, int length, int flags);
WL_API int WINAPI WL_sendto(SOCKET s, const char* buffer, int length, int flags,
                            const struct sockaddr* to, int to_length);
WL_API int WINAPI WL_recvfrom(SOCKET s, char* buffer, int length, int flags, struct sockaddr* from,
                              int* from_length);
WL_API int WINAPI WL_shutdown(SOCKET s, int how);
WL_API int WINAPI WL_getsockname(SOCKET s, struct sockaddr* name, int* length);
WL_API int WINAPI WL_getpeername(SOCKET s, struct sockaddr* name, int* length);
// SOL_SOCKET 0xFFFF; SO_RCVTIMEO and SO_SNDTIMEO are a DWORD of milliseconds.
WL_API int WINAPI WL_setsockopt(SOCKET s, int level, int name, const char* value, int length);
// `length` holds the size of `value` on entry and the size of the answer on return, so set it
// again before each call.
WL_API int WINAPI WL_getsockopt(SOCKET s, int level, int name, char* value, int* length);
// With FIONBIO a nonzero argument makes the socket non-blocking and 0 makes it blocking again;
// with FIONREAD the argument receives the number of bytes waiting to be read.
WL_API int WINAPI ioctlsocket(SOCKET s, long command, u_long* argument);
// More than 64 sockets in a set, or no socket at all: 10022.
WL_API int WINAPI WL_select(int ignored, WL_fd_set* read, WL_fd_set* write, WL_fd_set* except,
                            const struct timeval* timeout);
// The membership test behind FD_ISSET. It is a function because the set is a list to search, not a
// bitmap to index.
WL_API int WINAPI __WSAFDIsSet(SOCKET s, WL_fd_set* set);
// Names from the root's drivers\etc\hosts, then the host resolver; results per thread.
WL_API struct hostent* WINAPI WL_gethostbyname(const char* name);
// The port in the result is in network byte order: port 80 reads as 0x5000 on a little-endian host
// until ntohs turns it back.
WL_API struct servent* WINAPI WL_getservbyname(const char* name, const char* protocol);
WL_API int WINAPI WL_gethostname(char* name, int length);
// Dotted parts in decimal, octal (0...) or hex (0x...), as Windows reads them.
WL_API unsigned long WINAPI WL_inet_addr(const char* text);
// The text sits in a buffer that the caller does not own: do not free it, and copy it before the
// next call, which may overwrite it.
WL_API char* WINAPI WL_inet_ntoa(struct in_addr address);

WL_API SOCKET WINAPI WSASocketA(int af, int type, int protocol, LPWSAPROTOCOL_INFOA info,
                                unsigned int group, DWORD flags);
// The protocol information a process passes to WSASocketA(FROM_PROTOCOL_INFO) to receive a
// duplicate of the socket (only that process may take it, once, within a minute).
WL_API int WINAPI WSADuplicateSocketA(SOCKET s, DWORD process_id, LPWSAPROTOCOL_INFOA info);
// No control code is implemented: 10045.
WL_API int WINAPI WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                           DWORD out_size, LPDWORD returned, LPVOID overlapped, LPVOID routine);

// The provider catalog (platform/win32/wscatalog.h has the installer functions).
WL_API int WINAPI WSAEnumProtocolsA(LPINT protocols, LPWSAPROTOCOL_INFOA buffer, LPDWORD length);
// `length` counts bytes, not entries or characters.
WL_API int WINAPI WSAEnumProtocolsW(LPINT protocols, LPWSAPROTOCOL_INFOW buffer, LPDWORD length);

#ifndef WL_WINSOCK_NO_NAMES
#undef SOL_SOCKET
#undef SO_DEBUG
#undef SO_ACCEPTCONN
#undef SO_REUSEADDR
#undef SO_KEEPALIVE
#undef SO_DONTROUTE
#undef SO_BROADCAST
#undef SO_LINGER
#undef SO_OOBINLINE
#undef SO_SNDBUF
#undef SO_RCVBUF
#undef SO_SNDTIMEO
#undef SO_RCVTIMEO
#undef SO_ERROR
#undef SO_TYPE
#undef TCP_NODELAY
#undef FD_SETSIZE
#undef FD_SET
#undef FD_CLR
#undef FD_ZERO
#undef FD_ISSET
#undef FIONBIO
#undef FIONREAD
#undef SD_RECEIVE
#undef SD_SEND
#undef SD_BOTH
// The #undef list has to come first, because the host headers define many of these names with
// other values. From here on the plain names mean the Windows numbers.
#define SOL_SOCKET WL_SOL_SOCKET
#define SO_DEBUG WL_SO_DEBUG
#define SO_ACCEPTCONN WL_SO_ACCEPTCONN
#define SO_REUSEADDR WL_SO_REUSEADDR
#define SO_KEEPALIVE WL_SO_KEEPALIVE
#define SO_DONTROUTE WL_SO_DONTROUTE
#define SO_BROADCAST WL_SO_BROADCAST
#define SO_LINGER WL_SO_LINGER
#define SO_OOBINLINE WL_SO_OOBINLINE
#define SO_SNDBUF WL_SO_SNDBUF
#define SO_RCVBUF WL_SO_RCVBUF
#define SO_SNDTIMEO WL_SO_SNDTIMEO
#define SO_RCVTIMEO WL_SO_RCVTIMEO
#define SO_ERROR WL_SO_ERROR
#define SO_TYPE WL_SO_TYPE
#define TCP_NODELAY WL_TCP_NODELAY
// The cast fits ioctlsocket's long parameter. The value is 2147772030 where long has 64 bits and
// -2147195266 where it has 32, so compare commands as the same type.
#define FIONBIO ((long)WL_FIONBIO)
#define FIONREAD ((long)WL_FIONREAD)
#define SD_RECEIVE WL_SD_RECEIVE
#define SD_SEND WL_SD_SEND
#define SD_BOTH WL_SD_BOTH
// A program that defines a larger FD_SETSIZE before the include, as Windows allows, gets no larger
// set: its value is dropped by the #undef and 64 applies.
#define FD_SETSIZE WL_FD_SETSIZE
#define fd_set WL_fd_set
// Resets the count alone; the old sockets stay in the array but are outside the set.
#define FD_ZERO(set) (((WL_fd_set*)(set))->fd_count = 0)
#define FD_ISSET(s, set) __WSAFDIsSet((SOCKET)(s), (WL_fd_set*)(set))
// Adds a socket once and drops it silently when 64 are present. With {5, 7}, adding 7 stops the
// scan at index 1 and changes nothing; adding 9 runs to index 2, equal to the count, and stores it
// there. `s` is evaluated several times, so pass a plain variable, not a call.
#define FD_SET(s, set)                                                                             \
    do {                                                                                           \
        WL_fd_set* wl_set_ = (WL_fd_set*)(set);                                                    \
        u_int wl_i_;                                                                               \
        for (wl_i_ = 0; wl_i_ < wl_set_->fd_count; ++wl_i_)                                        \
            if (wl_set_->fd_array[wl_i_] == (SOCKET)(s))                                           \
                break;                                                                             \
        if (wl_i_ == wl_set_->fd_count && wl_set_->fd_count < WL_FD_SETSIZE)                       \
            wl_set_->fd_array[wl_set_->fd_count++] = (SOCKET)(s);                                  \
    } while (0)
// Fills the gap with the last entry: clearing 5 from {5, 7, 9} gives {9, 7}. The order changes, so
// a loop that clears while walking upwards must look at the same index again. A socket that is not
// in the set changes nothing.
#define FD_CLR(s, set)                                                                             \
    do {                                                                                           \
        WL_fd_set* wl_set_ = (WL_fd_set*)(set);                                                    \
        for (u_int wl_i_ = 0; wl_i_ < wl_set_->fd_count; ++wl_i_)                                  \
            if (wl_set_->fd_array[wl_i_] == (SOCKET)(s)) {                                         \
                wl_set_->fd_array[wl_i_] = wl_set_->fd_array[--wl_set_->fd_count];                 \
                break;                                                                             \
            }                                                                                      \
    } while (0)
// These macros replace the bare word wherever it stands, class members and ::connect included. A
// class with a member named send or connect must be seen by its users and its definition under the
// same macros, and host socket headers must be included before this point, or their declarations
// get renamed too.
#define socket WL_socket
#define bind WL_bind
#define listen WL_listen
#define accept WL_accept
#define connect WL_connect
#define send WL_send
#define recv WL_recv
#define sendto WL_sendto
#define recvfrom WL_recvfrom
#define shutdown WL_shutdown
#define getsockname WL_getsockname
#define getpeername WL_getpeername
#define setsockopt WL_setsockopt
#define getsockopt WL_getsockopt
#define select WL_select
#define gethostbyname WL_gethostbyname
#define getservbyname WL_getservbyname
#define gethostname WL_gethostname
#define inet_addr WL_inet_addr
#define inet_ntoa WL_inet_ntoa
#endif
