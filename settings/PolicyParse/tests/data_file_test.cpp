// The data-file parser: the three kinds, emptied event files, required elements, handles.
#include "PolicyParse.h"
#include "data_file.h"
#include "data_file_fixture.h"

#include <cstring>

using namespace pptest;

namespace {

// Drives the exports with small documents and checks the flat records they fill, the cut lengths,
// the life of handles and the refused input. Documents come from the fixture's builders, either
// written to a file or passed as a buffer. The parsed object is shared by the process, so each
// fixture test finalizes it on the way out. The last test needs no such state and calls the value
// parsers directly.
class PolicyParseFiles : public DataFileTest {
protected:
    void TearDown() override { PolicyParse_Finalize(); }
};

// Fixed-width fields may be full to the last byte without a terminator, so the search for the end
// is bounded by the width.
std::string Str(const char* field, size_t width) {
    return std::string(field, strnlen(field, width));
}

} // namespace

TEST_F(PolicyParseFiles, EventsAreHandedOutOnceAndTheFileEmptied) {
    // The first CRC does not fit a signed 32-bit integer, the lower-case action must still count
    // as blocked, and 300 records exceed the capacity of one object.
    const std::string events = Events(Evidence(4000000000u, "blocked", 2) + Evidence(5, "x", 300),
                                      Group("FACTORY", "KILLED") + Group("local", "BLOCKED"));
    const std::string path = Write("ev.xml", events);
    POLICYPARSE_OBJECT obj = PolicyParse_ParseFile(kPolicyParseEvents, path.c_str());
    ASSERT_NE(obj, nullptr);

    PolicyParseItemArray a{};
    ASSERT_EQ(PolicyParse_GetObject(obj, 1, &a), S_OK);
    ASSERT_EQ(a.count, 2u);
    auto* o = static_cast<PolicyParseDataFileObject*>(a.items);
    EXPECT_EQ(o[0].kind, 9u);
    EXPECT_EQ(o[0].crc, 4000000000u);
    EXPECT_EQ(o[0].action, 1u);
    EXPECT_EQ(o[0].count, 2u);
    EXPECT_EQ(Str(o[0].u.entries[1].evidence, 25), "ev1");
    EXPECT_EQ(Str(o[0].u.entries[1].value, 25), "value-1-01234567890123456"); // 25 characters
    EXPECT_EQ(o[1].action, 2u);
    EXPECT_EQ(o[1].count, 213u); // of 300 records
    // The last record kept: 213 entries end at index 212.
    EXPECT_EQ(Str(o[1].u.entries[212].evidence, 25), "ev212");
    // Released before the array is used again, because a getter overwrites items without freeing
    // what it held.
    PolicyParse_DeleteObject(&a);
    EXPECT_EQ(a.items, nullptr);

    ASSERT_EQ(PolicyParse_GetObject(obj, 2, &a), S_OK);
    ASSERT_EQ(a.count, 2u);
    o = static_cast<PolicyParseDataFileObject*>(a.items);
    EXPECT_EQ(o[0].kind, 7u);
    EXPECT_EQ(o[0].crc, 1u);
    // The CRC of the group, not a number of entries.
    EXPECT_EQ(o[0].count, 77u);
    EXPECT_EQ(Str(o[0].group, 520), "grp");
    EXPECT_EQ(Str(o[0].u.groupInfo.fileName, 520), "C:\\f\\x.exe");
    EXPECT_EQ(o[0].u.groupInfo.source, 0u);
    EXPECT_EQ(o[0].u.groupInfo.action, 2u);
    EXPECT_EQ(o[1].u.groupInfo.source, 2u); // "local" is not "LOCAL"
    EXPECT_EQ(o[1].u.groupInfo.action, 1u);
    // Either release export accepts either kind of array, since this one forwards to
    // PolicyParse_DeleteObject.
    PolicyParse_ReleaseExclusionList(&a);

    // Only types 1 and 2 exist, and an events object has no exclusion list under any selector.
    EXPECT_EQ(PolicyParse_GetObject(obj, 3, &a), E_FAIL);
    EXPECT_EQ(PolicyParse_GetExclusionList(obj, 3, &a), E_FAIL);

    // The second parse of the same file finds the lists empty, and no temporary file is left.
    EXPECT_FALSE(std::filesystem::exists(root_.host(path + ".tmp")));
    POLICYPARSE_OBJECT again = PolicyParse_ParseFile(kPolicyParseEvents, path.c_str());
    ASSERT_NE(again, nullptr);
    // The second parse got the next generation, so the handles differ although the path is the
    // same.
    EXPECT_NE(again, obj);
    EXPECT_EQ(PolicyParse_GetObject(obj, 1, &a), E_FAIL); // stale handle
    ASSERT_EQ(PolicyParse_GetObject(again, 1, &a), S_OK);
    // An emptied list is a success with no items, unlike the failure for the stale handle.
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.items, nullptr);

    SYSTEMTIME st{};
    // The date element is still there after the rewrite, because only the children of the two
    // lists are removed.
    ASSERT_EQ(PolicyParse_GetFileDate(kPolicyParseEvents, path.c_str(), &st), S_OK);
    EXPECT_EQ(st.wYear, 2024);
    EXPECT_EQ(st.wSecond, 9);
    // The date parse leaves the current object alone.
    EXPECT_EQ(PolicyParse_GetObject(again, 2, &a), S_OK);
}

