// Builders of the plug-in's two records for tests: an ImAlertContext and an event packet with
// its header, numbers and texts at their offsets.
#pragma once

#include "records.h"

#include "common/request_packet.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace antest {

class Context {
public:
    Context() { std::memset(&c, 0, sizeof c); }
    template <size_t N> static void put(char (&field)[N], const std::string& text) {
        std::memset(field, 0, N);
        std::memcpy(field, text.data(), text.size() < N ? text.size() : N);
    }
    std::string bytes() const { return std::string(reinterpret_cast<const char*>(&c), sizeof c); }
    alertnotify::ImAlertContext c;
};

// A mail context: language, product name, subject, recipients and server.
inline Context MailContext(unsigned language, const std::string& recipients,
                           const std::string& server = "127.0.0.1") {
    Context x;
    x.c.language = uint16_t(language);
    Context::put(x.c.productName, "Qimra Shield");
    Context::put(x.c.mailSubject, "Alert subject");
    Context::put(x.c.mailRecipients, recipients);
    Context::put(x.c.smtpServer, server);
    return x;
}

class Event {
public:
    Event(int type, int subtype, size_t size = 4568 + 1024) : b(size, 0) {
        common::request_packet::WriteHeader(b.data(), int16_t(type), int16_t(subtype), size);
    }
    Event& i32(size_t offset, uint32_t v) {
        common::store_u32le(b.data() + offset, v);
        return *this;
    }
    Event& text(size_t offset, const std::string& s) {
        std::memcpy(b.data() + offset, s.data(), s.size());
        b[offset + s.size()] = 0;
        return *this;
    }
    std::string bytes() const { return std::string(b.begin(), b.end()); }
    std::vector<uint8_t> b;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace antest
