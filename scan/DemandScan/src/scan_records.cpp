/*
 * Turns the scanning library's raw callback records into this library's own counters and views.
 * Progress records are condensed into 25 counters that can then be added, subtracted and compared;
 * object and malware records become views with copied texts. The functions keep no state, and they
 * do not check a record's size, so the caller must have done that.
 */
#include "scan_records.h"

#include <cstring>

namespace demandscan {
namespace {

// A text the scanning library points at, copied up to `width` characters.
std::string Text(const char* p, size_t width = 1024) {
    // strnlen stops at width, so a text without a closing zero is not read past it. A null pointer
    // gives an empty string.
    return p ? std::string(p, strnlen(p, width)) : std::string();
}

// memcpy because the offset in a byte array need not be aligned for a 32-bit read.
uint32_t Word(const uint8_t* bytes, size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes + at, 4);
    return v;
}

} // namespace

DEMANDSCAN_CONTADORES CountersOf(const ScanProgressRecord& r) {
    // Block word n of the record is counter word n + 3 of its 32-bit form.
    const uint32_t* b = r.blocks;
    // Starts from zero, since values 4 to 6 have no source here and stay 0.
    DEMANDSCAN_CONTADORES c{};
    c.value[1] = b[30];
    c.value[2] = b[31] + b[32];
    c.value[3] = b[34];
    // Values 7 to 12 each add the same positions of blocks 4, 6 and 8, which start at words 120,
    // 180 and 240.
    c.value[7] = b[120] + b[180] + b[240];
    c.value[8] = b[121] + b[122] + b[181] + b[182] + b[241] + b[242];
    c.value[9] = b[124] + b[184] + b[244];
    c.value[10] = b[125] + b[185] + b[245];
    c.value[11] = b[126] + b[186] + b[246];
    c.value[12] = b[128] + b[188] + b[248];
    c.value[13] = b[0];
    c.value[14] = b[1] + b[2];
    c.value[15] = b[4];
    c.value[16] = b[5];
    c.value[17] = b[6];
    c.value[18] = b[8];
    c.value[19] = b[60];
    c.value[20] = b[61] + b[62];
    c.value[21] = b[64];
    c.value[22] = b[65];
    c.value[23] = b[66];
    c.value[24] = b[68];
    // Must follow the sum for value 8, from which it is derived. With b[121] = 2 and b[182] = 1
    // and the other terms 0, value 8 is 3 and this flag is 1.
    c.value[0] = c.value[8] != 0 ? 1 : 0;
    return c;
}

DEMANDSCAN_CONTADORES AddCounters(const DEMANDSCAN_CONTADORES& a, const DEMANDSCAN_CONTADORES& b) {
    DEMANDSCAN_CONTADORES c{};
    // Starts at 1 because index 0 is a flag; summing it could give 2.
    for (int i = 1; i < 25; ++i)
        c.value[i] = a.value[i] + b.value[i];
    c.value[0] = (a.value[0] || b.value[0]) ? 1 : 0;
    return c;
}

DEMANDSCAN_CONTADORES SubCounters(const DEMANDSCAN_CONTADORES& a, const DEMANDSCAN_CONTADORES& b) {
    DEMANDSCAN_CONTADORES c{};
    for (int i = 1; i < 25; ++i)
        c.value[i] = a.value[i] - b.value[i];
    // The flag is not subtracted: two equal sets with the flag on give zero counts but still a
    // flag of 1.
    c.value[0] = (a.value[0] || b.value[0]) ? 1 : 0;
    return c;
}

// Compares whole structures, so sets with equal counts but different flags in index 0 are not the
// same.
bool SameCounters(const DEMANDSCAN_CONTADORES& a, const DEMANDSCAN_CONTADORES& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

ObjectView ObjectViewOf(const ScanObjectRecord& r) {
    ObjectView o;
    o.code = r.code;
    o.secondCode = r.secondCode;
    o.name = Text(r.name);
    o.location = Text(r.location);
    // The kind data: identity, engine data and exclusion id overlap as the record lays them.
    std::memcpy(o.quarantineIdentity, r.kindData, 16);
    // Bytes 12 to 15 belong to both this field and the identity, and the exclusion id at 16 to 19
    // lies inside this one. The last read, at 100, ends exactly at the 104 bytes of the array.
    std::memcpy(o.engineData, r.kindData + 12, 16);
    o.exclusionId = Word(r.kindData, 16);
    o.altName = Text(reinterpret_cast<const char*>(r.kindData + 28), 63);
    o.value124 = Word(r.kindData, 100);
    std::memcpy(o.secondIdentity, r.secondIdentity, 16);
    o.disinfectionState = r.state;
    o.restart = r.restart;
    o.cloudExclusion = r.cloudExclusion;
    return o;
}

// Describes this one record; next is not followed, so a chain needs a call for each link.
MalwareView MalwareViewOf(const ScanMalwareRecord& r) {
    MalwareView m;
    m.kind = r.kind;
    m.name = Text(r.name, 256);
    m.detectionId = r.detectionId;
    // The array may be full without a closing zero, hence its size as the limit.
    m.shortText = Text(r.shortText, sizeof r.shortText);
    m.actionTaken = r.actionTaken;
    m.result = r.result;
    m.restartPending = r.restartPending;
    return m;
}

} // namespace demandscan
