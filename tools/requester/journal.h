// The interface manager's journal as the requester reads it: the request packets the
// stand-in appended to IMBRIDGE.journal, and what a detection and a scan summary say.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace scanjournal {

struct Packet {
    int16_t type = 0;
    int16_t subtype = 0;
    std::vector<uint8_t> bytes;
};

struct Detection {
    std::string name;     // the malware
    std::string location; // the object's path
    uint32_t configuredAction = 0;
    uint32_t result = 0; // what was done (the packet's action code)
};

struct Summary {
    uint32_t scanned = 0, infected = 0, disinfected = 0, deleted = 0, renamed = 0, quarantined = 0;
};

// The packets from byte `from` of the journal (a Windows path); `end` gets the offset after
// the last whole packet. Reading stops at a packet that is damaged or not yet whole.
std::vector<Packet> ReadJournal(const std::string& path, uint64_t from, uint64_t* end);
// The journal's current size (0 when it does not exist).
uint64_t JournalSize(const std::string& path);

bool IsDetection(const Packet& p);
bool IsSummary(const Packet& p);
Detection DetectionOf(const Packet& p);
Summary SummaryOf(const Packet& p);
// "report only", "renamed", "deleted", "quarantined", "disinfected", ...
const char* ActionText(uint32_t code);

} // namespace scanjournal
