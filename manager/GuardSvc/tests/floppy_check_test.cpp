// The boot-sector check of removable drives over the real engine access layer, the stand-in
// engine (a signature file detecting the test patterns) and the alert-forms test library of
// the install folder; the warning texts come from the installed GuardSvc.exe.
#include "floppy_check.h"

#include "common/alertforms_mod.h"
#include "standin_control.h"
#include "support/install.h"
#include "support/machine_root.h"
#include "test_patterns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace guardsvc;
using ControlFn = int(int, const char*, long long, char*, unsigned);

class GsFloppyCheck : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = testsupport::install_build();
        std::ofstream(root_.host(folder_ + "klt.sig"), std::ios::binary)
            << testpatterns::test_sigfile();
        std::filesystem::copy_file(testsupport::tests_bin_dir() +
                                       "/testlibs/AlertForms/full/AlertForms.dll",
                                   root_.host(folder_ + "AlertForms.dll"),
                                   std::filesystem::copy_options::overwrite_existing);
        std::ofstream(root_.host(folder_ + "AlertForms.journal")).flush();
        alerts_ = LoadLibraryA((folder_ + "AlertForms.dll").c_str());
        ASSERT_NE(alerts_, nullptr);
        control_ = reinterpret_cast<ControlFn*>(GetProcAddress(alerts_, "AlertForms_TestControl"));
        ASSERT_NE(control_, nullptr);
        resources_ =
            LoadLibraryExA((folder_ + "GuardSvc.exe").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(resources_, nullptr);
        // Only the drives a test lays out.
        std::filesystem::remove(root_.path() + "/drives/z");
    }
    void TearDown() override {
        if (resources_)
            FreeLibrary(resources_);
        if (alerts_)
            FreeLibrary(alerts_);
        unsetenv("GUARDSVC_TEST_TIMES");
    }
    // A drive of a kind ("removable", "fixed") and, when given, its boot-sector image.
    void Drive(char letter, const char* kind, const std::string* boot = nullptr) {
        const std::string base = root_.path() + "/drives/" + letter;
        std::filesystem::create_directories(base);
        std::ofstream(base + ".drive") << "type=" << kind << "\n";
        if (boot)
            std::ofstream(base + ".boot", std::ios::binary) << *boot;
    }
    static std::string Sector(const std::string& pattern) {
        std::string s(512, '\0');
        s.replace(62, pattern.size(), pattern);
        s[510] = '\x55';
        s[511] = '\xAA';
        return s;
    }
    floppy::Params Params() const {
        floppy::Params p;
        p.installFolder = folder_;
        p.caption = "Qimra Shield";
        p.language = 1;
        p.resources = resources_;
        return p;
    }
    std::vector<std::string> Journal() const {
        std::vector<std::string> lines;
        std::ifstream in(root_.host(folder_ + "AlertForms.journal"));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    testsupport::TempRoot root_;
    std::string folder_;
    HMODULE alerts_ = nullptr, resources_ = nullptr;
    ControlFn* control_ = nullptr;
};

// Every removable drive is scanned; a clean disk once, an infected one after each warning
// again, at most the bounded number of passes; fixed drives and empty removable ones never.
TEST_F(GsFloppyCheck, ScansRemovableDrivesAndWarnsForEachInfectedPass) {
    const std::string infected = Sector(testpatterns::kHarmlessOne);
    const std::string clean = Sector("an ordinary boot sector");
    Drive('a', "removable", &infected);
    Drive('b', "removable");
    Drive('e', "removable", &clean);
    Drive('c', "fixed", &infected);

    std::atomic<bool> warning{false};
    floppy::Outcome out = floppy::Run(Params(), nullptr, &warning);
    EXPECT_TRUE(out.engine);
    EXPECT_EQ(out.scans, floppy::kMaxPassesPerDrive + 1);
    EXPECT_EQ(out.infected, floppy::kMaxPassesPerDrive);
    EXPECT_FALSE(warning);

    std::vector<std::string> expected = {"window 1"};
    const std::string box = "box There is a boot virus in the  A:\\ drive. Take out the floppy "
                            "disk and click on \"OK\"|Qimra Shield|48";
    for (int i = 0; i < floppy::kMaxPassesPerDrive; ++i)
        expected.insert(expected.end(), {"window 0", box, "window 1"});
    EXPECT_EQ(Journal(), expected);
}

