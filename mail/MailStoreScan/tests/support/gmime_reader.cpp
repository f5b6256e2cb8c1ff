/*
 * Parses a message held in memory with GMime and copies what the tests compare into plain strings.
 * Both readers build the same chain from the caller's bytes, stream then parser then message, and
 * release it in reverse order once everything is copied out. One looks only at the direct children
 * of a top-level multipart, the other walks the whole message through a callback. GMime has to be
 * initialised before the first parse, so each reader does that once, even with several threads.
 */
#include "gmime_reader.h"

#include <gmime/gmime.h>

#include <mutex>

namespace mailtest {

bool ReadBackMessage(const std::string& bytes, std::string& body, std::vector<std::string>& names) {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
    GMimeStream* s = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* p = g_mime_parser_new_with_stream(s);
    GMimeMessage* m = g_mime_parser_construct_message(p, nullptr);
    bool ok = false;
    if (m) {
        GMimeObject* top = g_mime_message_get_mime_part(m);
        // A message that parses but is a single part also answers false, with body and names left
        // as they were.
        if (GMIME_IS_MULTIPART(top)) {
            ok = true;
            for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(top)); ++i) {
                GMimeObject* part = g_mime_multipart_get_part(GMIME_MULTIPART(top), i);
                // Attachments are tested first, so an attached text file adds a name and never
                // becomes the body.
                if (GMIME_IS_PART(part) && g_mime_part_is_attachment(GMIME_PART(part))) {
                    const char* name = g_mime_part_get_filename(GMIME_PART(part));
                    // An attachment without a file name still adds an entry, which keeps the count
                    // of names equal to the count of attachments.
                    names.push_back(name ? name : "");
                } else if (GMIME_IS_TEXT_PART(part) && body.empty()) {
                    char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
                    body = text ? text : "";
                    g_free(text);
                }
            }
        }
        g_object_unref(m);
    }
    g_object_unref(p);
    g_object_unref(s);
    return ok;
}

namespace {

void Collect(GMimeObject*, GMimeObject* part, gpointer data) {
    auto* view = static_cast<MimeView*>(data);
    if (!GMIME_IS_TEXT_PART(part))
        return;
    char* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(part));
    char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
    // Entries are appended, so a view used twice keeps the parts of the earlier message.
    view->parts.emplace_back(type ? type : "", text ? text : "");
    g_free(type);
    g_free(text);
}

// The returned pointer belongs to the message, so the value is copied before the message is
// released; an absent header reads as "".
std::string Header(GMimeMessage* m, const char* name) {
    const char* v = g_mime_object_get_header(GMIME_OBJECT(m), name);
    return v ? v : "";
}

} // namespace

bool ReadMime(const std::string& bytes, MimeView& view) {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
    GMimeStream* s = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* p = g_mime_parser_new_with_stream(s);
    GMimeMessage* m = g_mime_parser_construct_message(p, nullptr);
    bool ok = m != nullptr;
    if (m) {
        view.subject = Header(m, "Subject");
        view.from = Header(m, "From");
        view.to = Header(m, "To");
        view.cc = Header(m, "Cc");
        view.received = Header(m, "Received");
        g_mime_message_foreach(m, &Collect, &view);
        g_object_unref(m);
    }
    g_object_unref(p);
    g_object_unref(s);
    return ok;
}

} // namespace mailtest