TEST_F(PolicyParseFiles, MappedEventsLeaveNothingToSave) {
    const std::string events = Events(Evidence(1, "BLOCKED", 1), "");
    POLICYPARSE_OBJECT obj =
        PolicyParse_ParseMappedFile(kPolicyParseEvents, events.data(), DWORD(events.size()));
    ASSERT_NE(obj, nullptr);
    // Each of these calls is refused for its arguments alone: no buffer, no length, no path.
    EXPECT_EQ(PolicyParse_ParseMappedFile(kPolicyParseEvents, nullptr, 5), nullptr);
    EXPECT_EQ(PolicyParse_ParseMappedFile(kPolicyParseEvents, events.data(), 0), nullptr);
    EXPECT_EQ(PolicyParse_ParseFile(kPolicyParseEvents, nullptr), nullptr);
    // The unknown kind is rejected before any file is opened, so the file need not exist.
    EXPECT_EQ(PolicyParse_ParseFile(7, "C:\\q\\none.xml"), nullptr);
}

TEST_F(PolicyParseFiles, ProductsConfigurationAndItsExclusions) {
    // Two products, so that finding the first by name also shows that the second did not overwrite
    // it.
    const std::string path =
        Write("pc.xml", ProductsConfig(Config("abc", "C:\\restore") + Config("VQC", "D:\\r")));
    POLICYPARSE_OBJECT obj = PolicyParse_ParseFile(kPolicyParseProductsConfig, path.c_str());
    ASSERT_NE(obj, nullptr);
    PolicyParseProductConfig c;
    // A recognisable fill shows afterwards which bytes the export left alone.
    std::memset(&c, 0xEE, sizeof c);
    // Product names are compared with their case, and a failed lookup writes nothing to the
    // structure.
    EXPECT_EQ(PolicyParse_GetLocalConfiguration(obj, "ABC", &c), E_FAIL);
    ASSERT_EQ(PolicyParse_GetLocalConfiguration(obj, "abc", &c), S_OK);
    EXPECT_EQ(c.active, 1);
    EXPECT_STREQ(c.alternativePath, "C:\\restore");
    EXPECT_EQ(c.isDistributed, 1);
    EXPECT_EQ(c.maxFileSize, 2048u);
    EXPECT_STREQ(c.sosServer, "sos.example");
    EXPECT_STREQ(c.sosUrl, "/up");
    EXPECT_STREQ(c.userQimra, "user");
    EXPECT_EQ(c.size, 500u);
    EXPECT_EQ(c.percentSizeWarning, 80u);
    EXPECT_EQ(c.launchWarning, 1);
    EXPECT_EQ(c.expiration, 30u);
    EXPECT_EQ(c.reserved0[0], 0xEE); // bytes without a field stay as the caller set them
    EXPECT_EQ(c.reserved3[2], 0xEE);

    PolicyParseItemArray a{};
    // Selector 5 is the third list of a products configuration, the malware names.
    ASSERT_EQ(PolicyParse_GetExclusionList(obj, 5, &a), S_OK);
    ASSERT_EQ(a.count, 1u);
    EXPECT_STREQ(static_cast<PolicyParseExclusionEntry*>(a.items)[0].text, "W32/X");
    PolicyParse_DeleteObject(&a);
    // Selector 6 belongs to a separate exclusions document, and PolicyParse_GetObject serves
    // events only.
    EXPECT_EQ(PolicyParse_GetExclusionList(obj, 6, &a), E_FAIL);
    EXPECT_EQ(PolicyParse_GetObject(obj, 1, &a), E_FAIL);

    SYSTEMTIME st{};
    ASSERT_EQ(PolicyParse_GetFileDate(kPolicyParseProductsConfig, path.c_str(), &st), S_OK);
    EXPECT_EQ(st.wYear, 2023);
    EXPECT_EQ(st.wDay, 2);
    // The fixture's date has no time part, which leaves the hour at zero.
    EXPECT_EQ(st.wHour, 0);
}

