// The tray client's pure parts: the tooltip rule, the "%s" filler, the menu request and the
// update-end packet.
#include "menu_request.h"
#include "texts.h"
#include "update_report.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace guardcli;

// The limit is 127 characters, counting the newline between the lines, which is what a
// 128-character buffer holds beside its terminator. A second line that does not fit is dropped
// whole, and a first line over the limit leaves an empty tooltip; neither is cut short.
TEST(GuardCliTooltip, TwoLinesOnlyWhenBothFit) {
    const std::string l60(60, 'a'), l66(66, 'b'), l67(67, 'c'), l127(127, 'd'), l128(128, 'e');
    struct Case {
        std::string line1, line2, expected;
    } cases[] = {
        {"Qimra permanent protection", "Updated: 1/2/2026 10:00",
         "Qimra permanent protection\nUpdated: 1/2/2026 10:00"},
        {l60, l66, l60 + "\n" + l66}, // 60 + 66 + 1 = 127
        {l60, l67, l60},              // 128: line 1 alone
        {l127, "x", l127},            // line 1 fits alone
        {l128, "", ""},               // nothing fits
        {"only", "", "only"},         // no second line
    };
    for (const Case& c : cases)
        EXPECT_EQ(ComposeTooltip(c.line1, c.line2), c.expected)
            << c.line1.size() << "+" << c.line2.size();
}

TEST(GuardCliTooltip, FillerTakesOneTextAndNoOtherArgument) {
    EXPECT_EQ(FormatOne("%s permanent protection", "Qimra"), "Qimra permanent protection");
    EXPECT_EQ(FormatOne("Updated: %s", ""), "Updated: ");
    // Only the first %s takes the text. The second %s and the %d stay as written, while %% still
    // becomes a single percent sign.
    EXPECT_EQ(FormatOne("%s %s 100%% %d", "x"), "x %s 100% %d");
}

// Each protection bit turns on its own menu flags: 1 gives 0x20 and 0x40, 2 gives 0x200 and 0x400,
// 4 gives 0x800 and 8 gives 0x10. The updating state counts only with the agent, where it picks
// 0x2000 instead of 0x1000; the last row has it without the agent and expects no trace of it.
TEST(GuardCliMenu, FlagsFollowTheProtections) {
    struct Case {
        ProtectionState p;
        bool dbl, agent, updating;
        DWORD expected;
    } cases[] = {
        // The defaults when the manager cannot be asked: protections 7, others 2.
        {{}, false, false, false, 0x20 | 0x40 | 0x200 | 0x400 | 0x800},
        {{8, 1, 0}, false, false, false, 0x10},
        {{1, 3, 0}, true, false, false, 0x20 | 0x40 | 0x10000000},
        {{0, 1, 0}, false, true, false, 0x1000},
        {{0, 1, 0}, false, true, true, 0x2000},
        {{2, 0, 0}, false, false, true, 0x200 | 0x400},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MenuFlags(c.p, c.dbl, c.agent, c.updating), c.expected)
            << int(c.p.protections) << " " << int(c.p.others);
}

// Protections 11 is 8 + 2 + 1, hence the first five flags; 0x10000000 marks the double click. The
// owner handle is a made-up number that is only compared. The second request, without a double
// click, keeps the cursor position.
TEST(GuardCliMenu, DoubleClickAsksAtTheOrigin) {
    HWND owner = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234));
    ProtectionState p{11, 2, 5};
    TRAY_MENU_REQUEST r = MakeMenuRequest(owner, POINT{300, 400}, 1, p, true, false, false);
    EXPECT_EQ(r.Size, sizeof r);
    EXPECT_EQ(r.OwnerWindow, owner);
    EXPECT_EQ(r.PositionX, 0);
    EXPECT_EQ(r.PositionY, 0);
    EXPECT_EQ(r.ProductCode, 1u);
    EXPECT_EQ(r.Flags, 0x10u | 0x20 | 0x40 | 0x200 | 0x400 | 0x10000000);
    EXPECT_EQ(r.BlockedCount, 5u);
    EXPECT_EQ(r.Reserved1 | r.Reserved2 | r.Reserved3 | r.Reserved4, 0u);
    r = MakeMenuRequest(owner, POINT{300, 400}, 1, p, false, false, false);
    EXPECT_EQ(r.PositionX, 300);
    EXPECT_EQ(r.PositionY, 400);
}

// Result 1804 gives code 7 only when both counts are zero; one nonzero count is enough for code
// 100. Counts pass through for 0 and 1804 and are cleared for the other results, 42 included.
TEST(GuardCliUpdate, ResultTable) {
    struct Case {
        DWORD result, first, second, code, outFirst, outSecond;
    } cases[] = {
        {0, 3, 4, 100, 3, 4},    {1804, 0, 0, 7, 0, 0},   {1804, 5, 6, 100, 5, 6},
        {1804, 0, 6, 100, 0, 6}, {1804, 5, 0, 100, 5, 0}, {1805, 1, 1, 10, 0, 0},
        {1806, 1, 1, 4, 0, 0},   {1807, 1, 1, 5, 0, 0},   {1808, 1, 1, 100, 0, 0},
        {1779, 1, 1, 100, 0, 0}, {42, 9, 9, 100, 0, 0},
    };
    for (const Case& c : cases) {
        UpdateOutcome o = MapUpdateResult(c.result, c.first, c.second);
        EXPECT_EQ(o.code, c.code) << c.result << " " << c.first << " " << c.second;
        EXPECT_EQ(o.first, c.outFirst) << c.result;
        EXPECT_EQ(o.second, c.outSecond) << c.result;
    }
}

// Copies the bytes, so the offset need not be aligned. The caller must make sure that at + 4 lies
// within the vector.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

TEST(GuardCliUpdate, PacketBytes) {
    FILETIME t{0x11223344, 0x01D9AABB};
    std::vector<uint8_t> b = BuildUpdatePacket(7, t, UpdateOutcome{100, 12, 34});
    // A fatal check, because with a shorter buffer the fixed offsets below would read past its
    // end.
    ASSERT_EQ(b.size(), 3252u);
    EXPECT_EQ(U32(b, 0), 0x1ACA64Au);
    EXPECT_EQ(b[4] | b[5] << 8, 7833);
    EXPECT_EQ(b[6] | b[7] << 8, 1);
    EXPECT_EQ(b[8] | b[9] << 8, 8);
    EXPECT_EQ(b[10] | b[11] << 8, 3252);
    EXPECT_EQ(U32(b, 20), 7u);
    EXPECT_EQ(U32(b, 24), 1u);
    EXPECT_EQ(U32(b, 36), 1u);
    EXPECT_EQ(U32(b, 40), 3u);
    EXPECT_EQ(U32(b, 76), 0x11223344u);
    EXPECT_EQ(U32(b, 80), 0x01D9AABBu);
    EXPECT_EQ(U32(b, 116), 100u);
    EXPECT_EQ(U32(b, 124), 12u);
    EXPECT_EQ(U32(b, 128), 34u);
    // Everything else is zero.
    size_t nonzero = 0;
    for (size_t i = 0; i < b.size(); ++i) {
        // These ranges mirror the fields checked above; a field added to the packet needs its
        // range here too, or its nonzero bytes count as strays.
        bool listed = i < 12 || (i >= 20 && i < 28) || (i >= 36 && i < 44) || (i >= 76 && i < 84) ||
                      (i >= 116 && i < 120) || (i >= 124 && i < 132);
        if (!listed && b[i])
            ++nonzero;
    }
    EXPECT_EQ(nonzero, 0u);
}

} // namespace
