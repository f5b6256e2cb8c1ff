// Matching engine over the matcher library: databases written to a private temporary folder,
// loaded and compiled once; scans are thread-safe on the compiled engine.
#include "scanengine.h"

#include <clamav.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;

namespace vrx {

namespace {

void quiet(enum cl_msg, const char*, const char*, void*) {}

bool init_matcher() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        cl_set_clcb_msg(quiet);
        ok = cl_init(CL_INIT_DEFAULT) == CL_SUCCESS;
    });
    return ok;
}

// The host's temporary folder, from the variables the host's own lookup reads. A service's
// environment names its Windows temporary folder (C:\Windows\Temp), which is no host
// path: "/tmp" serves then. A host folder that does not exist gives the empty path, so the
// matcher cannot write its databases and says so.
fs::path HostTemp() {
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char* v = std::getenv(name);
        if (!v || !*v)
            continue;
        if (v[0] != '/')
            return "/tmp";
        std::error_code ec;
        return fs::is_directory(v, ec) ? fs::path(v) : fs::path();
    }
    return "/tmp";
}

// The matcher makes and removes a scratch folder for every object it scans. They go into one
// folder of this process on memory-backed storage when the host has it ("/dev/shm"), made at
// the first engine and removed when the library is unloaded or the process ends. Folders left
// by processes that were killed are removed when the next one makes its own.
class ScratchFolder {
public:
    ScratchFolder() {
        std::error_code ec;
        fs::path base = fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0
                            ? fs::path("/dev/shm")
                            : HostTemp();
        if (ec || base.empty())
            return;
        remove_stale(base);
        std::string tmpl = (base / ("vrxscan-" + std::to_string(getpid()) + "-XXXXXX")).string();
        if (mkdtemp(tmpl.data()))
            path_ = tmpl;
    }
    ~ScratchFolder() {
        if (path_.empty())
            return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    static void remove_stale(const fs::path& base) {
        std::error_code ec;
        for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.rfind("vrxscan-", 0) != 0)
                continue;
            long pid = std::strtol(name.c_str() + 8, nullptr, 10);
            if (pid > 0 && kill(pid_t(pid), 0) != 0 && errno == ESRCH) {
                std::error_code ignored;
                fs::remove_all(it->path(), ignored);
            }
        }
    }
    std::string path_;
};

const std::string& scratch_folder() {
    static ScratchFolder folder;
    return folder.path();
}

struct Collector {
    std::vector<std::string>* names;
};

// Names as the databases spell them: the matcher marks names of unsigned databases with a
// suffix of its own.
std::string plain_name(const char* name) {
    std::string s = name;
    static const std::string suffix = ".UNOFFICIAL";
    if (s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
        s.resize(s.size() - suffix.size());
    return s;
}

void on_found(int, const char* name, void* context) {
    auto* c = static_cast<Collector*>(context);
    if (!c || !name)
        return;
    // The same signature can fire once per layer of a file (raw bytes, normalised text).
    std::string n = plain_name(name);
    for (const std::string& known : *c->names)
        if (known == n)
            return;
    c->names->push_back(std::move(n));
}

cl_scan_options to_matcher(const ScanOptions& o) {
    cl_scan_options s{};
    s.general = o.all_matches ? CL_SCAN_GENERAL_ALLMATCHES : 0;
    s.parse = o.archives ? ~0u : 0;
    return s;
}

void finish(ScanResult& r, cl_error_t rc, const char* last, unsigned long scanned) {
    r.scanned_bytes = uint64_t(scanned) * CL_COUNT_PRECISION;
    if (rc == CL_VIRUS) {
        if (r.names.empty() && last)
            r.names.push_back(plain_name(last));
        r.error = 0;
    } else if (rc == CL_CLEAN) {
        r.error = 0;
    } else {
        r.error = int(rc);
    }
}

} // namespace

ScanEngine::~ScanEngine() {
    if (engine_)
        cl_engine_free(engine_);
}

std::shared_ptr<ScanEngine> ScanEngine::build(const std::vector<const SigFile*>& files,
                                              std::string* error) {
    auto fail = [&](const std::string& text) -> std::shared_ptr<ScanEngine> {
        if (error)
            *error = text;
        return nullptr;
    };
    if (!init_matcher())
        return fail("matcher library did not initialise");
    std::shared_ptr<ScanEngine> e(new ScanEngine);
    e->engine_ = cl_engine_new();
    if (!e->engine_)
        return fail("out of memory");
    cl_engine_set_clcb_virus_found(e->engine_, on_found);
    if (!scratch_folder().empty())
        cl_engine_set_str(e->engine_, CL_ENGINE_TMPDIR, scratch_folder().c_str());

    // Databases of all files in one private folder, loaded in one go.
    std::string folder;
    size_t written = 0;
    for (const SigFile* f : files) {
        if (!f)
            continue;
        for (const SigPart& part : f->parts) {
            const char* ext = sig_format_extension(part.format);
            if (!ext || part.data.empty())
                continue;
            if (part.format == kPartHdb) {
                size_t start = 0;
                while (start < part.data.size()) {
                    size_t end = part.data.find('\n', start);
                    if (end == std::string::npos)
                        end = part.data.size();
                    std::string line = part.data.substr(start, end - start);
                    start = end + 1;
                    size_t a = line.find(':'), b = line.find(':', a + 1);
                    if (a == 32 && b != std::string::npos) {
                        std::string md5 = line.substr(0, 32);
                        for (char& c : md5)
                            c = char(std::tolower(static_cast<unsigned char>(c)));
                        std::string name = line.substr(b + 1);
                        while (!name.empty() && (name.back() == '\r' || name.back() == ' '))
                            name.pop_back();
                        e->md5_names_[md5] = name;
                    }
                }
            }
            if (folder.empty()) {
                const fs::path temp = HostTemp();
                std::string tmpl = (temp / "vrxdb-XXXXXX").string();
                if (temp.empty() || !mkdtemp(tmpl.data()))
                    return fail("cannot make a temporary folder");
                folder = tmpl;
            }
            std::ofstream out(folder + "/part" + std::to_string(written++) + "." + ext,
                              std::ios::binary);
            out.write(part.data.data(), std::streamsize(part.data.size()));
            if (!part.data.empty() && part.data.back() != '\n')
                out.put('\n');
            if (!out) {
                std::error_code ec;
                fs::remove_all(folder, ec);
                return fail("cannot write a database");
            }
        }
    }
    cl_error_t rc = CL_SUCCESS;
    if (!folder.empty()) {
        rc = cl_load(folder.c_str(), e->engine_, &e->signatures_,
                     CL_DB_STDOPT & ~CL_DB_PHISHING_URLS);
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (rc != CL_SUCCESS)
            return fail(std::string("database refused: ") + cl_strerror(rc));
    }
    rc = cl_engine_compile(e->engine_);
    if (rc != CL_SUCCESS)
        return fail(std::string("engine did not compile: ") + cl_strerror(rc));
    return e;
}

