// The quarantine signature file that QuarSig's tests share: every product code of its table
// has its section, and the lists and the date read as QuarSig hands them on.
#include "PolicyParse.h"

#include "quarsig/quarsig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include "support/tree_path.h"

namespace {

// Parses the shared signature file once as a products configuration and looks up each code of
// QuarSig's table in it. The buffer includes the terminating zero, so the parser has to accept
// that extra byte. The same text is then read for its exclusion list and its date.
std::string Fixture() {
    std::ifstream in(std::string(QUARSIG_FIXTURES) + "/Qtine.Sig", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PolicyParseProductsFixture, EveryProductCodeHasItsSection) {
    const std::string text = Fixture();
    // A file that cannot be opened reads as empty text, so a wrong fixture path stops here and not
    // in the parser.
    ASSERT_FALSE(text.empty());
    // QuarSig hands the text on with its terminating zero.
    POLICYPARSE_OBJECT obj = PolicyParse_ParseMappedFile(kPolicyParseProductsConfig, text.c_str(),
                                                         DWORD(text.size() + 1));
    ASSERT_NE(obj, nullptr);
    for (int i = 0; i < kQuarSigProductCount; ++i) {
        const char* code = kQuarSigProductCodes[i];
        SCOPED_TRACE(code);
        const size_t length = std::strlen(code);
        // Codes are 3 to 8 characters long, upper-case letters and digits only.
        EXPECT_TRUE(length >= 3 && length <= 8);
        for (size_t c = 0; c < length; ++c)
            EXPECT_TRUE((code[c] >= 'A' && code[c] <= 'Z') || (code[c] >= '0' && code[c] <= '9'));
        PolicyParseProductConfig record{};
        ASSERT_EQ(PolicyParse_GetLocalConfiguration(obj, code, &record), S_OK);
        // Sizes rise with the table position, for example 300 at index 2, so a section that
        // belongs to another code is noticed.
        EXPECT_EQ(record.size, uint32_t(100 * (i + 1)));
        EXPECT_EQ(std::string(record.alternativePath), std::string("C:\\Restore\\") + code);
        // Codes must be unique, because a lookup returns the first section with the name.
        for (int j = 0; j < i; ++j)
            EXPECT_STRNE(code, kQuarSigProductCodes[j]);
    }
    PolicyParseItemArray list{};
    ASSERT_EQ(PolicyParse_GetExclusionList(obj, 5, &list), S_OK);
    ASSERT_EQ(list.count, 2u);
    // XML does not allow a bare ampersand in text, so this also checks that it arrives decoded.
    EXPECT_STREQ(static_cast<PolicyParseExclusionEntry*>(list.items)[1].text, "Trj/Fixture & Co");
    PolicyParse_ReleaseExclusionList(&list);
    SYSTEMTIME date{};
    ASSERT_EQ(PolicyParse_GetMappedFileDate(kPolicyParseProductsConfig, text.c_str(),
                                            DWORD(text.size() + 1), &date),
              S_OK);
    EXPECT_EQ(date.wYear, 2026);
    EXPECT_EQ(date.wSecond, 56);
    // There is no fixture class here to drop the shared object.
    PolicyParse_Finalize();
}

} // namespace
