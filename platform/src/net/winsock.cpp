// Windows Sockets over the host's sockets: start-up counting, errno mapped to WSA codes,
// Windows option numbers and fd_set, names from the root's hosts file, duplication of a
// socket into another process over a Unix socket of the root.
#define WL_WINSOCK_NO_NAMES
#include "core/textconv.h"
#include "platform/win32/winsock.h"
#include "platform/win32.h"

#include "core/objects.h"
#include "kernel/paths.h"
#include "core/root.h"
#include "wsock_internal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace winlayer {
namespace {

// Lets Windows socket calls run on the host's own descriptors: a SOCKET is the descriptor number
// in another type. Socket calls first check the start-up count kept here, then turn the SOCKET
// back into a descriptor, translate flags or structures, call the host and store a translated
// error code as the last error. Name lookups return pointers into one buffer per thread, so a
// later lookup on that thread replaces the earlier answer. Duplication hands over a token: the
// giving side serves a copy of the descriptor from a background thread, and WSASocketA in the
// receiving process collects it.
std::atomic<int> g_startups{0};

// Several host errors may share one code, and an unlisted one becomes WSAEINVAL, so the mapping
// cannot be reversed. EWOULDBLOCK needs no case of its own because on Linux it is the same number
// as EAGAIN.
int wsa_from_errno(int e) {
    switch (e) {
    case EINTR:
        return WSAEINTR;
    case EBADF:
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EACCES:
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    case EAGAIN:
        return WSAEWOULDBLOCK;
    case EINPROGRESS:
        return WSAEWOULDBLOCK; // a non-blocking connect under way, as Windows reports it
    case EALREADY:
        return WSAEALREADY;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ECONNABORTED:
        return WSAECONNABORTED;
    // Sends pass MSG_NOSIGNAL, so writing to a connection the peer has closed comes back as EPIPE,
    // and the caller sees it as a reset.
    case ECONNRESET:
    case EPIPE:
        return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    default:
        return WSAEINVAL;
    }
}

// Fails the call with the code of errno; a blocking socket's timeout is WSAETIMEDOUT.
int fail_errno(int fd = -1) {
    // Taken before anything else, since the fcntl below may overwrite errno.
    int e = errno;
    int code = wsa_from_errno(e);
    // EAGAIN on a descriptor without O_NONBLOCK can only mean that its send or receive timeout ran
    // out. Callers that pass no descriptor skip this test and report WSAEWOULDBLOCK.
    if ((e == EAGAIN || e == EWOULDBLOCK) && fd >= 0) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && !(flags & O_NONBLOCK))
            code = WSAETIMEDOUT;
    }
    SetLastError(static_cast<DWORD>(code));
    return SOCKET_ERROR;
}

// Returns SOCKET_ERROR so that int functions can fail in one return statement. Functions that
// return a SOCKET or a pointer have to set the error and return their own failure value.
int wsa_fail(int code) {
    SetLastError(static_cast<DWORD>(code));
    return SOCKET_ERROR;
}

// Sets the error itself when the count is zero, so callers only return their failure value.
bool started() {
    if (g_startups.load() > 0)
        return true;
    SetLastError(WSANOTINITIALISED);
    return false;
}

// A value above INT32_MAX, INVALID_SOCKET among them, becomes -1. The host then refuses it with
// EBADF, which maps to WSAENOTSOCK, instead of acting on a truncated number that might belong to
// another descriptor.
int fd_of(SOCKET s) {
    return s > static_cast<SOCKET>(INT32_MAX) ? -1 : static_cast<int>(s);
}

// Windows option -> host level and name.
bool host_option(int level, int name, int& hlevel, int& hname) {
    // The Windows numbers for this level differ from the host's, so each option is translated by
    // name, and one that is not listed is refused rather than passed through with a number that
    // means something else.
    if (level == WL_SOL_SOCKET) {
        hlevel = SOL_SOCKET;
        switch (name) {
        case WL_SO_DEBUG:
            hname = SO_DEBUG;
            return true;
        case WL_SO_ACCEPTCONN:
            hname = SO_ACCEPTCONN;
            return true;
        case WL_SO_REUSEADDR:
            hname = SO_REUSEADDR;
            return true;
        case WL_SO_KEEPALIVE:
            hname = SO_KEEPALIVE;
            return true;
        case WL_SO_DONTROUTE:
            hname = SO_DONTROUTE;
            return true;
        case WL_SO_BROADCAST:
            hname = SO_BROADCAST;
            return true;
        case WL_SO_LINGER:
            hname = SO_LINGER;
            return true;
        case WL_SO_OOBINLINE:
            hname = SO_OOBINLINE;
            return true;
        case WL_SO_SNDBUF:
            hname = SO_SNDBUF;
            return true;
        case WL_SO_RCVBUF:
            hname = SO_RCVBUF;
            return true;
        case WL_SO_SNDTIMEO:
            hname = SO_SNDTIMEO;
            return true;
        case WL_SO_RCVTIMEO:
            hname = SO_RCVTIMEO;
            return true;
        case WL_SO_ERROR:
            hname = SO_ERROR;
            return true;
        case WL_SO_TYPE:
            hname = SO_TYPE;
            return true;
        }
        return false;
    }
    // TCP_NODELAY is the one TCP option accepted. Any other reaches the last return, where the
    // level test gives false and the caller reports WSAENOPROTOOPT.
    if (level == IPPROTO_TCP && name == WL_TCP_NODELAY) {
        hlevel = IPPROTO_TCP;
        hname = TCP_NODELAY;
        return true;
    }
    hlevel = level; // IPPROTO_IP options keep their numbers where they agree
    hname = name;
    return level == IPPROTO_IP;
}

