// The translation client over a recording Lingo5.dll: texts while unbound, the library's
// folder and the language file path, the registry defaults, a library lacking a name.
#include "mailstorescan/translation.h"

#include "platform/win32.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// Ends with a backslash because file names are appended directly; the registry value set below has
// none, so the client has to supply the separator.
const std::string kFolder = "C:\\Program Files\\Qimra\\";

class MailTranslation : public ::testing::Test {
protected:
    // Language 5 is what a test gets back when it passes -1 as the language.
    void SetUp() override {
        std::filesystem::create_directories(root.host(kFolder));
        testsupport::reg_sz("HKLM\\Software\\Qimra Software\\Setup", "Path",
                            "C:\\Program Files\\Qimra");
        testsupport::reg_dword("HKLM\\Software\\Qimra Software\\Qimra Shield Basic", "PRODUCT_ID",
                               8);
        testsupport::reg_dword("HKLM\\Software\\Qimra Software\\Qimra Shield Basic", "Language", 5);
    }
    // Runs before the temporary root is destroyed, so the library is let go while its file still
    // exists. It also follows tests that have already finished the translation or never started
    // it.
    void TearDown() override { FinalizarTraduccion(); }
    // The variant picks which build is copied, always under the one name the client loads. It has
    // to be in place before the client is initialised.
    void Install(const char* variant) {
        std::filesystem::copy_file(
            testsupport::tests_bin_dir() + "/testlibs/mail/" + variant + "/Lingo5.dll",
            root.host(kFolder + "Lingo5.dll"), std::filesystem::copy_options::overwrite_existing);
    }
    // Asks the copy already loaded in this process and loads nothing itself, so it may only be
    // called while the client holds the library.
    std::string LastCall() {
        auto last = reinterpret_cast<int (*)(char*, unsigned)>(
            GetProcAddress(GetModuleHandleA("Lingo5.dll"), "Recording_Last"));
        char text[512] = "";
        last(text, sizeof text);
        return text;
    }
    testsupport::TempRoot root;
};

TEST_F(MailTranslation, UnboundGivesTheSourceTextAndFalse) {
    char buffer[16] = "untouched";
    const char* text = "Analizar";
    // Compares addresses, not characters: the caller gets its own text back and the buffer is not
    // written.
    EXPECT_EQ(TraducirTexto(text, buffer, sizeof buffer), text);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_FALSE(TraducirFormulario(buffer));
    EXPECT_FALSE(CambiarIdioma(2));
    EXPECT_FALSE(InicializarTraduccion("kltoe.mld", -1, 0, 1, 1, nullptr)) << "no library";
    EXPECT_EQ(ManejadorTraduccion(), 0);
}

TEST_F(MailTranslation, StartUpCallOpensTheFileUnderTheInstallFolder) {
    Install("lingo");
    ASSERT_TRUE(InicializarTraduccion("kltoe.mld", -1, 0, 1, 1, nullptr));
    // The language -1 has become 5 from the registry, while the kind 0 is passed on as given.
    EXPECT_EQ(LastCall(), "init C:\\Program Files\\Qimra\\kltoe.mld 5 0 1 1");
    EXPECT_EQ(ManejadorTraduccion(), 77);
    char buffer[32];
    EXPECT_STREQ(TraducirTexto("Analizar", buffer, sizeof buffer), "[Analizar]");
    EXPECT_TRUE(TraducirFormulario(buffer));
    EXPECT_TRUE(CambiarIdioma(2));
    EXPECT_EQ(LastCall(), "language 77 2");
    FinalizarTraduccion();
    EXPECT_EQ(ManejadorTraduccion(), 0);
    // Finishing has to unload the library as well as clear the handle; after that texts come back
    // untranslated.
    EXPECT_EQ(GetModuleHandleA("Lingo5.dll"), nullptr);
    const char* text = "Analizar";
    EXPECT_EQ(TraducirTexto(text, buffer, sizeof buffer), text);
}

TEST_F(MailTranslation, LanguageFilePathsAndRegistryDefaults) {
    Install("lingo");
    // A path with a drive is used as it stands, others go under the install folder. Only -1 asks
    // for a default, giving language 5 and kind 4; 0 is passed on as a real value.
    struct Case {
        const char* file;
        int language, kind;
        const char* expected;
    } cases[] = {
        {"D:\\Other\\x.mld", 3, 2, "init D:\\Other\\x.mld 3 2 1 1"},
        {"Lang\\x.mld", -1, -1, "init C:\\Program Files\\Qimra\\Lang\\x.mld 5 4 1 1"},
        {"x.mld", 0, 1, "init C:\\Program Files\\Qimra\\x.mld 0 1 1 1"},
    };
    for (const Case& c : cases) {
        TranslationHandle handle = 0;
        ASSERT_TRUE(
            InicializarTraduccionModulo(&handle, c.file, c.language, c.kind, 1, 1, nullptr));
        EXPECT_EQ(LastCall(), c.expected);
        LiberarManejadorTraduccion(&handle);
        EXPECT_EQ(handle, 0);
        // Releasing a module's handle leaves the library loaded, otherwise this record could not
        // be read.
        EXPECT_EQ(LastCall(), "release 77");
    }
    // Starts at a value other than 0, so the 0 found afterwards must have been stored by the
    // failed call.
    TranslationHandle refused = 5;
    EXPECT_FALSE(InicializarTraduccionModulo(&refused, "refused.mld", 1, 1, 1, 1, nullptr));
    EXPECT_EQ(refused, 0) << "a 0 handle is stored too";
}

// One absent export is enough to refuse the whole library: it is unloaded again and the client
// behaves as if unbound.
TEST_F(MailTranslation, LibraryLackingANameIsNotBound) {
    Install("lingo_no_form");
    EXPECT_FALSE(InicializarTraduccion("kltoe.mld", -1, 0, 1, 1, nullptr));
    EXPECT_EQ(GetModuleHandleA("Lingo5.dll"), nullptr);
    char buffer[8];
    const char* text = "x";
    EXPECT_EQ(TraducirTexto(text, buffer, sizeof buffer), text);
}

} // namespace
