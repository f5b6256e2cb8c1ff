// Stand-in for the system-check library: names from the list block of QmSysChk.h.
#include "QmSysChk.h"

#include "common/byte_reader.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Answers queries on a vulnerability list from a block the caller passes in, keeping no state
// between calls. OpenList checks the header and leaves a reader at the first entry; the data call
// walks on from there and returns a heap copy of one name. The caller fetches the text as another
// copy and releases text and item through their own free calls. The remaining exports return fixed
// results.
struct Item {
    std::string name;
};

// A reader over the block as far as it declares itself; false for a block that is not ours.
bool OpenList(const void* list, common::ByteReader* out, uint32_t* count) {
    if (!list)
        return false;
    const uint8_t* p = static_cast<const uint8_t*>(list);
    if (memcmp(p, "QSCL", 4) != 0)
        return false;
    uint32_t total = common::load_u32le(p + 4);
    // The header alone takes 12 bytes: tag, total and count, 4 each.
    if (total < 12)
        return false;
    common::ByteReader r(p, total);
    const uint8_t* skip;
    // Skips the tag and total, then reads the count, which leaves the reader at offset 12.
    if (!r.bytes(8, &skip) || !r.u32le(count))
        return false;
    *out = r;
    return true;
}

} // namespace

extern "C" {

int32_t QMSYSCHK_GetNumberVulnerabilities(const void* list) {
    common::ByteReader r(nullptr, 0);
    uint32_t count = 0;
    return OpenList(list, &r, &count) ? int32_t(count) : 0;
}

int32_t QMSYSCHK_GetVulnerabilityData(const void* list, int32_t index, void** item,
                                      uint32_t* extra) {
    if (!item)
        return 87;
    *item = nullptr;
    // Outputs are cleared before the list is examined, so a refused list or index leaves a null
    // item.
    if (extra)
        *extra = 0;
    common::ByteReader r(nullptr, 0);
    uint32_t count = 0;
    if (!OpenList(list, &r, &count) || index < 0 || uint32_t(index) >= count)
        return 87;
    // Entries vary in length, so each earlier one must be read to find the next. With "ab" first,
    // its length is at offset 12, its name at 14 and the next length at 16. The loop ends at the
    // index or when a read passes the declared total.
    for (int32_t i = 0;; ++i) {
        const uint8_t* len;
        const uint8_t* name;
        if (!r.bytes(2, &len))
            return 87;
        // Low byte first: 05 01 gives 261.
        size_t n = size_t(len[0]) | size_t(len[1]) << 8;
        if (!r.bytes(n, &name))
            return 87;
        if (i == index) {
            *item = new Item{std::string(reinterpret_cast<const char*>(name), n)};
            return 0;
        }
    }
}

int32_t QMSYSCHK_GetVulnerabilityStringData(void* item, int32_t id, char** text) {
    if (!item || !text || id != 1)
        return 87;
    const std::string& name = static_cast<Item*>(item)->name;
    *text = static_cast<char*>(malloc(name.size() + 1));
    // The size plus one includes the terminator. The copy does not depend on the item, so either
    // may be freed first.
    memcpy(*text, name.c_str(), name.size() + 1);
    return 0;
}

int32_t QMSYSCHK_FreeString(char** text) {
    if (!text)
        return 87;
    // free accepts null, so a second call on the same variable does nothing.
    free(*text);
    *text = nullptr;
    return 0;
}

int32_t QMSYSCHK_FreeVulnerability(void** item) {
    if (!item)
        return 87;
    // The cast gives delete the real type, so the string inside is released too.
    delete static_cast<Item*>(*item);
    *item = nullptr;
    return 0;
}

int32_t QMSYSCHK_FindFirst(void*, void*) {
    return 4;
}
int32_t QMSYSCHK_FindNext(void*, void*) {
    return 4;
}
int32_t QMSYSCHK_FindClose(void*) {
    return 4;
}
int32_t QMSYSCHK_Execute(void*, void*) {
    return 4;
}
int32_t QMSYSCHK_GetVulnerabilitiesList(void*, void*) {
    return 4;
}
int32_t QMSYSCHK_GetVulnerabilityDWORDData(void*, int32_t, uint32_t*) {
    return 4;
}
// Returns a number of entries rather than a status, hence 0 and not 4.
int32_t QMSYSCHK_GetNumberExploits(void*) {
    return 0;
}
int32_t QMSYSCHK_GetExploitData(void*, int32_t, void**) {
    return 4;
}
int32_t QMSYSCHK_GetExploitDWORDData(void*, int32_t, uint32_t*) {
    return 4;
}
int32_t QMSYSCHK_GetExploitStringData(void*, int32_t, char**) {
    return 4;
}
int32_t QMSYSCHK_FreeExploit(void**) {
    return 4;
}
int32_t QMSYSCHK_FreeVulnerabilitiesList(void**) {
    return 4;
}

} // extern "C"