ScanResult ScanEngine::scan_fd(int fd, const char* name, const ScanOptions& options) const {
    ScanResult r;
    Collector c{&r.names};
    cl_scan_options o = to_matcher(options);
    const char* last = nullptr;
    unsigned long scanned = 0;
    cl_error_t rc = cl_scandesc_callback(fd, name, &last, &scanned, engine_, &o, &c);
    finish(r, rc, last, scanned);
    return r;
}

namespace {

// The whole of a regular file of at most kMemoryScanLimit bytes; null when it is larger or
// cannot be read that way.
std::unique_ptr<unsigned char[]> read_small(int fd, uint64_t& size) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        uint64_t(st.st_size) > ScanEngine::kMemoryScanLimit)
        return nullptr;
    // One byte more than the file tells a file that grew since.
    uint64_t room = uint64_t(st.st_size) + 1;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[room]);
    if (!buffer)
        return nullptr;
    size = 0;
    while (size < room) {
        ssize_t n = pread(fd, buffer.get() + size, room - size, off_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return nullptr;
        if (n == 0)
            break;
        size += uint64_t(n);
    }
    return size < room ? std::move(buffer) : nullptr;
}

} // namespace

ScanResult ScanEngine::scan_file(int fd, const char* name, const ScanOptions& options) const {
    uint64_t size = 0;
    if (auto bytes = read_small(fd, size))
        return scan_memory(bytes.get(), size, name, options);
    // The matcher moves the descriptor's position; the caller keeps its own, as from memory.
    off_t at = lseek(fd, 0, SEEK_CUR);
    ScanResult r = scan_fd(fd, name, options);
    if (at >= 0)
        lseek(fd, at, SEEK_SET);
    return r;
}

ScanResult ScanEngine::scan_memory(const void* data, size_t size, const char* name,
                                   const ScanOptions& options) const {
    ScanResult r;
    static const char empty = 0;
    cl_fmap_t* map = cl_fmap_open_memory(size ? data : &empty, size);
    if (!map) {
        r.error = CL_EMEM;
        return r;
    }
    Collector c{&r.names};
    cl_scan_options o = to_matcher(options);
    const char* last = nullptr;
    unsigned long scanned = 0;
    cl_error_t rc = cl_scanmap_callback(map, name, &last, &scanned, engine_, &o, &c);
    cl_fmap_close(map);
    finish(r, rc, last, scanned);
    return r;
}

std::string ScanEngine::lookup_md5(const unsigned char digest[16]) const {
    auto it = md5_names_.find(to_hex(digest, 16));
    return it == md5_names_.end() ? std::string() : it->second;
}

Verdict classify(const std::string& name) {
    static const struct {
        const char* word;
        uint32_t kind;
    } kinds[] = {{"virus", 1},    {"win", 1},    {"worm", 2},     {"trojan", 3},
                 {"backdoor", 4}, {"dialer", 5}, {"joke", 6},     {"hacktool", 7},
                 {"spyware", 8},  {"adware", 9}, {"exploit", 10}, {"riskware", 11},
                 {"pua", 11}};
    Verdict v;
    std::string first = name.substr(0, name.find('.'));
    for (char& ch : first)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    v.heuristic = first == "heuristics" || first == "heuristic";
    v.kind = v.heuristic ? 0 : 1;
    for (const auto& k : kinds)
        if (first == k.word)
            v.kind = k.kind;
    uint32_t h = 2166136261u;
    for (unsigned char ch : name) {
        h ^= ch;
        h *= 16777619u;
    }
    v.identifier = h ? h : 1;
    return v;
}

void detection_type(const Verdict& v, uint32_t* type, uint32_t* subtype) {
    uint32_t t = 6, st = 0;
    if (v.heuristic) {
        t = 3;
        st = 5;
    } else {
        switch (v.kind) {
        case 1:
            t = 1;
            st = 1;
            break;
        case 2:
            t = 1;
            st = 2;
            break;
        case 3:
            t = 1;
            st = 8;
            break;
        case 4:
            t = 1;
            st = 32;
            break;
        case 10:
            t = 1;
            st = 4;
            break;
        case 5:
            t = 5;
            break;
        case 6:
            t = 4;
            break;
        case 7:
            t = 8;
            break;
        case 8:
        case 9:
            t = 7;
            break;
        case 11:
            t = 9;
            break;
        default:
            break;
        }
    }
    *type = t;
    *subtype = st;
}

} // namespace vrx