// ---- names ----

struct HostBuffer {
    // The entry holds raw pointers into the strings and vectors beside it, so those must be filled
    // before the pointers are taken and must stay unchanged while the caller reads the result.
    hostent entry{};
    std::string name;
    std::vector<std::string> alias_text;
    std::vector<char*> aliases;
    std::vector<in_addr> addresses;
    std::vector<char*> address_list;
    std::string ntoa;
    servent service{};
    std::string service_name, service_proto;
    // An alias list with only its terminating null, shared by the host and service answers,
    // because callers walk the list until they meet a null.
    char* no_aliases[1] = {nullptr};
};

// One buffer for each thread, so lookups on different threads do not disturb each other, while the
// returned pointers outlive the call without the caller having to free them.
HostBuffer& per_thread() {
    thread_local HostBuffer b;
    return b;
}

// Addresses for a name in the root's hosts file.
bool hosts_file_lookup(const std::string& name, std::string& canonical, std::vector<in_addr>& out) {
    std::string host;
    // When this gives false, or the file cannot be opened or does not name the host, the result is
    // false and WL_gethostbyname goes on to the host's resolver.
    if (!host_path("C:\\Windows\\System32\\drivers\\etc\\hosts", host))
        return false;
    std::ifstream in(host);
    const std::string want = ascii_lower(name);
    for (std::string line; std::getline(in, line);) {
        // With no '#' in the line, find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string ip, n;
        if (!(words >> ip))
            continue;
        in_addr a;
        // Lines whose first word is not a dotted IPv4 address, IPv6 ones included, are skipped.
        if (inet_pton(AF_INET, ip.c_str(), &a) != 1)
            continue;
        while (words >> n)
            if (ascii_lower(n) == want) {
                if (out.empty())
                    canonical = n;
                out.push_back(a);
                break;
            }
    }
    return !out.empty();
}

// Copies name and addresses into the thread's buffer, so the arguments may be locals of the
// caller.
hostent* fill_host(const std::string& name, const std::vector<in_addr>& addresses) {
    HostBuffer& b = per_thread();
    b.name = name;
    b.addresses = addresses;
    b.address_list.clear();
    // The pointers refer to the buffer's own copy and are taken after the assignment above, which
    // may move the vector's storage. The null pushed afterwards ends the list for the caller.
    for (in_addr& a : b.addresses)
        b.address_list.push_back(reinterpret_cast<char*>(&a));
    b.address_list.push_back(nullptr);
    b.entry.h_name = b.name.data();
    b.entry.h_aliases = b.no_aliases;
    b.entry.h_addrtype = AF_INET;
    b.entry.h_length = 4;
    b.entry.h_addr_list = b.address_list.data();
    return &b.entry;
}

// inet_addr's reading of one part: decimal, 0 octal, 0x hex.
bool read_part(const char*& p, uint64_t& value) {
    int base = 10;
    if (*p == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (*p == '0') {
        // The leading 0 is not skipped, so it counts as a digit and a plain "0" is valid. "010"
        // reads as 8, and "08" fails because 8 is not an octal digit.
        base = 8;
    }
    bool any = false;
    value = 0;
    for (;; ++p) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            break;
        if (d >= base)
            return false;
        value = value * base + d;
        // Checked after every digit, so value is at most 32 bits wide before the next
        // multiplication and the 64-bit arithmetic cannot overflow.
        if (value > 0xFFFFFFFFull)
            return false;
        any = true;
    }
    // At least one digit is required, so an empty part or a bare "0x" fails. On success p stands
    // on the first character that is not a digit, which WL_inet_addr examines next.
    return any || base == 16 ? any : false;
}

// ---- duplication ----

std::string dup_socket_path(uint32_t token) {
    char name[64];
    std::snprintf(name, sizeof name, "/winsock/dup-%08x", token);
    return machine_root() + name;
}