TEST_F(PolicyParseFiles, ExclusionsListCutsLongTexts) {
    const std::string doc =
        "<ExclusionsList>" +
        ExclusionLists(Exclusion("ElementCRC", "1") + Exclusion("ElementCRC", "2"), "",
                       Exclusion("MalwareName", std::string(150, 'n'))) +
        "</ExclusionsList>";
    POLICYPARSE_OBJECT obj =
        PolicyParse_ParseMappedFile(kPolicyParseExclusions, doc.data(), DWORD(doc.size()));
    ASSERT_NE(obj, nullptr);
    PolicyParseItemArray a{};
    // An exclusions document uses 6, 7 and 8 for the CRC, MD5 and name lists.
    ASSERT_EQ(PolicyParse_GetExclusionList(obj, 6, &a), S_OK);
    EXPECT_EQ(a.count, 2u);
    PolicyParse_DeleteObject(&a);
    ASSERT_EQ(PolicyParse_GetExclusionList(obj, 7, &a), S_OK);
    // The list element is present but empty, so the call succeeds, and there is no memory to
    // release before the array is used again.
    EXPECT_EQ(a.count, 0u);
    ASSERT_EQ(PolicyParse_GetExclusionList(obj, 8, &a), S_OK);
    // The name of 150 characters is cut to 99 plus the terminator.
    EXPECT_EQ(std::strlen(static_cast<PolicyParseExclusionEntry*>(a.items)[0].text), 99u);
    PolicyParse_DeleteObject(&a);
    // The products selectors do not work here, although the lists have the same form.
    EXPECT_EQ(PolicyParse_GetExclusionList(obj, 3, &a), E_FAIL);
    SYSTEMTIME st{};
    // Dates are served for events and products configurations only.
    EXPECT_EQ(
        PolicyParse_GetMappedFileDate(kPolicyParseExclusions, doc.data(), DWORD(doc.size()), &st),
        E_FAIL);
}

