// The matching engine of the stand-ins: the matcher library's engine built from the database
// parts of one or more signature files (never from the system's own databases), plus the
// verdict details the libraries report for a signature name.
#pragma once

#include "sigfile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct cl_engine;

namespace vrx {

struct ScanOptions {
    bool archives = true;    // open archives and other containers
    bool all_matches = true; // report every signature that matches, not only the first
};

struct ScanResult {
    int error = 0; // 0 scanned; else the matcher's error code
    std::vector<std::string> names;
    uint64_t scanned_bytes = 0;
    bool infected() const { return !names.empty(); }
};

class ScanEngine {
public:
    ~ScanEngine();
    ScanEngine(const ScanEngine&) = delete;
    ScanEngine& operator=(const ScanEngine&) = delete;

    // Builds and compiles an engine from the database parts of `files`; null with a message on
    // failure.
    static std::shared_ptr<ScanEngine> build(const std::vector<const SigFile*>& files,
                                             std::string* error);

    ScanResult scan_fd(int fd, const char* name, const ScanOptions& options) const;
    // A regular file of at most kMemoryScanLimit bytes is read into the heap and scanned from
    // memory, a larger one through its descriptor (whose position is kept). The matcher maps a
    // descriptor into fresh anonymous memory under a process-wide lock and unmaps it after the
    // scan: for small files that lock and the unmapping (a flush of every processor's address
    // cache) cost more than the scan itself, and for files of a few MiB the threads that scan
    // queue on the lock while the map fills. The limit bounds what each scanning thread holds.
    static constexpr uint64_t kMemoryScanLimit = 4 * 1024 * 1024;
    ScanResult scan_file(int fd, const char* name, const ScanOptions& options) const;
    ScanResult scan_memory(const void* data, size_t size, const char* name,
                           const ScanOptions& options) const;
    // Signature name whose MD5 hash line (hdb part) is this digest, or empty.
    std::string lookup_md5(const unsigned char digest[16]) const;

    unsigned signatures() const { return signatures_; }

private:
    ScanEngine() = default;
    cl_engine* engine_ = nullptr;
    unsigned signatures_ = 0;
    std::unordered_map<std::string, std::string> md5_names_; // lower-case hex -> name
};

// What a signature name tells: the detection kind by the name's first word ("Virus.", "Worm.",
// "Trojan.", ...), whether the matcher's heuristics found it, and a stable identifier.
struct Verdict {
    uint32_t kind = 0;       // 1 virus, 2 worm, 3 trojan, 4 backdoor, 5 dialer, 6 joke,
                             // 7 hack tool, 8 spyware, 9 adware, 10 exploit, 11 riskware;
                             // other words count as 1, heuristic finds as 0
    bool heuristic = false;  // "Heuristics." names and the matcher's own heuristic finds
    uint32_t identifier = 0; // FNV-1a of the name, never 0
};
Verdict classify(const std::string& name);
// Detection type and subtype of the 88-byte detection entries: kind 1, 2, 3, 4, 10 give type 1
// with subtype 1, 2, 8, 32, 4; 5 -> 5; 6 -> 4; 7 -> 8; 8, 9 -> 7; 11 -> 9; others -> 6;
// heuristic finds -> type 3, subtype 5.
void detection_type(const Verdict& v, uint32_t* type, uint32_t* subtype);

} // namespace vrx