bool send_fd(int channel, int fd) {
    // A stream socket carries a descriptor only along with ordinary data, so one byte goes with
    // it. Its value is not examined; receive_fd only checks that exactly one byte arrived.
    char byte = 'S';
    iovec io{&byte, 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    // MSG_NOSIGNAL makes a peer that has already gone an error return instead of a SIGPIPE that
    // could end the process.
    return sendmsg(channel, &msg, MSG_NOSIGNAL) == 1;
}

int receive_fd(int channel) {
    char byte;
    iovec io{&byte, 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // When the other side closes without sending, recvmsg returns 0 and this gives -1. That is how
    // a process refused by offer_duplicate learns of it.
    if (recvmsg(channel, &msg, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int fd;
            // The kernel has already installed the descriptor under a number of this process, and
            // whoever receives that number must close it.
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            return fd;
        }
    return -1;
}

// Serves one duplicate of `fd` to the process `pid` on a Unix socket of the root, for a minute.
bool offer_duplicate(int fd, DWORD pid, uint32_t& token) {
    std::random_device rd;
    // The low bit is forced on so that the token is never zero, because WSASocketA takes a zero
    // dwProviderReserved to mean there is no duplicate to collect.
    token = rd() | 1;
    const std::string path = dup_socket_path(token);
    make_dirs(machine_root() + "/winsock");
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit with its terminating zero, which the copy below includes; hence >= and not
    // >.
    if (listener < 0 || path.size() >= sizeof addr.sun_path) {
        if (listener >= 0)
            ::close(listener);
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 4) != 0) {
        ::close(listener);
        return false;
    }
    // The thread serves its own copy, so the caller may close the original socket as soon as this
    // function returns, and the connection stays open until the copy is collected or the minute is
    // over.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        ::close(listener);
        ::unlink(path.c_str());
        return false;
    }
    // Everything is captured by value because the thread outlives this call. From here on it owns
    // the listener, the copy and the path, and it cleans up all three on either way out of the
    // loop.
    std::thread([listener, copy, pid, path] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{listener, POLLIN, 0};
            // The half-second wait lets the deadline be looked at again while nobody connects, so
            // the thread ends at most about half a second late.
            if (::poll(&p, 1, 500) <= 0)
                continue;
            int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0)
                continue;
            ucred cred{};
            socklen_t len = sizeof cred;
            // Only the process named by the caller may take the socket.
            const bool allowed = getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                                 static_cast<DWORD>(cred.pid) == pid;
            const bool sent = allowed && send_fd(peer, copy);
            ::close(peer);
            // The offer ends only after a successful send. A refused process or a failed send
            // leaves it open for another try until the deadline, and a token that has been used
            // cannot be used again.
            if (sent)
                break;
        }
        ::close(copy);
        ::close(listener);
        ::unlink(path.c_str());
    }).detach();
    return true;
}

// The connection has to come from the process named to WSADuplicateSocketA, since the serving side
// compares the peer's process ID. Returns -1 on any failure, otherwise a descriptor the caller
// owns.
int take_duplicate(uint32_t token) {
    const std::string path = dup_socket_path(token);
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (s < 0 || path.size() >= sizeof addr.sun_path) {
        if (s >= 0)
            ::close(s);
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = -1;
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // Limits the wait to ten seconds, so a serving process that accepts nothing does not block
        // this call for good.
        timeval tv{10, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        fd = receive_fd(s);
    }
    ::close(s);
    return fd;
}

} // namespace

// Gives code outside this unnamed namespace the same test, including its effect of setting
// WSANOTINITIALISED when the answer is false.
bool winsock_started() {
    return started();
}

} // namespace winlayer

using namespace winlayer;

// Failures are returned directly and not stored as the last error, as the Windows call does. Only
// a successful call raises the count, and each one needs its own WSACleanup.
WL_API int WINAPI WSAStartup(WORD version, LPWSADATA data) {
    if (!data)
        return WSAEFAULT;
    // The major version is in the low byte: 0x0202 asks for 2.2 and 0x0101 for 1.1.
    const BYTE major = LOBYTE(version), minor = HIBYTE(version);
    if (major < 1 || (major == 1 && minor < 1))
        return WSAVERNOTSUPPORTED;
    std::memset(data, 0, sizeof *data);
    // Settles on a version no higher than 2.2. A request for 2.0 stays 2.0, 3.0 becomes 2.2, and
    // any accepted 1.x becomes 1.1 through the next test.
    data->wVersion = (major > 2 || (major == 2 && minor >= 2)) ? MAKEWORD(2, 2) : version;
    if (major == 1)
        data->wVersion = MAKEWORD(1, 1);
    data->wHighVersion = MAKEWORD(2, 2);
    // These two limits have meaning only for version 1 callers; from version 2 on they are
    // reported as zero.
    data->iMaxSockets = major == 1 ? 32767 : 0;
    data->iMaxUdpDg = major == 1 ? 65467 : 0;
    std::snprintf(data->szDescription, sizeof data->szDescription, "WinSock 2.0");
    std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
    g_startups++;
    return 0;
}

WL_API int WINAPI WSACleanup(void) {
    int now = g_startups.load();
    // Lowers the count only while it is positive. A failed exchange reloads now, so two threads
    // cleaning up at once cannot take the count below zero, and a surplus call fails.
    while (now > 0 && !g_startups.compare_exchange_weak(now, now - 1)) {
    }
    if (now <= 0)
        return wsa_fail(WSANOTINITIALISED);
    return 0;
}

// Socket errors share the value of GetLastError, so a caller must read the code before another
// call replaces it.
WL_API int WINAPI WSAGetLastError(void) {
    return static_cast<int>(GetLastError());
}

WL_API void WINAPI WSASetLastError(int error) {
    SetLastError(static_cast<DWORD>(error));
}

WL_API SOCKET WINAPI WL_socket(int af, int type, int protocol) {
    if (!started())
        return INVALID_SOCKET;
    // SOCK_CLOEXEC keeps the descriptor out of programs started by exec; another process gets it
    // through WSADuplicateSocketA instead.
    int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        fail_errno();
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(fd);
}

