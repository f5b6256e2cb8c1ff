// The trace section of a signature file.
#include "traces.h"

#include <charconv>

namespace vrx {

namespace {

// Succeeds only if the whole text is one decimal number within low to high. "3x" fails because
// from_chars stops before the end, and an empty text fails as well. On failure out keeps its old
// value.
bool number(const std::string& text, uint32_t low, uint32_t high, uint32_t& out) {
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high)
        return false;
    out = v;
    return true;
}

} // namespace

std::vector<TraceEntry> parse_trace_entries(const std::string& part) {
    std::vector<TraceEntry> out;
    size_t at = 0;
    while (at < part.size()) {
        size_t end = part.find('\n', at);
        if (end == std::string::npos)
            end = part.size();
        std::string line = part.substr(at, end - at);
        // Without a final line break end is the size of the part, so at becomes size + 1 and the
        // loop ends.
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        size_t from = 0;
        // Only the first three tabs split the line; any later tab stays in the location.
        while (fields.size() < 3) {
            size_t tab = line.find('\t', from);
            if (tab == std::string::npos)
                break;
            fields.push_back(line.substr(from, tab - from));
            from = tab + 1;
        }
        if (fields.size() != 3)
            continue;
        TraceEntry e;
        e.name = fields[0];
        e.location = line.substr(from);
        if (e.name.empty() || e.name.size() >= 64 || e.location.empty() ||
            !number(fields[1], 1, 9, e.kind) || !number(fields[2], 1, 4, e.traceClass))
            continue;
        out.push_back(std::move(e));
    }
    return out;
}

// Checks nothing itself: parse_trace_entries skips the line again if the name is empty or has 64
// characters or more, or if a number is out of range.
std::string trace_line(const TraceEntry& entry) {
    return entry.name + "\t" + std::to_string(entry.kind) + "\t" +
           std::to_string(entry.traceClass) + "\t" + entry.location + "\n";
}

} // namespace vrx
