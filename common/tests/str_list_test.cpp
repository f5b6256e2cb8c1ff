// The string list: line parsing, key lookups, ranges, exports, files and the error pairs.
#include "common/str_list.h"

#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Drives TStrList through its public calls and compares the complete contents afterwards, so a
// wrong order or a stray entry shows as well as a missing one. Lists are filled through Fill or by
// loading a buffer or file, and Entries reads them back by index. Tests share no list, so they can
// run in any order. Error pairs are read straight after the call under test, because the list
// holds them as state. Tests that touch the disk first set up a temporary machine root.
std::vector<std::string> Entries(TStrList& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.Count(); ++i)
        out.push_back(list.GetString(i));
    return out;
}

// Returns the list it was given, not a copy. Entries go in through Add one by one, so the line
// parser of LoadFromBuffer plays no part in tests that start here.
TStrList& Fill(TStrList& list, const std::vector<std::string>& entries) {
    for (const auto& e : entries)
        list.Add(e);
    return list;
}

TEST(StrListParse, LineEndsAndTrimming) {
    // The NUL case gives its length of 7 because a plain literal would stop at the NUL. There "cd"
    // is dropped up to the LF and "z" still becomes an entry. "a\n" gives one entry, since a line
    // end closes a line and does not open an empty one after it.
    struct Case {
        std::string bytes;
        std::vector<std::string> entries;
    } cases[] = {
        {"a\r\nb", {"a", "b"}},
        {"  x \n\n y", {"x", "", "y"}},
        {"a\n", {"a"}},
        {"a\rb", {"a", "b"}},         // a lone CR ends the line and keeps the next byte
        {"a\r\r\nb\r\n", {"a", "b"}}, // CR CR LF is one line end
        {"a\r\rb", {"a", "", "b"}},   // two lone CRs: an empty line between
        {"\tk=v \r\n", {"k=v"}},
        {std::string("ab\0cd\nz", 7), {"ab", "z"}}, // an entry ends at a NUL byte
        {"", {}},
    };
    for (const auto& c : cases) {
        TStrList list;
        EXPECT_TRUE(list.LoadFromBuffer(c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(Entries(list), c.entries) << c.bytes;
    }
}

// Guards against a fixed line buffer that would cut or split the entry. MaxLength reports 10000,
// so it leaves out a terminator.
TEST(StrListParse, LongLineIsKeptWhole) {
    std::string line(10000, 'q');
    std::string bytes = line + "\nnext";
    TStrList list;
    ASSERT_TRUE(list.LoadFromBuffer(bytes.data(), bytes.size()));
    EXPECT_EQ(Entries(list), (std::vector<std::string>{line, "next"}));
    EXPECT_EQ(list.MaxLength(), 10000);
}

TEST(StrListKeys, KeyMatchesFromStartToFirstEquals) {
    TStrList list;
    // The order matters: "ba=1" stands before "a=2", so a search for "a" anywhere in the text
    // would wrongly return 0.
    Fill(list, {"ba=1", "a=2", "A=3", "plain", "k=v=w"});
    EXPECT_EQ(list.FindKey("a"), 1);
    EXPECT_EQ(list.FindKey("b"), -1);
    // Index 1 is "a=2" and index 2 is "A=3", so this lookup ignores case despite its name. An
    // entry without '=' matches by its whole text, as "plain" does.
    EXPECT_EQ(list.FindKeyExact("A"), 1);
    EXPECT_EQ(list.FindKeyExact("plain"), 3);
    EXPECT_EQ(list.FindKeyExact(nullptr), -1);

    std::string text;
    // The result is the length of the copied text: "k=v=w" splits at its first '=', leaving "v=w"
    // with 3 characters.
    EXPECT_EQ(list.GetValue(4, text), 3);
    EXPECT_EQ(text, "v=w");
    EXPECT_EQ(list.GetKey(4, text), 1);
    EXPECT_EQ(text, "k");
    EXPECT_EQ(list.GetName(4, text), 1);

    // An existing key is changed in place and only at its first match, so "A=3" stays. A key not
    // found is appended as a new entry.
    EXPECT_TRUE(list.SetValue("a", "9"));
    EXPECT_TRUE(list.SetValue("new", "1"));
    EXPECT_TRUE(list.DeleteByKey("ba"));
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"a=9", "A=3", "plain", "k=v=w", "new=1"}));
    EXPECT_FALSE(list.DeleteByKey("zz"));
    EXPECT_EQ(list.ErrorCode(), 4);
    EXPECT_EQ(list.ErrorClass(), 1);

    char buffer[16];
    // The buffer form returns the length of the value, while the string form returns the value
    // itself and reports a missing key by throwing.
    EXPECT_EQ(list.GetValueByKey("a", buffer), 1);
    EXPECT_STREQ(buffer, "9");
    EXPECT_EQ(list.GetValueByKey(std::string("new")), "1");
    EXPECT_THROW(list.GetValueByKey(std::string("absent")), TStrListException);
}