WL_API int WINAPI closesocket(SOCKET s) {
    if (!started())
        return SOCKET_ERROR;
    int fd = fd_of(s);
    struct stat st;
    // Descriptors of files and sockets share one number range on the host, so the type is checked
    // first. Otherwise a stale or wrong SOCKET value could close an ordinary file.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return wsa_fail(WSAENOTSOCK);
    return ::close(fd) == 0 ? 0 : fail_errno();
}

WL_API int WINAPI WL_bind(SOCKET s, const sockaddr* name, int length) {
    if (!started())
        return SOCKET_ERROR;
    return ::bind(fd_of(s), name, static_cast<socklen_t>(length)) == 0 ? 0 : fail_errno();
}

WL_API int WINAPI WL_listen(SOCKET s, int backlog) {
    if (!started())
        return SOCKET_ERROR;
    return ::listen(fd_of(s), backlog) == 0 ? 0 : fail_errno();
}

WL_API SOCKET WINAPI WL_accept(SOCKET s, sockaddr* address, int* length) {
    if (!started())
        return INVALID_SOCKET;
    // The length goes in as the room at address and comes out as the size of the peer's address.
    // It is written back only on success.
    socklen_t len = length ? static_cast<socklen_t>(*length) : 0;
    int fd = ::accept4(fd_of(s), address, length ? &len : nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        fail_errno(fd_of(s));
        return INVALID_SOCKET;
    }
    if (length)
        *length = static_cast<int>(len);
    return static_cast<SOCKET>(fd);
}

WL_API int WINAPI WL_connect(SOCKET s, const sockaddr* name, int length) {
    if (!started())
        return SOCKET_ERROR;
    // On a non-blocking socket the host answers EINPROGRESS, which becomes WSAEWOULDBLOCK. The
    // caller then waits for the socket in the write set of WL_select and reads the outcome with
    // SO_ERROR.
    return ::connect(fd_of(s), name, static_cast<socklen_t>(length)) == 0 ? 0 : fail_errno();
}

WL_API int WINAPI WL_send(SOCKET s, const char* buffer, int length, int flags) {
    if (!started())
        return SOCKET_ERROR;
    // A negative length is sent as 0, since converting it to size_t would give a huge count. Of
    // the caller's flags only MSG_OOB is passed on.
    ssize_t n = ::send(fd_of(s), buffer, static_cast<size_t>(std::max(length, 0)),
                       (flags & MSG_OOB) | MSG_NOSIGNAL);
    return n < 0 ? fail_errno(fd_of(s)) : static_cast<int>(n);
}

WL_API int WINAPI WL_recv(SOCKET s, char* buffer, int length, int flags) {
    if (!started())
        return SOCKET_ERROR;
    ssize_t n = ::recv(fd_of(s), buffer, static_cast<size_t>(std::max(length, 0)),
                       flags & (MSG_OOB | MSG_PEEK | MSG_WAITALL));
    // A result of 0 for a non-empty buffer on a stream socket means the peer has finished sending;
    // it is not an error.
    return n < 0 ? fail_errno(fd_of(s)) : static_cast<int>(n);
}

WL_API int WINAPI WL_sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to,
                            int to_length) {
    if (!started())
        return SOCKET_ERROR;
    ssize_t n = ::sendto(fd_of(s), buffer, static_cast<size_t>(std::max(length, 0)),
                         (flags & MSG_OOB) | MSG_NOSIGNAL, to, static_cast<socklen_t>(to_length));
    return n < 0 ? fail_errno(fd_of(s)) : static_cast<int>(n);
}

WL_API int WINAPI WL_recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from,
                              int* from_length) {
    if (!started())
        return SOCKET_ERROR;
    socklen_t len = from_length ? static_cast<socklen_t>(*from_length) : 0;
    ssize_t n = ::recvfrom(fd_of(s), buffer, static_cast<size_t>(std::max(length, 0)),
                           flags & (MSG_OOB | MSG_PEEK), from, from_length ? &len : nullptr);
    if (n < 0)
        return fail_errno(fd_of(s));
    if (from_length)
        *from_length = static_cast<int>(len);
    return static_cast<int>(n);
}

WL_API int WINAPI WL_shutdown(SOCKET s, int how) {
    if (!started())
        return SOCKET_ERROR;
    // Any value other than the receive and send ones closes both directions.
    const int h = how == WL_SD_RECEIVE ? SHUT_RD : how == WL_SD_SEND ? SHUT_WR : SHUT_RDWR;
    return ::shutdown(fd_of(s), h) == 0 ? 0 : fail_errno();
}

WL_API int WINAPI WL_getsockname(SOCKET s, sockaddr* name, int* length) {
    if (!started())
        return SOCKET_ERROR;
    if (!length)
        return wsa_fail(WSAEFAULT);
    socklen_t len = static_cast<socklen_t>(*length);
    if (::getsockname(fd_of(s), name, &len) != 0)
        return fail_errno();
    *length = static_cast<int>(len);
    return 0;
}

WL_API int WINAPI WL_getpeername(SOCKET s, sockaddr* name, int* length) {
    if (!started())
        return SOCKET_ERROR;
    if (!length)
        return wsa_fail(WSAEFAULT);
    socklen_t len = static_cast<socklen_t>(*length);
    if (::getpeername(fd_of(s), name, &len) != 0)
        return fail_errno();
    *length = static_cast<int>(len);
    return 0;
}

