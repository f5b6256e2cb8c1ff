// ctest-label: process
// The layered provider helpers over the installer stand-in of the install folder and a test
// program that exits with the codes a test gives it.
#include "guard_fixture.h"
#include "appliers.h"
#include "layered_provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace guardtest;
using namespace guardsvc;

std::vector<std::string> Words(const std::string& hostFile) {
    std::vector<std::string> out;
    std::ifstream in(hostFile);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line.substr(0, line.find(' ')));
    return out;
}

class GuardLayeredProvider : public ::testing::Test {
protected:
    void SetUp() override {
        env.Copy(testsupport::tests_bin_dir() + "/guard_probe", env.folder + "ProviderProbe.exe");
        Trust({"ProviderProbe.exe", "LayerSetup.dll"});
        std::filesystem::create_directories(env.root.host("C:\\ProgramData\\GuardTest"));
        // The installer stand-in records its calls while its settings file exists.
        std::ofstream(env.root.host(env.folder + "LayerSetup.dll.settings")).flush();
    }
    void Trust(const std::vector<std::string>& names) {
        std::ofstream store(env.root.host(env.folder + "KltVTS.Dat"), std::ios::app);
        for (const std::string& n : names)
            store << Sha256(env.root.host(env.folder + n)) << " " << n << "\n";
    }
    void Answer(const std::string& settings) {
        std::ofstream(env.root.host(env.folder + "LayerSetup.dll.settings")) << settings;
    }
    void Codes(const std::string& codes) {
        std::ofstream(env.root.host("C:\\ProgramData\\GuardTest\\probe.codes")) << codes;
    }
    std::vector<std::string> Calls() {
        return Words(env.root.host(env.folder + "LayerSetup.dll.calls"));
    }
    size_t Runs() { return Words(env.root.host("C:\\ProgramData\\GuardTest\\probe.log")).size(); }

    GuardRoot env;
};

TEST_F(GuardLayeredProvider, AnInstallWhoseTestFailsIsRemovedAndInstalledAgain) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        bool install;
        const char* settings;
        const char* codes;
        bool result;
        V calls;
        size_t runs;
    } cases[] = {
        {"installed and tested", true, "", "0", true, V{"InstalarLsp"}, 1},
        {"already installed (1)", true, "answer.InstalarLsp=1\n", "0", true, V{"InstalarLsp"}, 1},
        {"test fails: again", true, "", "3 0 0", true,
         V{"InstalarLsp", "DesInstalarLsp", "InstalarLsp"}, 3},
        {"refused install", true, "answer.InstalarLsp=13\n", "0", false,
         V{"InstalarLsp", "DesInstalarLsp", "InstalarLsp"}, 1}, // the removal's test
        {"removed", false, "", "5", true, V{"DesInstalarLsp"}, 1},
        {"not installed (2)", false, "answer.DesInstalarLsp=2\n", "0", true, V{"DesInstalarLsp"},
         1},
        {"removal refused", false, "answer.DesInstalarLsp=3\n", "0", false, V{"DesInstalarLsp"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(env.root.host(env.folder + "LayerSetup.dll.calls"));
        std::filesystem::remove(env.root.host("C:\\ProgramData\\GuardTest\\probe.log"));
        // The catalog is left alone: the exports answer as the case says, else 0.
        Answer(std::string(c.settings) + "answer.InstalarLsp=0\nanswer.DesInstalarLsp=0\n");
        Codes(c.codes);
        EXPECT_EQ(LSPSetup(c.install, true), c.result);
        EXPECT_EQ(Calls(), c.calls);
        EXPECT_EQ(Runs(), c.runs);
    }
}

TEST_F(GuardLayeredProvider, TheTestPassesOnlyWithExitCodeZeroOfATrustedProgram) {
    Codes("0");
    EXPECT_TRUE(ComprobarLSP(true));
    Codes("0 3 3"); // one code per run
    EXPECT_FALSE(ComprobarLSP(true));
    DWORD code = 0;
    EXPECT_TRUE(EjecutarPruebaLSP(&code, true));
    EXPECT_EQ(code, 3u);
    // A changed program fails its trust check and does not run.
    std::ofstream(env.root.host(env.folder + "ProviderProbe.exe"), std::ios::app) << "x";
    std::filesystem::remove(env.root.host("C:\\ProgramData\\GuardTest\\probe.log"));
    EXPECT_FALSE(EjecutarPruebaLSP(&code, true));
    EXPECT_EQ(code, 0xFFFFFFFFu);
    EXPECT_FALSE(ComprobarLSP(true));
    EXPECT_EQ(Runs(), 0u);
    // Nor is a changed installer library loaded.
    std::ofstream(env.root.host(env.folder + "LayerSetup.dll"), std::ios::app) << "x";
    EXPECT_FALSE(LSPSetup(true, true));
    EXPECT_TRUE(Calls().empty());
}

TEST_F(GuardLayeredProvider, TheResidentInstallerIsClosedOrAskedToRemove) {
    // Without a resident installer window there is nothing to close.
    EXPECT_FALSE(CerrarLayerSetup64());
    // Its program is launched only after its trust check ("LayerSetup64.exe" is not trusted).
    EXPECT_FALSE(LanzarLayerSetup64(false, true));
    EXPECT_FALSE(DesinstalarLayerSetup64(true));
    EXPECT_FALSE(LanzarKLTUpg(true));
}

// A product that never needs the proxy still needs the interceptor for the mail content filters
// while the provider works; the interceptor library is absent here, so a needed install answers
// false and "nothing to do" answers true.
TEST_F(GuardLayeredProvider, TheContentFiltersNeedTheInterceptorWhileTheProviderWorks) {
    struct Case {
        uint8_t doubleExtensions, attachments, list2Star;
        const char* codes;
        bool result;
    } cases[] = {
        {0, 0, 0, "0", true},  {0, 0, 1, "0", false}, {1, 0, 0, "0", false},
        {0, 1, 0, "0", false}, {0, 0, 1, "3", true},
    };
    auto model = std::make_unique<ConfigModel>();
    model->productCode = 10;
    model->installed[71] = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.doubleExtensions) << int(c.attachments)
                                        << int(c.list2Star) << " " << c.codes);
        std::filesystem::remove(env.root.host("C:\\ProgramData\\GuardTest\\probe.log"));
        Codes(c.codes);
        model->doubleExtensions = c.doubleExtensions;
        model->dangerousAttachments = c.attachments;
        model->mailx.list2Star = c.list2Star;
        EXPECT_EQ(LanzarInterceptador(*model, false, true), c.result);
    }
}

} // namespace
