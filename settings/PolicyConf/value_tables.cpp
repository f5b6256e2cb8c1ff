// Value maps of the converters as tables.
#include "value_tables.h"

#include <array>
#include <cstring>

namespace policyconf {

namespace {

// Turns the words and numbers of a policy into stored values. For actions three lookups work
// together: ActionWordCode numbers the word, ActionConversionKind picks a kind from section and
// item, and ActionValue joins the two in a table. The order of these words is therefore fixed,
// since a word's position selects its column in every row of kValues. The remaining functions are
// small independent maps, each with its own answer for unknown input.
constexpr const char* kActionWords[] = {"IGNORE",        "DISINFECT",      "MOVE",  "DELETE",
                                        "DELETE_ATTACH", "RENAME",         "ABORT", "BACKUP",
                                        "BLOCK",         "MOVE_QUARANTINE"};

struct KindOfItem {
    DWORD section;
    DWORD item;
    int kind;
};
// The item number alone does not decide the kind: item 3 is kind 12 in section 0x1001 but kind 1
// in 0x2001.
constexpr KindOfItem kKinds[] = {
    {0x1001, 3, 12},       {0x1001, 4, 13},       {0x1001, 13, 14},      {0x1001, 26, 15},
    {0x2001, 3, 1},        {0x2001, 4, 2},        {0x2001, 13, 3},       {0x2002, 3, 7},
    {0x2002, 4, 8},        {0x2002, 13, 9},       {0x2002, 26, 10},      {0x2002, 0x6000D, 17},
    {0x2002, 0x6000E, 18}, {0x2002, 0x6000F, 19}, {0x200B, 3, 7},        {0x200B, 4, 8},
    {0x200B, 13, 9},       {0x200B, 26, 10},      {0x200B, 0x6000D, 17}, {0x200B, 0x6000E, 18},
    {0x200B, 0x6000F, 19}, {0x200C, 3, 20},       {0x200C, 4, 20},       {0x200C, 13, 20},
};

// Per kind: the value of each action word (index = word code - 1) and of any other word.
struct KindValues {
    int kind;
    std::array<int, 10> byWord; // -1: the "other" value
    int other;
};
// Marks a column that falls back to the row's other value. It has to be negative, because 0 is a
// real result, as for IGNORE in kind 12.
constexpr int O = -1;
//                                   IGN DIS MOV DEL DAT REN ABO BAK BLK MVQ
constexpr KindValues kValues[] = {
    {1, {O, 2, O, 4, O, 2, O, O, 2, O}, 9},  {2, {O, O, 3, 2, O, 3, O, O, O, 3}, 5},
    {8, {O, O, 3, 2, O, 3, O, O, O, 3}, 5},  {13, {O, O, 3, 2, O, 3, O, O, O, 3}, 5},
    {3, {2, O, 2, O, O, O, O, O, 2, 2}, 8},  {7, {O, 2, O, 4, O, O, O, O, O, O}, 9},
    {9, {O, O, 2, 3, O, 2, O, O, O, 2}, 8},  {10, {0, O, O, 4, O, O, O, O, O, O}, 9},
    {15, {0, O, O, 4, O, O, O, O, O, O}, 9}, {12, {0, 2, 5, 4, O, 5, O, O, O, O}, 9},
    {14, {0, O, 2, O, O, 2, O, O, O, 2}, 8}, {17, {O, O, 2, 1, 1, O, O, O, O, 2}, 4},
    {18, {O, O, 2, 1, 1, O, O, O, O, 2}, 4}, {19, {O, O, 2, 1, 1, O, O, O, O, 2}, 4},
    {20, {O, O, 2, 3, O, 2, O, O, 3, 2}, 8},
};

} // namespace

// The match is exact, including case. An unknown word gives 0, which ActionValue answers with the
// kind's other value.
int ActionWordCode(const std::string& word) {
    for (size_t i = 0; i < std::size(kActionWords); ++i)
        if (word == kActionWords[i])
            return int(i) + 1;
    return 0;
}

int ActionConversionKind(DWORD section, DWORD item) {
    for (const KindOfItem& k : kKinds)
        if (k.section == section && k.item == item)
            return k.kind;
    return 0;
}

// Section 0x1001, item 3 is kind 12: MOVE has code 3, so byWord[2] gives 5, while BLOCK has code 9
// and an O in byWord[8], so the result is 9. A kind without a row, such as the 0 for an unlisted
// item, gives -1.
int ActionValue(int kind, int wordCode) {
    for (const KindValues& v : kValues) {
        if (v.kind != kind)
            continue;
        if (wordCode >= 1 && wordCode <= 10 && v.byWord[size_t(wordCode - 1)] != O)
            return v.byWord[size_t(wordCode - 1)];
        return v.other;
    }
    return -1;
}

// Any other text, even an empty one, gives 3, so a caller gets no separate error signal.
DWORD SensitivityCode(const std::string& text) {
    if (text == "MIN")
        return 0;
    if (text == "MED")
        return 1;
    if (text == "MAX")
        return 2;
    return 3;
}

int AccessActionCode(const std::string& text) {
    if (text == "DENY_ACCESS")
        return 0;
    if (text == "ALLOW_ACCESS")
        return 1;
    if (text == "ALLOW_ACCESS_AND_REPORT")
        return 2;
    return -1;
}

int FirewallModeCode(int mode) {
    return mode == 1 ? 1 : mode == 2 ? 0 : -1;
}

// Swaps 1 and 2; any other number becomes 0, not the -1 that FirewallModeCode returns.
int NetworkKindCode(int kind) {
    return kind == 1 ? 2 : kind == 2 ? 1 : 0;
}

} // namespace policyconf
