// Antiviral library: one matching engine per handle, rebuilt from the signature files each
// update hands over; detections fill the caller's 88-byte entries.
#include "vrxavs.h"

#include "family.h"
#include "scanengine.h"
#include "sigfile.h"
#include "thread_error.h"
#include "vfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Implements the antiviral exports on top of a pattern-matching engine that belongs to a handle.
// An update reads and parses a signature file, builds a new engine from the files kept so far plus
// the new one, and swaps the whole set in under the handle's mutex only if every step succeeded. A
// detection takes a reference to the current engine under that mutex, scans without holding it,
// and writes the names into the caller's entries. Disinfection starts from those entries and looks
// their names up among the curable patterns collected by the last update. A handle needs one
// successful update before it can detect.
standin::Controls g_controls;

// State behind one handle. The mutex guards everything here except last_error, which is also
// written without it. The engine, signature files, curable patterns and applied numbers belong
// together and change in one step of AVSUpdateSystem.
struct Antiviral {
    std::mutex mu;
    std::shared_ptr<vrx::ScanEngine> engine; // replaced whole; scans hold their own reference
    // The parsed files are kept because each update replaces one of them and builds the engine
    // anew from the set.
    std::optional<vrx::SigFile> main, extra, further;
    // Item 1001 lets detections open archives and item 1014 lets updates build in the extra file;
    // both are on for a new handle.
    std::map<int, int> ints{{1001, 1}, {1014, 1}, {1016, 0}};
    std::map<int, std::string> texts;
    std::map<std::string, std::string> curable; // name -> the pattern's bytes
    // Numbers of the signature files the engine in force was built from (0: none or unused).
    uint32_t applied[3] = {};
    vrx::ThreadError last_error;
};

// A curable signature: the second word of its name is "Curable" ("Virus.Curable.Three").
bool IsCurable(const std::string& name) {
    size_t dot = name.find('.');
    // The closing dot is part of the comparison, so "Virus.Curable" with no third word does not
    // count, nor does "Virus.Curables.X".
    return dot != std::string::npos && name.compare(dot + 1, 8, "Curable.") == 0;
}