TEST_F(GsFloppyCheck, WithoutRemovableDrivesOrAlertsTheCheckStillEnds) {
    // No removable drive: the engine comes up and goes, the window opens, nothing is scanned.
    Drive('c', "fixed");
    floppy::Outcome out = floppy::Run(Params(), nullptr, nullptr);
    EXPECT_TRUE(out.engine);
    EXPECT_EQ(out.scans, 0);
    EXPECT_EQ(Journal(), std::vector<std::string>{"window 1"});

    // Without the alert-forms library an infected disk is still found, disinfected and
    // scanned again, silently.
    std::filesystem::remove(root_.host(folder_ + "AlertForms.dll"));
    const std::string infected = Sector(testpatterns::kHarmlessTwo);
    Drive('a', "removable", &infected);
    out = floppy::Run(Params(), nullptr, nullptr);
    EXPECT_EQ(out.infected, floppy::kMaxPassesPerDrive);
    EXPECT_EQ(Journal().size(), 1u);

    // Without a signature file the engine never comes up.
    std::filesystem::remove(root_.host(folder_ + "klt.sig"));
    out = floppy::Run(Params(), nullptr, nullptr);
    EXPECT_FALSE(out.engine);
    EXPECT_EQ(out.scans, 0);
}

// A warning nobody answers does not hold the destruction: the wait ends at its bound, the
// check does no further scan, and the thread ends on its own once the box returns.
TEST_F(GsFloppyCheck, DestructionWaitIsBoundedWhileAWarningIsUp) {
    setenv("GUARDSVC_TEST_TIMES", "floppy_wait=250,floppy_warning_wait=1000", 1);
    const std::string infected = Sector(testpatterns::kHarmlessOne);
    Drive('a', "removable", &infected);
    control_(STANDIN_DELAY_MS, "_ltMessageBox", standin::kMaxDelayMs, nullptr, 0);

    floppy::BootCheck check;
    ASSERT_TRUE(check.Start(Params()));
    // The box is up (shown, hidden, box entered).
    for (int i = 0; i < 2000 && control_(STANDIN_CALL_COUNT, "_ltMessageBox", 0, nullptr, 0) < 1;
         ++i)
        Sleep(10);
    ASSERT_EQ(control_(STANDIN_CALL_COUNT, "_ltMessageBox", 0, nullptr, 0), 1);
    EXPECT_FALSE(check.Finish());
    EXPECT_TRUE(check.Running());
    // The box returns later: the thread shows the window again and ends without another pass.
    for (int i = 0; i < 3000 && check.Running(); ++i)
        Sleep(10);
    EXPECT_FALSE(check.Running());
    EXPECT_EQ(control_(STANDIN_CALL_COUNT, "_ltMessageBox", 0, nullptr, 0), 1);
    EXPECT_EQ(ALERTFORMS_MOD_Usos(), 0u);
}

// String 1002 in each of the product's languages: a text of its own with the drive root in
// place; a language without a text of its own (Catalan, Lithuanian) gets the English one.
TEST_F(GsFloppyCheck, WarningTextInEveryProductLanguage) {
    const std::string english = floppy::WarningText(resources_, 1, "A:\\");
    EXPECT_EQ(english, "There is a boot virus in the  A:\\ drive. Take out the floppy disk and "
                       "click on \"OK\"");
    EXPECT_EQ(floppy::WarningText(resources_, 0, "B:\\"),
              "Tiene Virus de boot en la unidad B:\\. Retire el disquete y pulse \"Aceptar\"");
    std::set<std::string> texts;
    for (DWORD language = 0; language <= 26; ++language) {
        SCOPED_TRACE(language);
        const std::string t = floppy::WarningText(resources_, language, "A:\\");
        EXPECT_NE(t.find("A:\\"), std::string::npos) << t;
        EXPECT_EQ(t.find("%s"), std::string::npos) << t;
        if (language == 10 || language == 26)
            EXPECT_EQ(t, english);
        else
            texts.insert(t);
    }
    EXPECT_EQ(texts.size(), 25u);
    EXPECT_EQ(floppy::WarningText(nullptr, 1, "A:\\"), "");
}

} // namespace
