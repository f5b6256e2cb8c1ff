// Product kind, language and install folder from the registry, case by case.
#include "mailstorescan/product_values.h"

#include "platform/win32.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using testsupport::reg_dword;
using testsupport::reg_sz;

// Each case fills an empty registry and then asks the same three questions: product kind, language
// and install folder. The cases fix the order in which keys are consulted, and above all that a
// key which exists ends the search even when the wanted value is missing from it. The folder is
// returned with a trailing backslash, and a second test checks the helper that appends it against
// buffers with and without room.
const std::string kOlder = std::string("HKLM\\") + kOlderProductKey;
const std::string kProduct = std::string("HKLM\\") + kMailProductKey;
const std::string kSecurity = std::string("HKLM\\") + kSecuritySetupKey;
const std::string kSoftware = std::string("HKLM\\") + kSoftwareSetupKey;

// The setup is a function rather than data because it may run only after the temporary root of its
// own case exists.
struct Case {
    const char* what;
    std::function<void()> setup;
    int kind;
    int language;
    const char* folder;
};

TEST(MailProductValues, KindLanguageAndFolderByRegistryContents) {
    const std::vector<Case> cases = {
        {"nothing", [] {}, 0, 1, ""},
        {"PRODUCT_ID 1", [] { reg_dword(kProduct, "PRODUCT_ID", 1); }, 2, 1, ""},
        {"PRODUCT_ID 2", [] { reg_dword(kProduct, "PRODUCT_ID", 2); }, 3, 1, ""},
        {"PRODUCT_ID 8, language 4",
         [] {
             // PRODUCT_ID is not the kind itself: 1, 2 and 8 become 2, 3 and 4, while 5 and 0 give
             // 0.
             reg_dword(kProduct, "PRODUCT_ID", 8);
             reg_dword(kProduct, "Language", 4);
         },
         4, 4, ""},
        {"PRODUCT_ID 5", [] { reg_dword(kProduct, "PRODUCT_ID", 5); }, 0, 1, ""},
        {"PRODUCT_ID 0", [] { reg_dword(kProduct, "PRODUCT_ID", 0); }, 0, 1, ""},
        {"older key with Language",
         [] {
             // The older key wins over the product key: kind 1 and its own language 3, although
             // PRODUCT_ID 1 alone would give kind 2.
             reg_dword(kOlder, "Language", 3);
             reg_dword(kProduct, "PRODUCT_ID", 1);
         },
         1, 3, ""},
        {"older key without Language: the product key is not consulted",
         [] {
             // Any value makes the older key exist. Without Language it gives kind 0 and the
             // default language 1, and the 6 in the product key is not read.
             reg_sz(kOlder, "Other", "x");
             reg_dword(kProduct, "PRODUCT_ID", 1);
             reg_dword(kProduct, "Language", 6);
         },
         0, 1, ""},
        {"security setup Path first",
         [] {
             reg_sz(kSecurity, "Path", "C:\\Qimra\\One");
             reg_sz(kSoftware, "Path", "C:\\Qimra\\Two");
         },
         0, 1, "C:\\Qimra\\One\\"},
        {"software setup Path, already with its backslash",
         [] { reg_sz(kSoftware, "Path", "C:\\Qimra\\Two\\"); }, 0, 1, "C:\\Qimra\\Two\\"},
        {"a setup key without Path gives nothing, no further key",
         [] {
             reg_sz(kSoftware, "Other", "x");
             reg_sz(kProduct, "Dir", "C:\\Qimra\\Dir");
         },
         0, 1, ""},
        {"empty Path gives a lone backslash", [] { reg_sz(kSoftware, "Path", ""); }, 0, 1, "\\"},
        {"product key: Instalador before Dir",
         [] {
             reg_sz(kProduct, "Instalador", "C:\\Qimra\\Setup");
             reg_sz(kProduct, "Dir", "C:\\Qimra\\Dir");
         },
         0, 1, "C:\\Qimra\\Setup\\"},
        {"product key: Dir", [] { reg_sz(kProduct, "Dir", "C:\\Qimra\\Dir"); }, 0, 1,
         "C:\\Qimra\\Dir\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new root for every case, created before its setup, keeps the values of one case out of
        // the next.
        testsupport::TempRoot root;
        c.setup();
        EXPECT_EQ(LeerTipoProducto(), c.kind);
        EXPECT_EQ(LeerIdiomaProducto(), c.language);
        // The marker text shows that the buffer is overwritten even when no folder is found, since
        // those cases expect an empty string.
        char folder[MAX_PATH] = "untouched";
        // Compares pointers: the call returns the buffer it was given, and null for null as
        // checked after the loop.
        EXPECT_EQ(LeerDirectorioProducto(folder), folder);
        EXPECT_STREQ(folder, c.folder);
    }
    EXPECT_EQ(LeerDirectorioProducto(nullptr), nullptr);
}

TEST(MailProductValues, TrailingBackslashNeedsRoom) {
    // Three characters and the terminator fill all four bytes, so the backslash does not fit and
    // the text must stay unchanged.
    char full[4] = "abc";
    EXPECT_FALSE(AnadirBarraFinal(full, sizeof full));
    EXPECT_STREQ(full, "abc");
    char room[5] = "abc";
    EXPECT_TRUE(AnadirBarraFinal(room, sizeof room));
    EXPECT_STREQ(room, "abc\\");
    // The buffer is now full, but the text already ends in a backslash, so the call succeeds
    // without adding another.
    EXPECT_TRUE(AnadirBarraFinal(room, sizeof room));
    EXPECT_STREQ(room, "abc\\");
}

} // namespace
