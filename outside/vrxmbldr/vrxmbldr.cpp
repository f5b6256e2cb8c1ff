// Message builder stand-in: the header text is parsed as a message head; each body becomes a
// text part (one body: the message's part; more: a multipart/alternative), written as UTF-8.
#include "vrxmbldr.h"

#include "platform/win32.h"

#include <gmime/gmime.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// Assembles a MIME message step by step and hands back its text. A handle is a Builder listed in a
// live set; identifiers 3 and 4 give a content type and then the body it belongs to, 5 writes the
// message into the built text, and the two getters answer only after that. The mutex covers the
// live set and not the fields of a Builder, so calls on one handle have to be made one after
// another.
struct Builder {
    std::string headers;
    std::string nextType;
    std::vector<std::pair<std::string, std::string>> bodies; // type, UTF-8 text
    std::string built;
    bool done = false;
};

std::mutex gMu;
std::set<Builder*> gLive;
std::once_flag gInit;

Builder* Live(void* p) {
    std::lock_guard<std::mutex> lock(gMu);
    auto* b = static_cast<Builder*>(p);
    // The pointer is only compared with the set and not followed, so a closed or foreign one gives
    // null.
    return gLive.count(b) ? b : nullptr;
}

std::string Utf8(const char16_t* text, int characters) {
    if (!text || characters <= 0)
        return {};
    // The first conversion only measures; the second fills a string of exactly that size.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, characters, nullptr, 0, nullptr, nullptr);
    std::string out(size_t(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, characters, out.data(), bytes, nullptr, nullptr);
    // The caller's count includes the NUL, which is converted too: "Hi" with length 3 gives 3
    // bytes and is cut back to 2.
    while (!out.empty() && out.back() == '\0')
        out.pop_back();
    return out;
}

GMimeObject* TextPart(const std::string& type, const std::string& text) {
    // "text/html" gives "html". Without a slash, npos + 1 wraps to 0 and the whole type becomes
    // the subtype.
    std::string subtype = type.substr(type.find('/') + 1);
    GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype.c_str());
    g_mime_text_part_set_charset(part, "utf-8");
    g_mime_text_part_set_text(part, text.c_str());
    return GMIME_OBJECT(part);
}

bool Build(Builder& b) {
    std::string head = b.headers;
    // A head ending in one line break lacks the blank line that closes it; the added CRLF supplies
    // it.
    if (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos)
        head += "\r\n";
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(head.data(), head.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    if (!message)
        message = g_mime_message_new(TRUE);
    GMimeObject* body = nullptr;
    if (b.bodies.size() == 1) {
        body = TextPart(b.bodies[0].first, b.bodies[0].second);
    } else if (!b.bodies.empty()) {
        GMimeMultipart* alternative = g_mime_multipart_new_with_subtype("alternative");
        for (const auto& [type, text] : b.bodies) {
            GMimeObject* part = TextPart(type, text);
            g_mime_multipart_add(alternative, part);
            // The multipart holds its own reference to the part, so the local one is dropped here;
            // the same goes for the body below.
            g_object_unref(part);
        }
        body = GMIME_OBJECT(alternative);
    }
    if (body) {
        g_mime_message_set_mime_part(message, body);
        g_object_unref(body);
    }
    GMimeStream* out = g_mime_stream_mem_new();
    g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, out);
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    // The byte array belongs to the stream, so its content is copied out before the stream is
    // released.
    b.built.assign(reinterpret_cast<const char*>(array->data), array->len);
    g_object_unref(out);
    g_object_unref(message);
    b.done = true;
    return true;
}

} // namespace

extern "C" {

void* MBLDR_CreateMessage(const char* headers, int length) {
    try {
        std::call_once(gInit, [] { g_mime_init(); });
        if (!headers || length <= 0)
            return nullptr;
        auto b = std::make_unique<Builder>();
        b->headers.assign(headers, strnlen(headers, size_t(length)));
        std::lock_guard<std::mutex> lock(gMu);
        // The Builder is listed while the unique_ptr still owns it, so a failing insert frees it.
        gLive.insert(b.get());
        return b.release();
    } catch (...) {
        return nullptr;
    }
}

int MBLDR_SetConfigString(void* message, int id, const void* value, int length) {
    try {
        Builder* b = Live(message);
        if (!b)
            return 1;
        switch (id) {
        case 3:
            if (!value || length <= 0)
                return 1;
            b->nextType.assign(static_cast<const char*>(value),
                               strnlen(static_cast<const char*>(value), size_t(length)));
            return 0;
        case 4:
            if (b->nextType.empty() || !value)
                return 1;
            b->bodies.emplace_back(b->nextType, Utf8(static_cast<const char16_t*>(value), length));
            // Clearing the type forces a new identifier 3 before the next body; without it
            // identifier 4 answers 1.
            b->nextType.clear();
            return 0;
        case 5:
            // A body added after a build shows up in the built text only when 5 is sent again.
            return Build(*b) ? 0 : 1;
        default:
            return 1;
        }
    } catch (...) {
        return 1;
    }
}

int MBLDR_GetConfigInt(void* message, int id, int* value) {
    Builder* b = Live(message);
    if (!b || id != 2 || !value || !b->done)
        return 1;
    *value = int(b->built.size());
    return 0;
}

int MBLDR_GetConfigString(void* message, int id, char* buffer, int length) {
    Builder* b = Live(message);
    if (!b || id != 1 || !buffer || length < 0 || !b->done)
        return 1;
    // Copies at most the given length and adds no NUL, so the caller takes the size from
    // identifier 2 first. A shorter buffer gets the beginning of the text and still the result 0.
    size_t n = b->built.size() < size_t(length) ? b->built.size() : size_t(length);
    std::memcpy(buffer, b->built.data(), n);
    return 0;
}

int MBLDR_CloseMessage(void* message) {
    std::lock_guard<std::mutex> lock(gMu);
    auto* b = static_cast<Builder*>(message);
    // Erasing decides ownership: a second close of the same pointer finds nothing and answers 1
    // instead of deleting twice.
    if (!gLive.erase(b))
        return 1;
    delete b;
    return 0;
}

} // extern "C"