TEST_F(PolicyParseFiles, EachRequiredElementMissingFailsTheParse) {
    struct Case {
        int kind;
        std::string doc;
    } cases[] = {
        {0, "<S><MorvikEventsSend><MorvikEvidences/><GroupsInfo/></MorvikEventsSend></S>"},
        {0, "<S><MorvikEventsSend><DateFile>1</DateFile><GroupsInfo/></MorvikEventsSend></S>"},
        {0, "<S><MorvikEventsSend><DateFile>1</DateFile><MorvikEvidences/></MorvikEventsSend></S>"},
        {0, Events("<MorvikEvidence><CRC>1</CRC><Action>a</Action></MorvikEvidence>", "")},
        {0, Events("<MorvikEvidence><EvidencesRecords/><Action>a</Action></MorvikEvidence>", "")},
        {0, Events("<MorvikEvidence><CRC>1</CRC><EvidencesRecords><EvidenceRecord><Value>v"
                   "</Value></EvidenceRecord></EvidencesRecords><Action>a</Action>"
                   "</MorvikEvidence>",
                   "")},
        {0, Events("", "<GroupInfo><Group>g</Group></GroupInfo>")},
        {0, "<MorvikEventsSend><DateFile>1</DateFile><MorvikEvidences/><GroupsInfo/>"
            "</MorvikEventsSend>"}, // the start element is looked for below the root
        {1, "<Q><QuarantineProductsConfig><DateFile>1</DateFile></QuarantineProductsConfig></Q>"},
        {2, "<ExclusionsList><MorvikExclusionList/><ZephynExclusionList/></ExclusionsList>"},
        {2, "<ExclusionsList>" + ExclusionLists("<Exclusion/>", "", "") + "</ExclusionsList>"},
        {2, "<Other/>"},
    };
    int i = 0;
    for (const auto& c : cases) {
        // The index names the failing row, since the loop itself gives no other hint.
        SCOPED_TRACE(i++);
        EXPECT_EQ(PolicyParse_ParseMappedFile(c.kind, c.doc.data(), DWORD(c.doc.size())), nullptr);
    }
    // Each required element of a products configuration, removed one at a time.
    const std::string good = ProductsConfig(Config("VQC", "C:\\r"));
    // The intact document must parse first; otherwise the failures below would prove nothing about
    // the removed element.
    ASSERT_NE(PolicyParse_ParseMappedFile(1, good.data(), DWORD(good.size())), nullptr);
    for (const char* element : {"DateFile", "Version", "AVName", "Active", "Expiration",
                                "IsDistributed", "Size", "PercentSizeWarning", "LaunchWarning",
                                "MaxFileSize", "SOSServer", "SOSURL", "UserQimra", "SOSConfig"}) {
        SCOPED_TRACE(element);
        std::string doc = good;
        // The closing bracket is part of the search, so looking for Size does not stop at
        // SizeConfig.
        const std::string open = std::string("<") + element + ">";
        const std::string close = std::string("</") + element + ">";
        const size_t a = doc.find(open);
        const size_t b = doc.find(close, a);
        // Has to come before the erase, which throws when the position is past the end of the
        // text.
        ASSERT_NE(a, std::string::npos);
        // Removes the element with both tags. For Version with the text 3, the closing tag starts
        // 10 characters after a and is 10 long, so 20 characters go. For SOSConfig its four
        // children go with it.
        doc.erase(a, b + close.size() - a);
        EXPECT_EQ(PolicyParse_ParseMappedFile(1, doc.data(), DWORD(doc.size())), nullptr);
    }
}

TEST(PolicyParseValues, DatesBooleansAndNumbers) {
    using policyparse::ParseDate;
    SYSTEMTIME a = ParseDate("2020-2-3 4:5:6");
    EXPECT_EQ(a.wYear, 2020);
    EXPECT_EQ(a.wMonth, 2);
    EXPECT_EQ(a.wDay, 3);
    EXPECT_EQ(a.wHour, 4);
    // 3 February 2020 was a Monday, so the zero shows that the weekday is not worked out from the
    // date.
    EXPECT_EQ(a.wDayOfWeek, 0);
    // A time without a date is accepted and leaves the date members at zero.
    SYSTEMTIME b = ParseDate("10:11:12");
    EXPECT_EQ(b.wYear, 0);
    EXPECT_EQ(b.wHour, 10);
    EXPECT_EQ(b.wSecond, 12);
    // Missing seconds read as zero.
    SYSTEMTIME c = ParseDate("10:11");
    EXPECT_EQ(c.wHour, 10);
    EXPECT_EQ(c.wMinute, 11);
    EXPECT_EQ(c.wSecond, 0);
    // Text that is no date gives zeroes instead of an error.
    EXPECT_EQ(ParseDate("junk").wHour, 0);
    // Letter case does not matter for the accepted words.
    for (const char* t : {"TRUE", "yes", "1", "True"})
        EXPECT_TRUE(policyparse::ParseBool(t)) << t;
    // The whole text has to match, and 1 is the one number taken as true.
    for (const char* t : {"0", "no", "", "2", "truex"})
        EXPECT_FALSE(policyparse::ParseBool(t)) << t;
    // Digits are read up to the first other character; without any the result is 0.
    EXPECT_EQ(policyparse::ParseNumber("abc"), 0u);
    EXPECT_EQ(policyparse::ParseNumber("42x"), 42u);
}