WL_API int WINAPI WL_setsockopt(SOCKET s, int level, int name, const char* value, int length) {
    if (!started())
        return SOCKET_ERROR;
    int hl, hn;
    if (!host_option(level, name, hl, hn))
        return wsa_fail(WSAENOPROTOOPT);
    // Checked after the option itself, so an unknown option with a null value reports
    // WSAENOPROTOOPT and not WSAEFAULT.
    if (!value)
        return wsa_fail(WSAEFAULT);
    if (hl == SOL_SOCKET && (hn == SO_RCVTIMEO || hn == SO_SNDTIMEO)) {
        if (length < static_cast<int>(sizeof(DWORD)))
            return wsa_fail(WSAEFAULT);
        DWORD ms;
        std::memcpy(&ms, value, sizeof ms);
        // Windows gives timeouts as a DWORD of milliseconds, the host wants seconds and
        // microseconds: 1500 becomes 1 s and 500000 us. Zero stays zero, which means no timeout on
        // both.
        timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        return ::setsockopt(fd_of(s), hl, hn, &tv, sizeof tv) == 0 ? 0 : fail_errno();
    }
    if (hl == SOL_SOCKET && hn == SO_LINGER) {
        if (length < 4)
            return wsa_fail(WSAEFAULT);
        uint16_t onoff, seconds; // Windows' linger: two u_shorts
        std::memcpy(&onoff, value, 2);
        std::memcpy(&seconds, value + 2, 2);
        // The host's structure has two ints, so the fields are widened one by one; passing the
        // caller's four bytes straight on would leave it too short.
        linger l{onoff, seconds};
        return ::setsockopt(fd_of(s), hl, hn, &l, sizeof l) == 0 ? 0 : fail_errno();
    }
    int v = 0;
    // Copies at most four bytes into a zeroed int, so a shorter value leaves the remaining bytes
    // zero and a longer one is cut.
    std::memcpy(&v, value, std::min<size_t>(sizeof v, static_cast<size_t>(std::max(length, 0))));
    // A one-byte flag is read as a number, which makes the result independent of the host's byte
    // order.
    if (length == 1)
        v = static_cast<unsigned char>(value[0]);
    return ::setsockopt(fd_of(s), hl, hn, &v, sizeof v) == 0 ? 0 : fail_errno();
}

WL_API int WINAPI WL_getsockopt(SOCKET s, int level, int name, char* value, int* length) {
    if (!started())
        return SOCKET_ERROR;
    int hl, hn;
    if (!host_option(level, name, hl, hn))
        return wsa_fail(WSAENOPROTOOPT);
    // Every answer below is written as four bytes, so a smaller buffer is refused before anything
    // is stored.
    if (!value || !length || *length < static_cast<int>(sizeof(DWORD)))
        return wsa_fail(WSAEFAULT);
    if (hl == SOL_SOCKET && (hn == SO_RCVTIMEO || hn == SO_SNDTIMEO)) {
        timeval tv{};
        socklen_t len = sizeof tv;
        if (::getsockopt(fd_of(s), hl, hn, &tv, &len) != 0)
            return fail_errno();
        // The reverse of the conversion in WL_setsockopt: 1 s and 500000 us give 1500. A remainder
        // below a millisecond is dropped.
        DWORD ms = static_cast<DWORD>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
        std::memcpy(value, &ms, sizeof ms);
        *length = sizeof ms;
        return 0;
    }
    int v = 0;
    socklen_t len = sizeof v;
    if (::getsockopt(fd_of(s), hl, hn, &v, &len) != 0)
        return fail_errno();
    // A pending error comes back as a host errno and needs the same mapping as a failed call,
    // while 0 must stay 0 because the mapping would turn it into WSAEINVAL. The level is tested
    // too, since the same number names a different option at another level.
    if (hn == SO_ERROR && hl == SOL_SOCKET && v)
        v = wsa_from_errno(v);
    std::memcpy(value, &v, sizeof v);
    *length = sizeof v;
    return 0;
}

WL_API int WINAPI ioctlsocket(SOCKET s, long command, u_long* argument) {
    if (!started())
        return SOCKET_ERROR;
    if (!argument)
        return wsa_fail(WSAEFAULT);
    const int fd = fd_of(s);
    // Only the low 32 bits are compared: where long has 64 bits, a command with its top bit set
    // may arrive sign-extended or not, and both forms must match.
    if (static_cast<uint32_t>(command) == WL_FIONBIO) {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0)
            return wsa_fail(WSAENOTSOCK);
        // Changes just the one flag and keeps the others. fail_errno later reads this flag to tell
        // a timeout from a call that would block.
        flags = *argument ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        return fcntl(fd, F_SETFL, flags) == 0 ? 0 : fail_errno();
    }
    if (static_cast<uint32_t>(command) == WL_FIONREAD) {
        int n = 0;
        if (::ioctl(fd, FIONREAD, &n) != 0)
            return fail_errno();
        *argument = static_cast<u_long>(n);
        return 0;
    }
    return wsa_fail(WSAEINVAL);
}

