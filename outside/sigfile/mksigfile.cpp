// mksigfile: writes a signature file.
//   mksigfile -o <file> [-n <number>] [-d <YYYYMMDD>] [-p <pattern list>] [--ndb <file>]
//             [--hdb <file>] [--part <hex id>=<file>]... [--patch-from <base file>]
// With --patch-from the output is the patch that turns the base file into the file described.
// A pattern list has lines "<name> <hex bytes>" or "<name> "<text>""; database files are in
// the matcher's own text formats. Every part identifier the layer opens gets an empty block
// unless --part gives it content.
#include "sigfile.h"
#include "sigpatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool slurp(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: mksigfile -o <file> [-n <number>] [-d <YYYYMMDD>] [-p <patterns>] "
                         "[--ndb <file>] [--hdb <file>] [--part <hex id>=<file>]... "
                         "[--patch-from <base file>]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string out, ndb, hdb, base;
    uint32_t number = 1, date = 20260101;
    std::vector<vrx::SigPart> extra;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char* v = argv[++i];
        std::string text;
        if (a == "-o") {
            out = v;
        } else if (a == "-n") {
            number = uint32_t(std::strtoul(v, nullptr, 10));
        } else if (a == "-d") {
            date = uint32_t(std::strtoul(v, nullptr, 10));
        } else if (a == "-p" || a == "--ndb" || a == "--hdb") {
            if (!slurp(v, text)) {
                std::fprintf(stderr, "mksigfile: cannot read %s\n", v);
                return 1;
            }
            std::string error;
            if (a == "-p" && !vrx::patterns_to_ndb(text, ndb, &error)) {
                std::fprintf(stderr, "mksigfile: %s: %s\n", v, error.c_str());
                return 1;
            }
            if (a == "--ndb")
                ndb += text + (text.empty() || text.back() == '\n' ? "" : "\n");
            if (a == "--hdb")
                hdb += text + (text.empty() || text.back() == '\n' ? "" : "\n");
        } else if (a == "--patch-from") {
            base = v;
        } else if (a == "--part") {
            const char* eq = std::strchr(v, '=');
            if (!eq || !slurp(eq + 1, text))
                return usage();
            extra.push_back({uint32_t(std::strtoul(v, nullptr, 16)), vrx::kPartRaw, text});
        } else {
            return usage();
        }
    }
    if (out.empty() || number == 0)
        return usage();
    vrx::SigFile file = vrx::standard_sigfile(number, date, ndb, hdb);
    for (vrx::SigPart& p : extra) {
        bool replaced = false;
        for (vrx::SigPart& q : file.parts)
            if (q.id == p.id) {
                q = p;
                replaced = true;
            }
        if (!replaced)
            file.parts.push_back(p);
    }
    std::string bytes = vrx::build_sigfile(file);
    if (!base.empty()) {
        std::string baseBytes;
        if (!slurp(base.c_str(), baseBytes) || (bytes = vrx::make_patch(baseBytes, file)).empty()) {
            std::fprintf(stderr, "mksigfile: %s is no valid signature file\n", base.c_str());
            return 1;
        }
    }
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    o.write(bytes.data(), std::streamsize(bytes.size()));
    if (!o) {
        std::fprintf(stderr, "mksigfile: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
