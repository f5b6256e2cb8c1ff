// The analysed-message cache: the key, slots and probing, stamps, colliding CRCs told apart by
// the digest, emptying.
#include "mailstorescan/file_cache.h"

#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

namespace {

// The size is passed explicitly, so zero bytes inside an ID count as part of it. The result is 0
// when the value was stored, or the value already held when the entry was found.
uint32_t Store(CFileCache& cache, const std::string& id, uint32_t value, uint32_t stamp) {
    return cache.ComprobarYGuardarEnCache(id.data(), static_cast<uint32_t>(id.size()), value,
                                          stamp);
}
// Not a pure read: a lookup whose stamp is too far from the stored one also removes the entry.
uint32_t Look(CFileCache& cache, const std::string& id, uint32_t stamp) {
    return cache.ComprobarMensajeAnalizado(id.data(), static_cast<uint32_t>(id.size()), stamp);
}

// IDs "m<n>" whose home slot matches `want`.
std::vector<std::string> IdsWithHome(const std::function<bool(uint32_t)>& want, size_t count) {
    // Tries m0, m1, m2 and so on, keeping matches in that order. It ends only when enough are
    // found, so `want` must be a condition that enough IDs can meet.
    std::vector<std::string> ids;
    for (uint32_t n = 0; ids.size() < count; ++n) {
        std::string id = "m" + std::to_string(n);
        if (want(CFileCache::HomeSlot(CFileCache::Crc(id.data(), id.size()))))
            ids.push_back(id);
    }
    return ids;
}

class MailFileCache : public ::testing::Test {
protected:
    // Declared before the cache so that it is built first and destroyed last; the cache then lives
    // entirely inside the temporary root.
    testsupport::TempRoot root;
    CFileCache cache;
};

TEST_F(MailFileCache, KeyValues) {
    EXPECT_EQ(CFileCache::Crc("abc", 3), 0xCA6598D0u);
    EXPECT_EQ(CFileCache::Crc("abc", 0), 0u);
    // 0x10003 cut to 16 bits is 3. Using the full length would read far past the end of the
    // literal.
    EXPECT_EQ(CFileCache::Crc("abc", 0x10003), 0xCA6598D0u) << "length taken as 16 bits";
    EXPECT_EQ(CFileCache::kEntries, 87380u);
}

// The eight-bytes-a-step CRC gives the bit-by-bit value at every length and alignment.
TEST_F(MailFileCache, CrcMatchesTheBitwiseValueAtEveryLength) {
    std::vector<uint8_t> bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>((i * 151 + 7) ^ (i >> 3));
    for (size_t start = 0; start < 8; ++start)
        for (uint32_t n = 1; n + start <= bytes.size(); ++n) {
            // The reference starts at 0 and has no final inversion, unlike the common CRC-32, so a
            // standard library routine would give other values.
            uint32_t want = 0;
            for (uint32_t i = 0; i < n; ++i) {
                want ^= bytes[start + i];
                for (int k = 0; k < 8; ++k)
                    want = (want & 1) ? 0xEDB88320u ^ (want >> 1) : want >> 1;
            }
            ASSERT_EQ(CFileCache::Crc(bytes.data() + start, n), want) << start << " " << n;
        }
}

TEST_F(MailFileCache, StampsWithinOneHitFartherRemoves) {
    ASSERT_TRUE(cache.Disponible());
    struct Case {
        uint32_t stored, asked, result;
    } cases[] = {{1000, 1000, 7}, {999, 1000, 7}, {1001, 1000, 7}, {1002, 1000, 0}, {998, 1000, 0}};
    // Stored 1001 and asked 1000 differ by 1 and hit. Stored 1002 differs by 2, so the lookup
    // misses, and asking again with 1002 finds nothing either.
    for (const Case& c : cases) {
        cache.ResetearCache();
        EXPECT_EQ(Store(cache, "entry", 7, c.stored), 0u);
        EXPECT_EQ(Look(cache, "entry", c.asked), c.result) << c.stored;
        EXPECT_EQ(Look(cache, "entry", c.stored), c.result ? 7u : 0u) << "a miss removed it";
    }
    cache.ResetearCache();
    EXPECT_EQ(Store(cache, "zero", 0, 5), 0u);
    EXPECT_EQ(Look(cache, "zero", 5), 0u) << "a stored 0 is a miss";
    // With stamp 1 the second store returns the held 3 and drops the 9. With stamp 50 below, the
    // same sequence returns 0 and the 4 takes the place of the 3.
    EXPECT_EQ(Store(cache, "kept", 3, 1), 0u);
    EXPECT_EQ(Store(cache, "kept", 9, 1), 3u) << "found: not stored again";
    EXPECT_EQ(Store(cache, "late", 3, 50), 0u);
    EXPECT_EQ(Store(cache, "late", 4, 50), 0u) << "stamp above 1 is replaced";
    EXPECT_EQ(Look(cache, "late", 50), 4u);
}

TEST_F(MailFileCache, ProbingWithinEightSlots) {
    const uint32_t last = CFileCache::kEntries - CFileCache::kProbes;
    const uint32_t target = CFileCache::HomeSlot(CFileCache::Crc("m0", 2));
    // Probing is not done from the last slots, so the test means something only if the shared home
    // slot lies before them.
    ASSERT_LT(target, last);
    const auto same = IdsWithHome([&](uint32_t home) { return home == target; }, 9);
    for (size_t i = 0; i < 8; ++i) {
        // Asked before storing, so it shows the next free slot: the home slot for the first ID,
        // then one further for each ID already stored.
        EXPECT_EQ(cache.SlotOf(same[i].data(), static_cast<uint32_t>(same[i].size())), target + i);
        Store(cache, same[i], 10 + static_cast<uint32_t>(i), 1);
    }
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(Look(cache, same[i], 1), 10 + i);
    // All eight slots are taken, so the value 10 of the first ID is lost while its neighbour keeps
    // 11.
    Store(cache, same[8], 99, 1);
    EXPECT_EQ(Look(cache, same[8], 1), 99u) << "the ninth overwrites the home slot";
    EXPECT_EQ(Look(cache, same[0], 1), 0u);
    EXPECT_EQ(Look(cache, same[1], 1), 11u);

    const auto end = IdsWithHome([&](uint32_t home) { return home >= last; }, 2);
    Store(cache, end[0], 1, 1);
    EXPECT_EQ(cache.SlotOf(end[1].data(), end[1].size()),
              CFileCache::HomeSlot(CFileCache::Crc(end[1].data(), end[1].size())))
        << "no probing in the last eight";
}

TEST_F(MailFileCache, CollidingCrcsAreToldApart) {
    // With a start value of 0, leading zero bytes leave the CRC unchanged.
    const std::string first = "entry-id";
    const std::string second = std::string(1, '\0') + first;
    // Guards the test itself: unless the two CRCs are equal, the checks below would pass without
    // using the digest.
    ASSERT_EQ(CFileCache::Crc(first.data(), 8), CFileCache::Crc(second.data(), 9));
    Store(cache, first, 5, 1);
    EXPECT_EQ(Look(cache, second, 1), 0u) << "same CRC, another message: scanned";
    EXPECT_EQ(Store(cache, second, 6, 1), 0u);
    EXPECT_EQ(Look(cache, second, 1), 6u);
}

// An empty ID has CRC 0 but is still a usable key. After emptying, a cleared slot must not be
// mistaken for it.
TEST_F(MailFileCache, EmptyEntryIdIsKeyZero) {
    EXPECT_EQ(Store(cache, "", 4, 1), 0u);
    EXPECT_EQ(Look(cache, "", 1), 4u);
    cache.ResetearCache();
    EXPECT_EQ(Look(cache, "", 1), 0u);
}

} // namespace