// An object the engine cannot analyse: names of the first word "Unanalysable".
bool IsUnanalysable(const std::string& name) {
    return name.rfind("Unanalysable.", 0) == 0;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The curable patterns of the extended-pattern parts: "name:target:offset:hex" lines whose hex
// is plain bytes.
void CollectCurable(const vrx::SigFile& file, std::map<std::string, std::string>& out) {
    // For example "Virus.Curable.Three:0:*:6162" stores the two bytes "ab" under
    // "Virus.Curable.Three".
    for (const vrx::SigPart& part : file.parts) {
        if (part.format != vrx::kPartNdb)
            continue;
        size_t start = 0;
        while (start < part.data.size()) {
            // A last line without a line end is taken up to the end of the data.
            size_t end = part.data.find('\n', start);
            std::string line =
                part.data.substr(start, end == std::string::npos ? end : end - start);
            start = end == std::string::npos ? part.data.size() : end + 1;
            // The name ends at the first colon and the hex starts after the last, so the fields
            // between them are not looked at. A line with fewer than two colons is skipped.
            size_t c1 = line.find(':'), c3 = line.rfind(':');
            if (c1 == std::string::npos || c3 == c1 || !IsCurable(line.substr(0, c1)))
                continue;
            std::string hex = line.substr(c3 + 1), bytes;
            // An empty pattern must never get into the map: the erase loop in AVSDisinfectVirus
            // would find it again and again at the same place and not end. The even length also
            // keeps hex[i + 1] in range.
            bool plain = !hex.empty() && hex.size() % 2 == 0;
            for (size_t i = 0; plain && i < hex.size(); i += 2) {
                int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
                plain = hi >= 0 && lo >= 0;
                bytes += char(hi * 16 + lo);
            }
            // A pattern with wildcards or other non-hex signs stays out, and its detections are
            // then not repaired. When a name occurs again, the later bytes replace the earlier
            // ones.
            if (plain)
                out[line.substr(0, c1)] = bytes;
        }
    }
}

vrx::Handles<Antiviral> g_handles;

// Stores the error for AVSGetLastError and gives the common failure answer. It does not take the
// mutex, so it can be called with or without the lock held.
int failure(Antiviral& a, int error) {
    a.last_error = error;
    return 1;
}

vrx::VirtualFile* as_file(void* file) {
    return vrx::as_virtual_file(file);
}

// Scans a virtual file from its start.
vrx::ScanResult scan(const vrx::ScanEngine& engine, vrx::VirtualFile& file, bool archives) {
    vrx::ScanOptions options{archives, true};
    const char* name = file.path.empty() ? nullptr : file.path.c_str();
    if (file.host_fd() >= 0)
        return engine.scan_file(file.host_fd(), name, options);
    const unsigned char* data = nullptr;
    uint64_t size = 0;
    if (file.view(&data, &size))
        return engine.scan_memory(data, size, name, options);
    std::string bytes;
    if (!vrx::read_all(file, bytes)) {
        vrx::ScanResult r;
        // Any value but 0 makes detect answer with error 5, the same as for a scan that failed.
        r.error = -1;
        return r;
    }
    return engine.scan_memory(bytes.data(), bytes.size(), name, options);
}

// Clearing the entry first means that the caller's old bytes do not survive, and that the name
// stays terminated, since the copy leaves the last byte alone. A longer name is cut, and
// AVSDisinfectVirus looks up the cut form.
void fill(AvsDetectionEntry& e, const std::string& name) {
    std::memset(&e, 0, sizeof e);
    vrx::Verdict v = vrx::classify(name);
    vrx::detection_type(v, &e.type, &e.subtype);
    // Has to follow detection_type, whose type and subtype it replaces.
    if (IsUnanalysable(name)) {
        e.type = 2; // the object cannot be analysed
        e.subtype = 0;
    }
    e.engine_flag = 1;
    std::strncpy(e.name, name.c_str(), sizeof e.name - 1);
    e.identifier = v.identifier;
    // The entry starts with outcome 2 even for a curable name; only AVSDisinfectVirus changes it
    // to 1.
    e.outcome = 2;
}

// Shared by two exports; export_name keeps their recorded calls and set answers apart. An answer
// set by the test control ends the call before the handle is even looked at.
int detect(void* handle, void* file, AvsDetectionRecord* record, const char* export_name) {
    if (auto r = vrx::gate<int>(g_controls, export_name, 1))
        return *r;
    auto a = g_handles.find(handle);
    if (!a)
        return 3;
    vrx::VirtualFile* f = as_file(file);
    if (!f || !record || record->capacity <= 0 || !record->entries)
        return failure(*a, 3);
    g_controls.record(export_name, f->path);
    // The reference and the setting are copied under the lock so that the scan can run without it.
    // An update may swap the engine meanwhile; the old one lives until this scan lets go of it.
    std::shared_ptr<vrx::ScanEngine> engine;
    bool archives;
    {
        std::lock_guard<std::mutex> lock(a->mu);
        engine = a->engine;
        archives = a->ints[1001] != 0;
    }
    // Set before the failures below, so a caller who ignores the answer sees no entries. The
    // argument failures above leave the record untouched.
    record->found = 0;
    if (!engine)
        return failure(*a, 24);
    vrx::ScanResult r = scan(*engine, *f, archives);
    if (r.error != 0)
        return failure(*a, 5);
    uint32_t n = 0;
    for (const std::string& name : r.names) {
        // Names beyond the capacity are dropped and the answer is still 0, so a full record may
        // not list everything found.
        if (n >= uint32_t(record->capacity))
            break;
        fill(record->entries[n++], name);
    }
    record->found = n;
    return 0;
}

} // namespace