WL_API int WINAPI WL_select(int, WL_fd_set* read, WL_fd_set* write, WL_fd_set* except,
                            const timeval* timeout) {
    if (!started())
        return SOCKET_ERROR;
    // Works through poll, which has no upper limit on descriptor numbers, whereas the host's
    // select is bound to its fixed bit set. The first argument is ignored, as on Windows.
    WL_fd_set* sets[3] = {read, write, except};
    const short events[3] = {POLLIN, POLLOUT, POLLPRI};
    std::vector<pollfd> polls;
    for (WL_fd_set* set : sets) {
        if (!set)
            continue;
        // Checked for all sets before any is read, because a larger count would lead the loops
        // past the end of fd_array.
        if (set->fd_count > WL_FD_SETSIZE)
            return wsa_fail(WSAEINVAL);
    }
    // Entries are laid out set by set, and the loop after poll relies on exactly this order. A
    // socket that is in two sets gets two entries.
    for (int k = 0; k < 3; ++k)
        if (sets[k])
            for (u_int i = 0; i < sets[k]->fd_count; ++i)
                polls.push_back({fd_of(sets[k]->fd_array[i]), events[k], 0});
    if (polls.empty())
        return wsa_fail(WSAEINVAL);
    // No timeout means waiting without limit. Otherwise 1 s and 500000 us give 1500 ms, anything
    // under a millisecond becomes 0 and returns at once, and very long waits are capped at
    // INT32_MAX.
    int ms = -1;
    if (timeout) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0)
            return wsa_fail(WSAEINVAL);
        ms = static_cast<int>(
            std::min<long>(timeout->tv_sec * 1000L + timeout->tv_usec / 1000, INT32_MAX));
    }
    int r = ::poll(polls.data(), polls.size(), ms);
    if (r < 0)
        return fail_errno();
    // One descriptor that is not open fails the whole call, and this happens before any set is
    // rewritten, so the caller's sets are still intact.
    for (const pollfd& p : polls)
        if (p.revents & POLLNVAL)
            return wsa_fail(WSAENOTSOCK);
    int ready = 0;
    // Moves along with both loops to pair each socket with its poll entry. With read {A, B} and
    // write {A}, entries 0 and 1 belong to read and 2 to write; if A is ready for both, it counts
    // twice and the result is 2.
    size_t at = 0;
    for (int k = 0; k < 3; ++k) {
        if (!sets[k])
            continue;
        WL_fd_set kept{};
        for (u_int i = 0; i < sets[k]->fd_count; ++i, ++at) {
            const short got = polls[at].revents;
            // A hang-up or error also counts as readable and writable, so the caller wakes up and
            // meets the condition in its next call instead of waiting on.
            const bool hit = k == 0   ? (got & (POLLIN | POLLHUP | POLLERR))
                             : k == 1 ? (got & (POLLOUT | POLLERR | POLLHUP))
                                      : (got & POLLPRI);
            if (hit)
                kept.fd_array[kept.fd_count++] = sets[k]->fd_array[i];
        }
        ready += static_cast<int>(kept.fd_count);
        *sets[k] = kept;
    }
    return ready;
}

// A Windows set is an array of SOCKET values, not a bit mask, so membership is a search. The
// second bound keeps the search inside the array even if fd_count is too large.
WL_API int WINAPI __WSAFDIsSet(SOCKET s, WL_fd_set* set) {
    if (!set)
        return 0;
    for (u_int i = 0; i < set->fd_count && i < WL_FD_SETSIZE; ++i)
        if (set->fd_array[i] == s)
            return 1;
    return 0;
}