TEST(StrListErrors, EachOperationRecordsItsPair) {
    struct Case {
        const char* what;
        std::function<bool(TStrList&)> call; // true when the call reported failure
        int code, errorClass;
    } cases[] = {
        {"GetString", [](TStrList& l) { return l.GetString(5, (char*)nullptr) == -1; }, 4, 2},
        {"GetValue",
         [](TStrList& l) {
             std::string s;
             return l.GetValue(-1, s) == -1;
         },
         4, 2},
        {"GetValue no =",
         [](TStrList& l) {
             std::string s;
             return l.GetValue(0, s) == -1;
         },
         5, 2},
        {"GetKey",
         [](TStrList& l) {
             std::string s;
             return l.GetKey(2, s) == -1;
         },
         4, 1},
        {"GetKey no =",
         [](TStrList& l) {
             std::string s;
             return l.GetKey(1, s) == -1;
         },
         5, 2},
        {"SetString", [](TStrList& l) { return !l.SetString(2, "x"); }, 4, 1},
        {"Insert", [](TStrList& l) { return !l.Insert(-1, "x"); }, 4, 1},
        {"Delete count", [](TStrList& l) { return !l.Delete(2); }, 4, 1},
        {"Find", [](TStrList& l) { return l.Find("a", 0, 7, true) == -1; }, 4, 1},
        {"LoadFromFile", [](TStrList& l) { return !l.LoadFromFile("C:\\none\\x.txt"); }, 10, 2},
        {"SaveToFile", [](TStrList& l) { return !l.SaveToFile("C:\\none\\x.txt", true); }, 10, 2},
    };
    testsupport::TempRoot root;
    for (const auto& c : cases) {
        // A new list per case keeps an error pair left by the previous case from satisfying the
        // checks.
        TStrList list;
        Fill(list, {"x", "y"});
        EXPECT_TRUE(c.call(list)) << c.what;
        EXPECT_EQ(list.ErrorCode(), c.code) << c.what;
        EXPECT_EQ(list.ErrorClass(), c.errorClass) << c.what;
        // A failed call must leave the entries alone, including a failed load.
        EXPECT_EQ(list.Count(), 2) << c.what;
    }
    TStrList list;
    Fill(list, {"x"});
    try {
        list.GetKey(0);
        FAIL() << "no exception";
    } catch (const TStrListException& e) {
        EXPECT_EQ(e.code(), 5);
        EXPECT_EQ(e.errorClass(), 2);
        TStrListException copy = e;
        EXPECT_EQ(copy.code(), 5);
    }
    EXPECT_THROW(list.GetString(3), TStrListException);
}

TEST(StrListInsert, CountAppendsAndNearEndWalk) {
    TStrList list;
    Fill(list, {"a", "b", "c", "d"});
    EXPECT_TRUE(list.Insert(4, "e"));
    // With five entries, index 3 is nearer the end, and "x" must still land before "d". Both
    // walking directions have to agree on what an index means.
    EXPECT_TRUE(list.Insert(3, "x")); // reached from the back
    EXPECT_TRUE(list.Insert(1, "y")); // from the front
    EXPECT_EQ(list.ErrorCode(), 0);
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"a", "y", "b", "c", "x", "d", "e"}));
    EXPECT_TRUE(list.Delete(5));
    // The text is compared without case, so "X" removes "x".
    EXPECT_TRUE(list.DeleteText("X"));
    EXPECT_FALSE(list.DeleteText("absent"));
    EXPECT_EQ(Entries(list), (std::vector<std::string>{"a", "y", "b", "c", "e"}));
}