extern "C" {

void* AVSInitializeAntiviralSubsystem(void* reserved, int flags) {
    if (auto r = vrx::gate<void*>(g_controls, "AVSInitializeAntiviralSubsystem", nullptr))
        return *r;
    g_controls.record("AVSInitializeAntiviralSubsystem",
                      vrx::word(reserved) + " " + std::to_string(flags));
    // Exceptions stop here and become a null handle, so that none leaves through the C interface.
    try {
        return g_handles.add(std::make_unique<Antiviral>());
    } catch (const std::exception&) {
        return nullptr;
    }
}

int AVSFreeAntiviralSubsystem(void* handle) {
    g_controls.enter("AVSFreeAntiviralSubsystem");
    // Removing a handle a second time finds nothing and answers 3.
    return g_handles.remove(handle) ? 0 : 3;
}

int AVSSetConfigInt(void* handle, int item, int value) {
    if (auto r = vrx::gate<int>(g_controls, "AVSSetConfigInt", 1))
        return *r;
    auto a = g_handles.find(handle);
    if (!a)
        return 3;
    g_controls.record("AVSSetConfigInt", std::to_string(item) + " " + std::to_string(value));
    // These items are worked out by AVSGetConfigInt and cannot be set. Other numbers are stored as
    // given, known or not.
    if (item == 1000 || item == 1003 || item == 1004)
        return failure(*a, 3);
    std::lock_guard<std::mutex> lock(a->mu);
    a->ints[item] = value;
    return 0;
}

// The answer 0 is ambiguous: it stands for a dead handle, an item never set and a stored 0 alike.
int AVSGetConfigInt(void* handle, int item) {
    if (auto r = vrx::gate<int>(g_controls, "AVSGetConfigInt", 0))
        return *r;
    auto a = g_handles.find(handle);
    if (!a)
        return 0;
    std::lock_guard<std::mutex> lock(a->mu);
    switch (item) {
    case 1000:
        return 0;
    case 1003:
        return a->engine ? int(a->engine->signatures()) : 0;
    case 1004:
        return a->main ? int(a->main->number) : 0;
    }
    auto it = a->ints.find(item);
    return it == a->ints.end() ? 0 : it->second;
}

int AVSSetConfigString(void* handle, int item, const char* text) {
    if (auto r = vrx::gate<int>(g_controls, "AVSSetConfigString", 1))
        return *r;
    auto a = g_handles.find(handle);
    if (!a)
        return 3;
    if (!text)
        return failure(*a, 3);
    g_controls.record("AVSSetConfigString", std::to_string(item) + " " + text);
    std::lock_guard<std::mutex> lock(a->mu);
    a->texts[item] = text;
    return 0;
}

int AVSGetConfigString(void* handle, int item, char* buffer, int size) {
    if (auto r = vrx::gate<int>(g_controls, "AVSGetConfigString", 1))
        return *r;
    auto a = g_handles.find(handle);
    if (!a)
        return 3;
    if (!buffer || size <= 0)
        return failure(*a, 3);
    // The text is put together under the lock and copied to the caller after it is released.
    std::string text;
    {
        std::lock_guard<std::mutex> lock(a->mu);
        // Item 1002 shows the files the handle holds, item 1020 those the engine was built from.
        // With main 13, extra 3 and further 5, updated while item 1014 is 0, they read "13.3" and
        // "13.0.5:1".
        if (item == 1002) {
            text = std::to_string(a->main ? a->main->number : 0) + "." +
                   std::to_string(a->extra ? a->extra->number : 0);
        } else if (item == 1020) {
            text = std::to_string(a->applied[0]) + "." + std::to_string(a->applied[1]) + "." +
                   std::to_string(a->applied[2]) + ":" + (a->ints[1001] ? "1" : "0");
        } else {
            auto it = a->texts.find(item);
            if (it == a->texts.end()) {
                buffer[0] = 0;
                return failure(*a, 3);
            }
            text = it->second;
        }
    }
    // The extra byte is for the terminator. A text that does not fit is not cut; the caller gets
    // an empty string and error 150.
    if (text.size() + 1 > size_t(size)) {
        buffer[0] = 0;
        return failure(*a, 150);
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

int AVSUpdateSystem(void* handle, void* file, int type) {
    if (auto r = vrx::gate<int>(g_controls, "AVSUpdateSystem", 1))
        return *r;
    auto a = g_handles.find(handle);
    if (!a)
        return 3;
    vrx::VirtualFile* f = as_file(file);
    // Type 2 replaces the extra file and type 3 the further one; 1 and 10 both replace the main
    // file.
    if (!f || (type != 1 && type != 2 && type != 3 && type != 10))
        return failure(*a, 3);
    g_controls.record("AVSUpdateSystem", f->path + " " + std::to_string(type));
    try {
        std::string bytes;
        if (!vrx::read_all(*f, bytes))
            return failure(*a, 5);
        vrx::SigFile parsed;
        if (vrx::parse_sigfile(bytes.data(), bytes.size(), parsed) != vrx::SigStatus::ok)
            return failure(*a, 22);
        // Held until the end of the update, so updates on one handle run one after the other.
        // Detections that start now wait for the build, while scans already running go on with
        // their own reference.
        std::lock_guard<std::mutex> lock(a->mu);
        // The work is done on copies, so a refused file leaves the handle's own set as it was.
        std::optional<vrx::SigFile> main = a->main, extra = a->extra, further = a->further;
        (type == 2 ? extra : type == 3 ? further : main) = std::move(parsed);
        std::vector<const vrx::SigFile*> files;
        uint32_t applied[3] = {};
        // The extra file is passed over while item 1014 is 0 but stays stored, so a later update
        // can use it again.
        const std::optional<vrx::SigFile>* used[3] = {&main, a->ints[1014] ? &extra : nullptr,
                                                      &further};
        for (int i = 0; i < 3; ++i)
            if (used[i] && *used[i]) {
                // These pointers lead into the local copies, so building the engine and collecting
                // the curable patterns must both come before the moves below.
                files.push_back(&**used[i]);
                applied[i] = (*used[i])->number;
            }
        std::string error;
        auto engine = vrx::ScanEngine::build(files, &error);
        if (!engine) {
            g_controls.record("AVSUpdateSystem", "refused: " + error);
            a->last_error = 23;
            return 1;
        }
        std::map<std::string, std::string> curable;
        for (const auto* file : files)
            CollectCurable(*file, curable);
        // The swap begins only after parsing, building and collecting have succeeded.
        a->curable = std::move(curable);
        a->main = std::move(main);
        a->extra = std::move(extra);
        a->further = std::move(further);
        a->engine = std::move(engine);
        std::copy(applied, applied + 3, a->applied);
        return 0;
    } catch (const std::exception&) {
        return failure(*a, 9);
    }
}

int AVSDetectVirus(void* handle, void* file, AvsDetectionRecord* record) {
    return detect(handle, file, record, "AVSDetectVirus");
}

// A curable detection is repaired: every occurrence of its pattern leaves the object, which
// keeps the rest (outcome 1). Any other detection only removing the object cures (outcome 2).
int AVSDisinfectVirus(void* handle, void* file, AvsDetectionRecord* record) {
    if (auto r = vrx::gate<int>(g_controls, "AVSDisinfectVirus", 1))
        return *r;
    auto a = g_handles.find(handle);
    if (!a)
        return 3;
    vrx::VirtualFile* f = as_file(file);
    if (!f || !record || record->capacity <= 0 || !record->entries)
        return failure(*a, 3);
    // The patterns are copied out under the lock, so the file is rewritten without holding it and
    // an update cannot change them midway.
    std::vector<std::string> patterns;
    {
        std::lock_guard<std::mutex> lock(a->mu);
        // The count comes from the caller, so it is bounded by the capacity as well.
        for (uint32_t i = 0; i < record->found && i < uint32_t(record->capacity); ++i) {
            AvsDetectionEntry& e = record->entries[i];
            // The entry is the caller's memory and may have changed since the detection; the
            // terminator keeps the lookup inside the name field.
            e.name[sizeof e.name - 1] = 0;
            auto it = a->curable.find(e.name);
            e.outcome = it == a->curable.end() ? 2 : 1;
            if (it != a->curable.end())
                patterns.push_back(it->second);
        }
    }
    // With no curable name the file is not touched; the call succeeds and the outcome 2 in the
    // entries tells the caller the rest.
    if (patterns.empty())
        return 0;
    try {
        std::string bytes;
        if (f->seek(0, 0) != 0 || !vrx::read_all(*f, bytes))
            return failure(*a, 5);
        // After an erase the search goes on at the same place, because the following bytes have
        // moved there: "ab" in "xababy" is found at 1 twice and leaves "xy".
        for (const std::string& p : patterns)
            for (size_t at = bytes.find(p); at != std::string::npos; at = bytes.find(p, at))
                bytes.erase(at, p.size());
        // The content goes back over the old one from the start, and the truncation then removes
        // the leftover tail. If nothing remains, the write is skipped and the file is cut to
        // length 0.
        if (f->seek(0, 0) != 0 ||
            (!bytes.empty() && f->write(bytes.data(), bytes.size()) != int64_t(bytes.size())) ||
            !f->truncate(int64_t(bytes.size())))
            return failure(*a, 5);
        g_controls.record("AVSDisinfectVirus", f->path + " cured");
        return 0;
    } catch (const std::exception&) {
        return failure(*a, 9);
    }
}

int AVSDetectAndDisinfectAll(void* handle, void* file, AvsDetectionRecord* record) {
    return detect(handle, file, record, "AVSDetectAndDisinfectAll");
}

// Process memory is not reachable from here: the scan finds nothing.
int AVSDetectVirusMemory(void* handle, void* progress, void* context, AvsMemoryRequest* request) {
    if (auto r = vrx::gate<int>(g_controls, "AVSDetectVirusMemory", 1))
        return *r;
    auto a = g_handles.find(handle);
    if (!a)
        return 3;
    if (!request)
        return failure(*a, 3);
    g_controls.record("AVSDetectVirusMemory", vrx::word(progress) + " " + vrx::word(context));
    request->found = 0;
    return 0;
}

// A successful call does not reset the stored error, so it tells something only right after a
// failure. A dead handle gives 3, the same number as a bad argument.
int AVSGetLastError(void* handle) {
    g_controls.enter("AVSGetLastError");
    auto a = g_handles.find(handle);
    return a ? a->last_error.load() : 3;
}

int vrxavs_TestControl(int command, const char* name, long long value, char* buffer,
                       unsigned size) {
    return g_controls.control(command, name, value, buffer, size);
}

} // extern "C"
