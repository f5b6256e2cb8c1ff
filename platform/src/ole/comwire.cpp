// Sockets and peers of the layer's local calls.
#include "comwire.h"
#include "core/objects.h"
#include "kernel/proclist.h"
#include "core/root.h"
#include "advapi/token.h"

#include <cerrno>
#include <climits>
#include <mutex>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace winlayer {
namespace {

// Carries frames between processes of one root and identifies the process at the other end.
// socket_name hashes the root's path into a prefix, so processes with the same root reach the same
// names through listen_on and connect_to. Frames then pass through send_frame and recv_frame, or
// recv_frame_waiting when the caller has other work meanwhile. peer_identity reads from the
// process table the token text that publish_own_token put there, so a process must publish before
// its peers look it up.
uint64_t fnv64(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

bool make_addr(const std::string& name, sockaddr_un& a, socklen_t& len) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof a.sun_path)
        return false;
    std::memcpy(a.sun_path + 1, name.data(), name.size()); // abstract: leading zero byte
    // In an abstract address every byte within the length belongs to the name. Passing the full
    // struct size would add zeros and name a different socket. A 30-character name gives 2 + 1 +
    // 30 = 33.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return true;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could
        // kill the process.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_all(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

} // namespace

std::string socket_name(const std::string& sub) {
    static std::mutex lock;
    static auto* last_root = new std::string;
    static auto* last_prefix = new std::string;
    std::string root = machine_root();
    std::lock_guard<std::mutex> g(lock);
    // The cache is keyed by the root as given, so the path is resolved and hashed only when it
    // changes. realpath makes a symlink and its target share one prefix; if it fails, the raw text
    // is hashed.
    if (root != *last_root) {
        std::string canonical = root;
        char resolved[PATH_MAX];
        if (realpath(root.c_str(), resolved))
            canonical = resolved;
        char buf[64];
        std::snprintf(buf, sizeof buf, "winlayer-%016llx/", (unsigned long long)fnv64(canonical));
        *last_root = root;
        *last_prefix = buf;
    }
    return *last_prefix + sub;
}

int listen_on(const std::string& name) {
    sockaddr_un a;
    socklen_t len;
    if (!make_addr(name, a, len)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 64) != 0) {
        // close may overwrite errno, and callers need the original code to recognise a name
        // already in use.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int connect_to(const std::string& name) {
    sockaddr_un a;
    socklen_t len;
    if (!make_addr(name, a, len)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    for (;;) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0)
            return fd;
        if (errno != EINTR)
            break;
    }
    int e = errno;
    close(fd);
    errno = e;
    return -1;
}

bool send_frame(int fd, const std::vector<uint8_t>& payload) {
    // Refused before any byte is sent, so the stream stays in step. A 5-byte payload goes out as 9
    // bytes. Nothing here locks fd, so it needs one sender at a time.
    if (payload.size() > kMaxFrameBytes)
        return false;
    std::vector<uint8_t> frame(4 + payload.size());
    uint32_t n = static_cast<uint32_t>(payload.size());
    std::memcpy(frame.data(), &n, 4);
    if (!payload.empty())
        std::memcpy(frame.data() + 4, payload.data(), payload.size());
    return write_all(fd, frame.data(), frame.size());
}

bool recv_frame(int fd, std::vector<uint8_t>& payload) {
    uint32_t n = 0;
    // The limit is checked before resize, so a bad length cannot force a huge allocation. After a
    // failure the position in the stream is unknown and the connection cannot be reused.
    if (!read_all(fd, reinterpret_cast<uint8_t*>(&n), 4) || n > kMaxFrameBytes)
        return false;
    payload.resize(n);
    return n == 0 || read_all(fd, payload.data(), n);
}

// Polls in 200 ms slices. extra_fd only wakes the loop and is never read here, so idle must drain
// it or poll returns at once each time.
RecvResult recv_frame_waiting(int fd, std::vector<uint8_t>& payload, int extra_fd,
                              const std::function<bool()>& idle) {
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {extra_fd, POLLIN, 0}};
        int r = poll(p, extra_fd >= 0 ? 2 : 1, 200);
        if (r < 0 && errno != EINTR)
            return RecvResult::Closed;
        // A hang-up also goes through recv_frame, since a last frame may still be buffered. Once a
        // frame has begun, the read blocks without running idle.
        if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)))
            return recv_frame(fd, payload) ? RecvResult::Frame : RecvResult::Closed;
        if (idle && !idle())
            return RecvResult::GaveUp;
    }
}

bool peer_identity(int fd, PeerIdentity& out) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
        return false;
    ProcessRecord rec;
    if (!find_process(static_cast<DWORD>(cred.pid), rec))
        return false;
    // Pids are reused, so the start time must match too; otherwise a new process could get the
    // token of a dead one's record.
    uint64_t start = process_start_ticks(static_cast<DWORD>(cred.pid));
    if (start == 0 || start != rec.start)
        return false;
    out.pid = rec.pid;
    out.start = rec.start;
    out.session = rec.session;
    out.token = rec.token;
    return true;
}

bool publish_own_token() {
    static std::mutex lock;
    static std::string* done = new std::string;
    std::lock_guard<std::mutex> g(lock);
    std::string text = serialize_token(process_token()->snapshot());
    std::string key = machine_root() + "|" + text;
    if (*done == key)
        return false;
    ensure_self_registered();
    ProcessRecord rec;
    if (!find_process(static_cast<DWORD>(getpid()), rec))
        rec = self_record();
    rec.token = text;
    // The first publication reports false, as there was no earlier identity. If registering fails,
    // done keeps its old value and the next call tries again.
    bool changed = !done->empty();
    if (register_process(rec))
        *done = key;
    return changed;
}

} // namespace winlayer
