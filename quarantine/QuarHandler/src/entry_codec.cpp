/*
 * Turns one entry's content into its stored form by packing, padding and enciphering, and back in
 * reverse order.
 */
#include "entry_codec.h"

#include "byte_reader.h"
#include "crypto.h"
#include "zip_box.h"

namespace quarhandler {

bool encode_entry(std::string_view name, std::string_view content, std::string& out) {
    std::string packed;
    if (!pack(content, packed) || packed.empty())
        return false;
    add_padding(packed);
    if (!crypto::entry_encrypt(name, packed))
        return false;
    out = std::move(packed);
    return true;
}

bool decode_entry(std::string_view name, std::string_view stored, std::string& out) {
    if (stored.empty() || stored.size() % 8 != 0)
        return false;
    // Deciphering works in place, so it runs on a copy; `packed` points into that copy until
    // unpacking ends.
    std::string plain(stored);
    std::string_view packed;
    return crypto::entry_decrypt(name, plain) && strip_padding(plain, packed) &&
           unpack(packed, out);
}

} // namespace quarhandler
