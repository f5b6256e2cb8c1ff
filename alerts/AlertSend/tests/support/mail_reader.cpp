/*
 * Parses a stored mail into a GMime message and copies the parts the tests compare into a plain
 * Mail struct. ReadMail takes the top-level headers itself and lets GMime call CollectParts for
 * the parts below. Strings are copied before the GMime object that owns them is released.
 */
#include "mail_reader.h"

#include <gmime/gmime.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace alerttest {
namespace {

// An absent header becomes an empty string, since a null pointer must not reach std::string.
std::string Header(GMimeObject* o, const char* name) {
    const char* v = g_mime_object_get_header(o, name);
    return v ? v : "";
}

// Containers such as multiparts are skipped here, because GMime visits their children separately.
// A later attachment overwrites an earlier one.
void CollectParts(GMimeObject*, GMimeObject* part, gpointer data) {
    auto* mail = static_cast<Mail*>(data);
    if (!GMIME_IS_PART(part))
        return;
    if (g_mime_part_is_attachment(GMIME_PART(part))) {
        const char* name = g_mime_part_get_filename(GMIME_PART(part));
        mail->attachment_name = name ? name : "";
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
        GMimeStream* out = g_mime_stream_mem_new();
        g_mime_data_wrapper_write_to_stream(content, out);
        // The byte array belongs to the memory stream, so its content is copied before the stream
        // is released.
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
        mail->attachment.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
        g_object_unref(out);
    } else if (GMIME_IS_TEXT_PART(part) && mail->body.empty()) {
        char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
        mail->body = text ? text : "";
        g_free(text);
        // Strips all trailing line breaks: "a\r\n\r\n" becomes "a". A text part that ends up empty
        // leaves room for the next one.
        while (!mail->body.empty() && (mail->body.back() == '\n' || mail->body.back() == '\r'))
            mail->body.pop_back();
    }
}

} // namespace

bool ReadMail(const std::string& path, Mail& mail) {
    // GMime must be initialised before use; the once_flag does it on the first call, even with
    // several threads.
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    GMimeStream* s = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* p = g_mime_parser_new_with_stream(s);
    GMimeMessage* m = g_mime_parser_construct_message(p, nullptr);
    if (m) {
        const char* subject = g_mime_message_get_subject(m);
        mail.subject = subject ? subject : "";
        InternetAddressList* to = g_mime_message_get_to(m);
        // mail.to is set only for exactly one plain mailbox; with several recipients or a group it
        // keeps its old value.
        if (to && internet_address_list_length(to) == 1) {
            InternetAddress* a = internet_address_list_get_address(to, 0);
            if (INTERNET_ADDRESS_IS_MAILBOX(a))
                mail.to = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
        }
        mail.x_alert = Header(GMIME_OBJECT(m), "X-QimraAlert");
        mail.importance = Header(GMIME_OBJECT(m), "Importance");
        g_mime_message_foreach(m, &CollectParts, &mail);
        g_object_unref(m);
    }
    g_object_unref(p);
    g_object_unref(s);
    // The message is already released here; only the pointer's value is tested.
    return m != nullptr;
}

} // namespace alerttest
