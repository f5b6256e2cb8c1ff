// The wire of the layer's local calls (COM between processes and ncalrpc): length-prefixed
// frames over Unix stream sockets with abstract names under "winlayer-<root hash>/", one
// bounds-checked reader for everything that arrives, and the caller's identity from
// SO_PEERCRED checked against the root's process table.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace winlayer {

constexpr uint32_t kMaxFrameBytes = 64u << 20; // a longer frame drops the connection

// Little-endian writer with 4-byte alignment of what needs it.
class WireWriter {
public:
    void u8(uint8_t v) { buf_.push_back(v); }
    void u16(uint16_t v) { raw(&v, 2); }
    void u32(uint32_t v) { raw(&v, 4); }
    void u64(uint64_t v) { raw(&v, 8); }
    void guid(const GUID& g) { raw(&g, 16); }
    void bytes(const void* p, uint32_t n) { // u32 count, then the bytes
        u32(n);
        raw(p, n);
    }
    void str(const std::string& s) { bytes(s.data(), static_cast<uint32_t>(s.size())); }
    void raw(const void* p, size_t n) {
        if (!p || n == 0)
            return;
        size_t at = buf_.size();
        buf_.resize(at + n);
        std::memcpy(buf_.data() + at, p, n);
    }
    void align(size_t a) {
        while (buf_.size() % a)
            buf_.push_back(0);
    }
    const std::vector<uint8_t>& data() const { return buf_; }
    std::vector<uint8_t>& data() { return buf_; }

private:
    std::vector<uint8_t> buf_;
};

// Reader over a received frame: every read checks the remaining length; after the first
// failure ok() is false and reads give zeros.
class WireReader {
public:
    WireReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    explicit WireReader(const std::vector<uint8_t>& v) : p_(v.data()), n_(v.size()) {}
    bool ok() const { return ok_; }
    size_t left() const { return ok_ ? n_ - pos_ : 0; }
    size_t pos() const { return pos_; }
    uint8_t u8() {
        uint8_t v = 0;
        raw(&v, 1);
        return v;
    }
    uint16_t u16() {
        uint16_t v = 0;
        raw(&v, 2);
        return v;
    }
    uint32_t u32() {
        uint32_t v = 0;
        raw(&v, 4);
        return v;
    }
    uint64_t u64() {
        uint64_t v = 0;
        raw(&v, 8);
        return v;
    }
    GUID guid() {
        GUID g{};
        raw(&g, 16);
        return g;
    }
    // A u32 count and that many bytes; false (and !ok()) when the count passes the end.
    bool bytes(std::string& out) {
        uint32_t n = u32();
        if (!ok_ || n > n_ - pos_) {
            ok_ = false;
            return false;
        }
        out.assign(reinterpret_cast<const char*>(p_ + pos_), n);
        pos_ += n;
        return true;
    }
    bool raw(void* dst, size_t n) {
        if (!ok_ || n > n_ - pos_) {
            ok_ = false;
            std::memset(dst, 0, n);
            return false;
        }
        std::memcpy(dst, p_ + pos_, n);
        pos_ += n;
        return true;
    }
    void align(size_t a) {
        size_t to = (pos_ + a - 1) / a * a;
        if (to > n_)
            ok_ = false;
        else
            pos_ = to;
    }
    void fail() { ok_ = false; }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// "winlayer-<hash of the root>/<sub>" as an abstract socket name.
std::string socket_name(const std::string& sub);
// A listening socket on an abstract name (close-on-exec); -1 with errno (EADDRINUSE when a
// live process holds it).
int listen_on(const std::string& name);
// A connected socket, or -1 (ECONNREFUSED / ENOENT when nobody listens).
int connect_to(const std::string& name);
// One frame: u32 length, then the payload; false when the peer is gone.
bool send_frame(int fd, const std::vector<uint8_t>& payload);
// Reads one frame; false at the end of the connection or for a frame over kMaxFrameBytes.
bool recv_frame(int fd, std::vector<uint8_t>& payload);
// As recv_frame, running `idle` every `slice_ms` while nothing arrives (false from it gives
// up). STA callers poll their thread queue through it.
enum class RecvResult { Frame, Closed, GaveUp };
RecvResult recv_frame_waiting(int fd, std::vector<uint8_t>& payload, int extra_fd,
                              const std::function<bool()>& idle);

// The peer of a connection: its pid and start time from SO_PEERCRED and /proc, and its token
// text from the root's process table. False when the peer is no process of this root.
struct PeerIdentity {
    DWORD pid = 0;
    uint64_t start = 0;
    DWORD session = 0;
    std::string token; // serialised token
};
bool peer_identity(int fd, PeerIdentity& out);
// Publishes the calling process's token in its record of the root's process table (done
// before it calls or serves, so that peers read who it is). True when the published token
// changed (connections made before carry the old identity).
bool publish_own_token();

} // namespace winlayer