WL_API hostent* WINAPI WL_gethostbyname(const char* name) {
    if (!started())
        return nullptr;
    try {
        std::string n = name ? name : "";
        // A null or empty name asks for this machine, so its own host name is looked up instead.
        if (n.empty()) {
            char buf[256] = {};
            WL_gethostname(buf, sizeof buf);
            n = buf;
        }
        in_addr literal;
        // Only the full four-part form counts as an address here. A short form such as "127.1",
        // which WL_inet_addr accepts, goes on as a name.
        if (inet_pton(AF_INET, n.c_str(), &literal) == 1)
            return fill_host(n, {literal});
        std::string canonical;
        std::vector<in_addr> addresses;
        // Answered before the hosts file is read, so an entry for localhost there has no effect.
        if (ascii_lower(n) == "localhost")
            addresses.push_back(in_addr{htonl(INADDR_LOOPBACK)}), canonical = n;
        else if (!hosts_file_lookup(n, canonical, addresses)) {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            // Naming one socket type makes the resolver list each address once instead of once per
            // type.
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            if (getaddrinfo(n.c_str(), nullptr, &hints, &list) != 0 || !list) {
                SetLastError(WSAHOST_NOT_FOUND);
                return nullptr;
            }
            for (addrinfo* a = list; a; a = a->ai_next)
                addresses.push_back(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
            canonical = n;
            freeaddrinfo(list);
        }
        return fill_host(canonical, addresses);
    } catch (...) {
        // Exceptions such as a failed allocation must not leave through the Windows interface, so
        // they become an error code.
        SetLastError(WSAENOBUFS);
        return nullptr;
    }
}

WL_API servent* WINAPI WL_getservbyname(const char* name, const char* protocol) {
    if (!started())
        return nullptr;
    if (!name) {
        SetLastError(WSAEFAULT);
        return nullptr;
    }
    // The names are in lower case because the lookup compares them directly with the lowered
    // request.
    static const struct {
        const char* name;
        int port;
    } kServices[] = {{"ftp", 21},    {"ssh", 22},    {"telnet", 23}, {"smtp", 25},
                     {"domain", 53}, {"http", 80},   {"pop3", 110},  {"nntp", 119},
                     {"imap", 143},  {"https", 443}, {"ircd", 6667}};
    const std::string want = ascii_lower(name);
    const std::string proto = ascii_lower(protocol ? protocol : "");
    // The root's services file first, as Windows reads its own; the fixed table when the file
    // is missing or does not name the service.
    std::string host;
    if (host_path("C:\\Windows\\System32\\drivers\\etc\\services", host)) {
        std::ifstream in(host);
        for (std::string line; std::getline(in, line);) {
            line = line.substr(0, line.find('#'));
            std::istringstream words(line);
            std::string n, port_proto;
            // A line such as "http 80/tcp www" splits into n = "http" and port_proto = "80/tcp",
            // leaving the aliases in the stream. A request for "www" therefore matches and is
            // answered with the name "http".
            if (!(words >> n >> port_proto))
                continue;
            const size_t slash = port_proto.find('/');
            if (slash == std::string::npos || slash == 0)
                continue;
            const std::string p = ascii_lower(port_proto.substr(slash + 1));
            // Without a protocol from the caller, the first line that names the service wins,
            // whichever protocol it has.
            if (!proto.empty() && p != proto)
                continue;
            bool match = ascii_lower(n) == want;
            for (std::string alias; !match && words >> alias;)
                match = ascii_lower(alias) == want;
            if (!match)
                continue;
            char* end = nullptr;
            const unsigned long port = std::strtoul(port_proto.c_str(), &end, 10);
            // The number must end exactly at the slash, so "80x/tcp" is skipped, as are ports
            // outside 1 to 65535. Reading continues with the next line, which may still match.
            if (end != port_proto.c_str() + slash || port == 0 || port > 65535)
                continue;
            HostBuffer& b = per_thread();
            b.service_name = n;
            b.service_proto = p;
            b.service.s_name = b.service_name.data();
            b.service.s_aliases = b.no_aliases;
            // Stored in network byte order, as callers copy it straight into a socket address.
            b.service.s_port = htons(static_cast<uint16_t>(port));
            b.service.s_proto = b.service_proto.data();
            return &b.service;
        }
    }
    for (const auto& s : kServices)
        if (want == s.name) {
            HostBuffer& b = per_thread();
            b.service_name = s.name;
            // The table holds no protocols, so the answer repeats the one asked for, or "tcp" when
            // none was given.
            b.service_proto = protocol ? protocol : "tcp";
            b.service.s_name = b.service_name.data();
            b.service.s_aliases = b.no_aliases;
            b.service.s_port = htons(static_cast<uint16_t>(s.port));
            b.service.s_proto = b.service_proto.data();
            return &b.service;
        }
    SetLastError(WSANO_DATA);
    return nullptr;
}

WL_API int WINAPI WL_gethostname(char* name, int length) {
    if (!name || length <= 0)
        return wsa_fail(WSAEFAULT);
    char buf[MAX_PATH] = {};
    DWORD size = sizeof buf;
    if (!GetComputerNameA(buf, &size))
        std::snprintf(buf, sizeof buf, "localhost");
    std::string n = ascii_lower(buf);
    // The terminating zero needs room too: a name of 4 characters requires a length of at least 5.
    // A shorter buffer is an error and is left untouched.
    if (static_cast<int>(n.size()) >= length)
        return wsa_fail(WSAEFAULT);
    std::memcpy(name, n.c_str(), n.size() + 1);
    return 0;
}

WL_API unsigned long WINAPI WL_inet_addr(const char* text) {
    if (!text)
        return INADDR_NONE;
    const char* p = text;
    uint64_t parts[4];
    int count = 0;
    for (;;) {
        // The count is tested first so that a fifth part, as after the last dot of "1.2.3.4.", is
        // refused before it could be written past the array.
        if (count == 4 || !read_part(p, parts[count]))
            return INADDR_NONE;
        ++count;
        if (*p != '.')
            break;
        ++p;
    }
    while (*p == ' ' || *p == '\t')
        ++p;
    // Blanks may follow the address, but any other text makes it invalid.
    if (*p)
        return INADDR_NONE;
    uint64_t v = 0;
    switch (count) {
    case 1:
        v = parts[0];
        break;
    case 2:
        if (parts[0] > 255 || parts[1] > 0xFFFFFF)
            return INADDR_NONE;
        v = parts[0] << 24 | parts[1];
        break;
    case 3:
        if (parts[0] > 255 || parts[1] > 255 || parts[2] > 0xFFFF)
            return INADDR_NONE;
        v = parts[0] << 24 | parts[1] << 16 | parts[2];
        break;
    case 4:
        for (int i = 0; i < 4; ++i)
            if (parts[i] > 255)
                return INADDR_NONE;
        v = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
        break;
    }
    return htonl(static_cast<uint32_t>(v));
}

// The text lives in the thread's buffer and is replaced by the next call on that thread, so a
// caller who needs two at once must copy the first.
WL_API char* WINAPI WL_inet_ntoa(in_addr address) {
    HostBuffer& b = per_thread();
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, buf, sizeof buf);
    b.ntoa = buf;
    return b.ntoa.data();
}

