// common-variant: task
// Resource strings in the task program's build: a language without strings falls back to US
// English; a language with a block keeps its own strings.
#include "common/languages.h"

#include "resource_library.h"

#include <gtest/gtest.h>

namespace {

TEST(LanguagesTaskStrings, FallsBackToUsEnglish) {
    testsupport::TempRoot root;
    commontest::InstallResourceLibrary(root);
    HMODULE m = LoadLibraryExA(commontest::kResLibrary, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(m, nullptr);
    struct Case {
        UINT id;
        LANGID language;
        int result;
        const char* text;
    } cases[] = {
        {1, 1031, 12, "Scan with %s"}, // no German table
        {17, 1049, 9, "Seventeen"},    // nor a Russian one
        {1, 3082, 15, "Analizar con %s"},
        {2, 3082, 0, "keep"}, // the Spanish block exists: its empty string stays empty
        {40, 1031, 0, "keep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + std::to_string(c.language));
        char out[32] = "keep";
        EXPECT_EQ(LoadStringLang(m, c.id, out, sizeof out, c.language), c.result);
        EXPECT_STREQ(out, c.text);
    }
    char five[5];
    EXPECT_EQ(LoadStringLang(m, 2, five, sizeof five, 1036), 4);
    EXPECT_STREQ(five, "twen");
    FreeLibrary(m);
}

} // namespace
