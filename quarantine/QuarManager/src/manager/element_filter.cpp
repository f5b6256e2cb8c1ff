#include "element_filter.h"

#include "text.h"
#include "utilities.h"

#include <cstring>

namespace qmanager {
namespace {

uint64_t Ticks(const FILETIME& t) {
    return uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime;
}

bool TicksOf(const SYSTEMTIME& s, uint64_t& out) {
    FILETIME f{};
    if (!SystemTimeToFileTime(&s, &f))
        return false;
    out = Ticks(f);
    return true;
}

} // namespace

bool Matches(const ElementFilter& f, const qelement::InventoryRecord& r) {
    if (f.flags & kByDate) {
        uint64_t from = 0, to = 0, at = Ticks(r.save_time);
        if (!TicksOf(f.date_from, from) || !TicksOf(f.date_to, to) || !(at > from && at < to))
            return false;
    }
    // Elements without a source are not listed, except those kept as recovered: a save that
    // failed before it recorded the caller's data leaves one with the only copy of its files.
    if ((r.source_bits == 0 && r.recovered != 1) ||
        ((f.flags & kByKind) && !(r.source_bits & f.kind_mask)))
        return false;
    if ((f.flags & kByName) &&
        !qelement::EqualNoCase(
            qelement::FieldText(reinterpret_cast<const char*>(r.label), sizeof(r.label)),
            qelement::FieldText(f.name, sizeof(f.name))))
        return false;
    if (f.flags & kBySize) {
        if ((f.size_low && !(r.container_size > f.size_low)) ||
            (f.size_high && !(r.container_size < f.size_high)))
            return false;
    }
    uint32_t attributes = 0;
    memcpy(&attributes, reinterpret_cast<const uint8_t*>(&r) + 7928, 4);
    if ((f.flags & kByAttributes) && !(attributes & f.attribute_mask))
        return false;
    return true;
}

} // namespace qmanager
