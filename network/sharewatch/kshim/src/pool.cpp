// Pool memory: each block carries its tag and size ahead of the caller's bytes; live blocks
// are counted per tag so a test sees what an unload left behind.
#include "internal.h"

#include "kshim/shim.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// Serves pool allocations from malloc with a header in front of each block, and keeps a live count
// per tag under one mutex. Allocation first consults the planned failure, then stamps the header
// and counts the block; freeing steps back to the header, checks it and takes the block off the
// count. Tests plan failures and read counts through the same state.
struct BlockHeader {
    ULONG tag;
    ULONG magic;
    SIZE_T size;
};
constexpr ULONG kMagic = 0x4C4F4F50; // "POOL"

std::mutex& pool_mutex() {
    static std::mutex m;
    return m;
}
std::map<ULONG, LONG>& live_blocks() {
    static std::map<ULONG, LONG> m;
    return m;
}
struct Failure {
    ULONG tag = 0;
    LONG after = 0;
    LONG count = 0;
};
Failure failure;

} // namespace

KS_API PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    if (type == PagedPool)
        kshim::assert_may_block("paged pool allocation at DISPATCH_LEVEL");
    {
        std::lock_guard<std::mutex> hold(pool_mutex());
        // With `after` 2 and `count` 1, two matching allocations pass, the third returns null and
        // the plan is spent. Allocations with other tags do not use it up.
        if (failure.count > 0 && (failure.tag == 0 || failure.tag == tag)) {
            if (failure.after > 0) {
                --failure.after;
            } else {
                --failure.count;
                return nullptr;
            }
        }
    }
    // Exactly 4 GiB still passes; the limit also keeps the sum with the header size from wrapping
    // around.
    if (bytes > (SIZE_T(1) << 32))
        return nullptr;
    auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + bytes));
    if (!h)
        return nullptr;
    h->tag = tag;
    h->magic = kMagic;
    h->size = bytes;
    std::lock_guard<std::mutex> hold(pool_mutex());
    ++live_blocks()[tag];
    return h + 1;
}

KS_API void ExFreePoolWithTag(PVOID block, ULONG tag) {
    if (!block)
        kshim::bug_check("ExFreePoolWithTag of a null block");
    auto* h = static_cast<BlockHeader*>(block) - 1;
    if (h->magic != kMagic)
        kshim::bug_check("ExFreePoolWithTag of a block not from the pool");
    // A caller passing tag 0 skips this comparison; the count is still taken from the tag in the
    // header.
    if (tag != 0 && h->tag != tag)
        kshim::bug_check("ExFreePoolWithTag with another tag than the allocation's");
    h->magic = 0;
    {
        std::lock_guard<std::mutex> hold(pool_mutex());
        --live_blocks()[h->tag];
    }
    std::free(h);
}

KS_API LONG KsPoolBlocks(ULONG tag) {
    std::lock_guard<std::mutex> hold(pool_mutex());
    auto it = live_blocks().find(tag);
    return it == live_blocks().end() ? 0 : it->second;
}

KS_API void KsFailAllocations(ULONG tag, LONG after, LONG count) {
    std::lock_guard<std::mutex> hold(pool_mutex());
    // Replaces an earlier plan, including what was left of it; a count of 0 turns failures off.
    failure = {tag, after, count};
}