TEST(StrListFind, BothBoundsIncludedAndMinusOneForNone) {
    TStrList list;
    // Both "Beta" and "delta" contain "ta". With the bounds 3 and 1 the answer is 1, so swapped
    // bounds are put in order and searched upwards.
    Fill(list, {"alpha", "Beta", "gamma", "delta"});
    struct Case {
        const char* text;
        int from, to;
        bool cs;
        int expected;
    } cases[] = {
        {"delta", 0, -1, true, 3}, // the last entry is examined
        {"ta", 3, 1, true, 1},     // swapped bounds, case-sensitive finds "Beta"
        {"BETA", 0, 3, false, 1},  {"BETA", 0, 3, true, -1},
        {"zzz", 3, 0, true, -1}, // swapped, no match: -1, not `from`
        {"alpha", 1, 3, true, -1}, {"gam", 2, 2, true, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list.Find(c.text, c.from, c.to, c.cs), c.expected) << c.text << c.from << c.to;
        // Finding nothing is a normal result and leaves code 0.
        EXPECT_EQ(list.ErrorCode(), 0);
    }
}

TEST(StrListFind, SortedIndexAndIndexOf) {
    TStrList list;
    // The binary search relies on this order, which is sorted only when case is ignored: by byte
    // value "Banana" would come before "apple".
    Fill(list, {"apple", "Banana", "cherry", "date", "elder"});
    EXPECT_EQ(list.SortedIndexOf("BANANA", 0, 4), 1);
    EXPECT_EQ(list.SortedIndexOf("elder", 0, 4), 4);
    EXPECT_EQ(list.SortedIndexOf("fig", 0, 4), -1);
    EXPECT_EQ(list.SortedIndexOf("date", 3, 3), 3);
    // A lower bound above the upper one is an empty range here, not swapped as Find does.
    EXPECT_EQ(list.SortedIndexOf("date", 3, 2), -1);
    EXPECT_EQ(list.IndexOf("CHERRY"), 2);
    EXPECT_EQ(list.IndexOf(nullptr), -1);
}

TEST(StrListMulti, SizesAndTexts) {
    struct Case {
        std::vector<std::string> entries;
        bool crlf;
        std::string text;
    } cases[] = {
        {{"a", "bc"}, false, "a\nbc"},
        {{"a", "bc"}, true, "a\r\nbc\r\n"},
        {{}, false, ""},
        {{""}, true, "\r\n"},
    };
    for (const auto& c : cases) {
        TStrList list;
        Fill(list, c.entries);
        DWORD size = 0;
        SetLastError(0);
        // A null buffer asks for the size, which includes the terminator: "a\nbc" needs 5. With
        // crlf set, the last entry gets a line end too, so the same list needs 8.
        EXPECT_FALSE(list.ToMultiString(nullptr, &size, c.crlf));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        ASSERT_EQ(size, c.text.size() + 1);
        std::vector<char> buffer(size, '#');
        DWORD shortSize = size - 1;
        EXPECT_FALSE(list.ToMultiString(buffer.data(), &shortSize, c.crlf));
        EXPECT_EQ(shortSize, size);
        EXPECT_TRUE(list.ToMultiString(buffer.data(), &size, c.crlf));
        // On success the size still counts the terminator, hence the added NUL in the comparison.
        EXPECT_EQ(std::string(buffer.data(), size), c.text + '\0');
    }
    TStrList list;
    SetLastError(0);
    EXPECT_FALSE(list.ToMultiString(nullptr, nullptr, true));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(StrListFile, SaveWritesChosenLineEndAndLoadsBack) {
    testsupport::TempRoot root;
    // Saving does not create folders: a missing one gives error 10.
    CreateDirectoryA("C:\\Lists", nullptr);
    for (bool crlf : {true, false}) {
        TStrList list;
        // The empty last entry survives the round trip because saving ends it with a line end of
        // its own, in LF mode too, where ToMultiString writes none after the last entry.
        Fill(list, {"one", "k=v", ""});
        EXPECT_TRUE(list.Modified());
        ASSERT_TRUE(list.SaveToFile("C:\\Lists\\a.txt", crlf));
        EXPECT_FALSE(list.Modified());
        std::ifstream in(root.host("C:\\Lists\\a.txt"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(bytes, crlf ? "one\r\nk=v\r\n\r\n" : "one\nk=v\n\n");

        TStrList loaded;
        ASSERT_TRUE(loaded.LoadFromFile("C:\\Lists\\a.txt"));
        // Loading marks the list as modified, even though it matches the file at that moment.
        EXPECT_TRUE(loaded.Modified());
        EXPECT_EQ(Entries(loaded), (std::vector<std::string>{"one", "k=v", ""}));
    }
}

} // namespace
