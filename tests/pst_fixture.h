// Fixtures of the personal-store tests: their messages, and personal store files (zip archives
// of a store folder) made and read back with libzip.
#pragma once

#include "mail_messages.h"

#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace psttest {

// The messages of the tests' stores: an infected invoice, a clean greeting.
inline std::string Invoice() {
    return mailmsg::Message("Invoice", {mailmsg::Attachment("evil.bin", mailmsg::Infected()),
                                        mailmsg::Attachment("notes.txt", "plain notes")});
}
inline std::string Hello() {
    return mailmsg::Message("Hello", {});
}

using Members = std::map<std::string, std::string>; // name ("a/b.eml", "a/" a folder) -> bytes

// A zip archive of the members (deflated), empty when libzip refuses.
inline std::string MakeZip(const Members& members) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_error_fini(&error);
    if (!target)
        return {};
    zip_source_keep(target);
    zip_t* z = zip_open_from_source(target, ZIP_TRUNCATE, nullptr);
    if (!z) {
        zip_source_free(target);
        zip_source_free(target);
        return {};
    }
    for (const auto& [name, bytes] : members) {
        if (!name.empty() && name.back() == '/') {
            zip_dir_add(z, name.substr(0, name.size() - 1).c_str(), 0);
            continue;
        }
        void* copy = std::malloc(bytes.size() + 1);
        std::memcpy(copy, bytes.data(), bytes.size());
        zip_source_t* s = zip_source_buffer(z, copy, bytes.size(), 1);
        zip_file_add(z, name.c_str(), s, 0);
    }
    std::string out;
    if (zip_close(z) == 0 && zip_source_open(target) == 0) {
        char buffer[65536];
        zip_int64_t n = 0;
        while ((n = zip_source_read(target, buffer, sizeof buffer)) > 0)
            out.append(buffer, size_t(n));
        zip_source_close(target);
    } else {
        zip_discard(z);
    }
    zip_source_free(target);
    return out;
}

// The files of a whole archive (checked for consistency); false when it is not one.
inline bool ReadZip(const std::string& bytes, Members& out) {
    out.clear();
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* z = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    zip_error_fini(&error);
    if (!z) {
        if (source)
            zip_source_free(source);
        return false;
    }
    bool ok = true;
    for (zip_int64_t i = 0; ok && i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        ok = zip_stat_index(z, zip_uint64_t(i), 0, &st) == 0;
        std::string name = ok ? st.name : "";
        if (!ok || (!name.empty() && name.back() == '/'))
            continue;
        zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
        std::string content(size_t(st.size), '\0');
        ok = f && zip_fread(f, content.data(), content.size()) == zip_int64_t(st.size);
        if (f)
            ok = zip_fclose(f) == 0 && ok;
        out[name] = content;
    }
    zip_discard(z);
    return ok;
}

inline std::string ReadHost(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteHost(const std::string& host, const std::string& bytes) {
    std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace psttest
