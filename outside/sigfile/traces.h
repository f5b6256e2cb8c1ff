// The trace section of a signature file: the system traces the cleaning library looks for.
// The part (kPartTraces, an opaque block) holds text lines, one trace each:
//   <malware name> TAB <detection kind> TAB <trace class> TAB <location>
// Classes: 1 a file and 2 a process's file (location: its Windows path), 3 a registry value
// (location: hive, key path and value name, "HKLM\Software\Vendor\Run\Name"), 4 a registry key
// (hive and key path). Hives: HKLM, HKCU, HKU, HKCR or their long names. Lines starting with '#',
// empty lines and malformed lines (a missing field, a name of 64 characters or more, a kind or
// class outside its range) are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vrx {

constexpr uint32_t kPartTraces = 0x7ACE0001;

enum TraceClass : uint32_t {
    kTraceFile = 1,
    kTraceProcessFile = 2,
    kTraceRegistryValue = 3,
    kTraceRegistryKey = 4,
};

struct TraceEntry {
    std::string name;
    uint32_t kind = 1;
    uint32_t traceClass = kTraceFile;
    std::string location;
};

std::vector<TraceEntry> parse_trace_entries(const std::string& part);
// One line of the section (with its line break).
std::string trace_line(const TraceEntry& entry);

} // namespace vrx
