// The quarantine walk's decisions: what the files' states make of an element, the release
// lists and the listing filter.
#include "objects/quarantine_element.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

using scancore::ElementFate;
using scancore::ElementOutcome;
namespace state = scancore::state;

// The flag is checked apart from the fate because Keep goes with either value: an element with
// only unanalysable files is kept with the flag true, a still infected one with it false.
struct FateCase {
    const char* what;
    std::vector<int32_t> files;
    ElementFate fate;
    bool removedOrUnanalysable;
};

TEST(QuarWalkFate, FileStatesDecideTheElement) {
    const FateCase cases[] = {
        {"all deleted", {state::kDeleted, state::kDeleted}, ElementFate::Remove, true},
        {"removed by the cleaner", {state::kRemoved}, ElementFate::Remove, true},
        {"all disinfected",
         {state::kDisinfected, state::kDisinfected},
         ElementFate::Restore,
         false},
        {"disinfected and deleted",
         {state::kDisinfected, state::kDeleted},
         ElementFate::Restore,
         false},
        {"one deleted, one clean", {state::kDeleted, state::kClean}, ElementFate::Keep, false},
        {"only unanalysable", {state::kNotAnalysable2}, ElementFate::Keep, true},
        {"deleted and unanalysable",
         {state::kDeleted, state::kNotAnalysable2},
         ElementFate::Keep,
         true},
        {"still infected", {state::kInfected}, ElementFate::Keep, false},
        {"no file analysed", {}, ElementFate::Keep, true},
    };
    for (const FateCase& c : cases) {
        ElementOutcome outcome;
        for (int32_t s : c.files)
            outcome.Add(s);
        // An outcome that was given no state still has its flag true, so the flag can't tell an
        // empty element from a wholly deleted one. The second argument does: the empty row passes
        // false and expects Keep, not Remove.
        EXPECT_EQ(scancore::FateOf(outcome, !c.files.empty()), c.fate) << c.what;
        EXPECT_EQ(outcome.allRemovedOrUnanalysable, c.removedOrUnanalysable) << c.what;
    }
}

TEST(QuarWalkFate, ReleaseListsMatchWholeNamesUpToTheEmptyOne) {
    // The length is passed because construction from the bare literal would stop at the first NUL.
    // The count is 6 + 11 + 1 + 4 for the names and their ends, plus the literal's own NUL: 23.
    const std::string list("Eicar\0Other.Name\0\0Late", 23);
    EXPECT_TRUE(scancore::OnReleaseList(list, "Eicar", 5));
    EXPECT_TRUE(scancore::OnReleaseList(list, "Other.Name", 10));
    EXPECT_FALSE(scancore::OnReleaseList(list, "Eica", 4));
    EXPECT_FALSE(scancore::OnReleaseList(list, "Late", 4)); // after the end of the list
    // The empty name must not match the empty entry that ends the list.
    EXPECT_FALSE(scancore::OnReleaseList(list, "", 0));
    EXPECT_FALSE(scancore::OnReleaseList(std::string(), "Eicar", 5));
    // A name is read only up to its field's end or its first NUL.
    const char field[8] = {'E', 'i', 'c', 'a', 'r', 0, 'x', 'y'};
    // The length given is 8, but the NUL at index 5 ends the name, so the trailing "xy" takes no
    // part in the match.
    EXPECT_TRUE(scancore::OnReleaseList(list, field, sizeof field));
}

TEST(QuarWalkFate, FilterCarriesTheMaskAsGiven) {
    scancore::QuarantineFilter filter;
    filter.mask = 0;
    EXPECT_EQ(filter.size, 136u);
    EXPECT_EQ(filter.kind, 4u);
    // The offset is pinned so that a field added ahead of the mask, or a wider one, fails here.
    EXPECT_EQ(offsetof(scancore::QuarantineFilter, mask), 8u);
    for (uint8_t b : filter.zero)
        EXPECT_EQ(b, 0);
}

} // namespace