WL_API SOCKET WINAPI WSASocketA(int af, int type, int protocol, LPWSAPROTOCOL_INFOA info,
                                unsigned int, DWORD) {
    if (!started())
        return INVALID_SOCKET;
    // A non-zero value here is the token left by WSADuplicateSocketA. The socket already exists,
    // so family, type and protocol are ignored and the descriptor is collected.
    if (info && info->dwProviderReserved) {
        int fd = take_duplicate(info->dwProviderReserved);
        if (fd < 0) {
            SetLastError(WSAEINVAL);
            return INVALID_SOCKET;
        }
        return static_cast<SOCKET>(fd);
    }
    if (info) {
        // Only arguments given as FROM_PROTOCOL_INFO are filled from the record; explicit ones
        // take precedence.
        if (af == FROM_PROTOCOL_INFO)
            af = info->iAddressFamily;
        if (type == FROM_PROTOCOL_INFO)
            type = info->iSocketType;
        if (protocol == FROM_PROTOCOL_INFO)
            protocol = info->iProtocol;
    }
    return WL_socket(af, type, protocol);
}

WL_API int WINAPI WSADuplicateSocketA(SOCKET s, DWORD process_id, LPWSAPROTOCOL_INFOA info) {
    if (!started())
        return SOCKET_ERROR;
    if (!info)
        return wsa_fail(WSAEFAULT);
    const int fd = fd_of(s);
    int type = 0, domain = 0, protocol = 0;
    socklen_t len = sizeof type;
    // Reading the type also proves that the descriptor is a socket, as the host refuses this
    // option on anything else.
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return wsa_fail(WSAENOTSOCK);
    len = sizeof domain;
    ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
    len = sizeof protocol;
    ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len);
    // The socket's provider is the first catalog entry of its family, type and protocol, as
    // a socket made by WSASocketA would have had it: its record, catalog entry ID included.
    WSAPROTOCOL_INFOA provider{};
    bool found = false;
    DWORD length = 0;
    // The first call passes no buffer and is expected to fail with WSAENOBUFS, leaving the needed
    // size in length. With any other outcome the search is skipped and the record is built by hand
    // below.
    if (WSAEnumProtocolsA(nullptr, nullptr, &length) == SOCKET_ERROR &&
        WSAGetLastError() == WSAENOBUFS && length) {
        std::vector<WSAPROTOCOL_INFOA> list(length / sizeof(WSAPROTOCOL_INFOA));
        int n = WSAEnumProtocolsA(nullptr, list.data(), &length);
        // If the second call fails, n is negative and the loop does not run, which also leads to
        // the hand-made record.
        for (int i = 0; i < n && !found; ++i)
            if (list[i].iAddressFamily == domain && list[i].iSocketType == type &&
                list[i].iProtocol == protocol) {
                provider = list[i];
                found = true;
            }
    }
    uint32_t token;
    // The offer is made before info is written, so a failure leaves the caller's record unchanged.
    // The minute for collecting the socket starts here.
    if (!offer_duplicate(fd, process_id, token))
        return wsa_fail(WSAENOBUFS);
    std::memset(info, 0, sizeof *info);
    if (found) {
        *info = provider;
    } else {
        info->iAddressFamily = domain;
        info->iSocketType = type;
        info->iProtocol = protocol;
        info->iVersion = 2;
        std::snprintf(info->szProtocol, sizeof info->szProtocol, "%s",
                      type == SOCK_DGRAM ? "MSAFD Tcpip [UDP/IP]" : "MSAFD Tcpip [TCP/IP]");
    }
    // Set last because both ways of filling the record would overwrite it. The caller passes the
    // record to the other process, whose WSASocketA reads the token from this field.
    info->dwProviderReserved = token;
    return 0;
}

WL_API int WINAPI WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                           DWORD out_size, LPDWORD returned, LPVOID, LPVOID) {
    if (!started())
        return SOCKET_ERROR;
    if (code == WL_FIONBIO) {
        // The mode is read from the input buffer, whereas FIONREAD below writes its count to the
        // output buffer; each checks only the buffer it uses.
        if (!in || in_size < sizeof(u_long))
            return wsa_fail(WSAEFAULT);
        if (returned)
            *returned = 0;
        return ioctlsocket(s, static_cast<long>(code), static_cast<u_long*>(in));
    }
    if (code == WL_FIONREAD) {
        if (!out || out_size < sizeof(u_long))
            return wsa_fail(WSAEFAULT);
        if (returned)
            *returned = sizeof(u_long);
        return ioctlsocket(s, static_cast<long>(code), static_cast<u_long*>(out));
    }
    // Other control codes are refused. The two overlapped arguments are unnamed and ignored, so
    // the supported codes finish before the call returns.
    return wsa_fail(WSAEOPNOTSUPP);
}
