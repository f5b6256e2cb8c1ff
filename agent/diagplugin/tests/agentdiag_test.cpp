// AGENTDIAG.dll over an installed DIAGCORE.dll with its stand-ins and a test SigUpdate.dll:
// the plug-in interface row, the status record, the job list and the signature dates.
#include "diagplugin/protection_status.h"

#include "chp_fixture.h"
#include "common/registry_helpers.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>
#include "support/tree_path.h"

namespace {

const std::string kProduct = std::string("HKLM\\") + kProductKeyPath;

// Gives each test a fresh machine root with an installed product, and loads both the plug-in and
// the SigUpdate.dll that the plug-in will use.
class AgentDiagTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = testsupport::install_build();
        // Overwriting lets the test library take the place of a SigUpdate.dll that the
        // installation may already have put there.
        std::filesystem::copy_file(AGENTDIAG_SIGUPDATE, root_.host(install_ + "SigUpdate.dll"),
                                   std::filesystem::copy_options::overwrite_existing);
        testsupport::reg_dword(kProduct, "PRODUCT_ID", 1);
        testsupport::reg_sz(kProduct, "Version", "2.10.00.0042");
        testsupport::reg_dword(kProduct, "Units", 3);
        testsupport::reg_sz("HKLM\\SOFTWARE\\Qimra Software\\Setup\\UIDS", "MUID", "MACHINE-0001");
        Characteristics({{53, 1}, {56, 1}, {64, 1}});
        // Loading the same path as the plug-in gives the same module within this process, so dates
        // set here are seen there. The held handle also keeps those dates alive when the plug-in
        // releases the library after a request.
        sig_ = LoadLibraryA((install_ + "SigUpdate.dll").c_str());
        ASSERT_NE(sig_, nullptr);
        set_ = reinterpret_cast<SetFn>(GetProcAddress(sig_, "SigUpdateTest_Set"));
        sigInit_ =
            reinterpret_cast<void (*)(int)>(GetProcAddress(sig_, "SigUpdateTest_Initialize"));
        plugin_ = LoadLibraryA((install_ + "AGENTDIAG.dll").c_str());
        ASSERT_NE(plugin_, nullptr);
        init_ = reinterpret_cast<int (*)(int)>(GetProcAddress(plugin_, "VQ_Initialize"));
        fin_ = reinterpret_cast<int (*)()>(GetProcAddress(plugin_, "VQ_Finalize"));
        revisions_ =
            reinterpret_cast<int (*)(int*, int*)>(GetProcAddress(plugin_, "VQ_GetPluginRevisions"));
        get_ = reinterpret_cast<int (*)(VQ_PROTECTION_STATUS**)>(
            GetProcAddress(plugin_, "VQDIAG_GetProtectionStatus"));
        free_ = reinterpret_cast<int (*)(VQ_PROTECTION_STATUS*)>(
            GetProcAddress(plugin_, "VQDIAG_FreeProtectionStatus"));
    }
    // Runs even when an assertion in SetUp failed, so either handle may still be null.
    void TearDown() override {
        if (plugin_)
            FreeLibrary(plugin_);
        if (sig_)
            FreeLibrary(sig_);
    }
    // Writes all eight ids, with 0 for those not given, and replaces the earlier file, so nothing
    // carries over from a previous call. It must run before the initialisation, because the
    // manager reads the characteristics only when it is made.
    void Characteristics(std::map<uint32_t, uint32_t> values) {
        chptest::File file;
        file.product("Shield", 1, 1);
        for (uint32_t id : {53u, 54u, 55u, 56u, 64u, 70u, 71u, 73u})
            file.integer(id, values.count(id) ? values[id] : 0);
        std::ofstream(root_.host(install_ + kChpFileName), std::ios::binary | std::ios::trunc)
            << std::string(reinterpret_cast<const char*>(file.bytes().data()), file.bytes().size());
    }
    using SetFn = void (*)(uint32_t, uint32_t, int, int, int, int);

    // Lives until after TearDown, so the root outlasts the libraries loaded from it.
    testsupport::TempRoot root_;
    std::string install_;
    HMODULE sig_ = nullptr, plugin_ = nullptr;
    SetFn set_ = nullptr;
    void (*sigInit_)(int) = nullptr;
    int (*init_)(int) = nullptr;
    int (*fin_)() = nullptr;
    int (*revisions_)(int*, int*) = nullptr;
    int (*get_)(VQ_PROTECTION_STATUS**) = nullptr;
    int (*free_)(VQ_PROTECTION_STATUS*) = nullptr;
};

TEST_F(AgentDiagTest, PluginInterfaceRow) {
    int a = 0, b = 0;
    EXPECT_EQ(revisions_(&a, &b), 0);
    // Packs both revisions into one number: major 1 and minor 2 give 12.
    EXPECT_EQ(a * 10 + b, 12);
    EXPECT_EQ(revisions_(nullptr, &b), 3);
    VQ_PROTECTION_STATUS* status = nullptr;
    // Before initialisation every status call answers 5, and that check comes ahead of the
    // argument check, as the null passed to free_ shows.
    EXPECT_EQ(get_(&status), 5);
    EXPECT_EQ(free_(nullptr), 5);
    EXPECT_EQ(fin_(), 5) << "unmatched";
    // A refused revision takes no reference: after the two good calls below, exactly two
    // finalisations bring the plug-in back to answering 5.
    EXPECT_EQ(init_(0), 3);
    ASSERT_EQ(init_(1), 0);
    ASSERT_EQ(init_(1), 0);
    EXPECT_EQ(get_(nullptr), 3);
    EXPECT_EQ(fin_(), 0);
    ASSERT_EQ(get_(&status), 0) << "one reference left";
    EXPECT_EQ(free_(status), 0);
    EXPECT_EQ(fin_(), 0);
    EXPECT_EQ(get_(&status), 5);
}

TEST_F(AgentDiagTest, StatusRecordWithJobsAndDates) {
    set_(1, 0, 2026, 12, 1, 10);
    // The hour is earlier than that of the first date but the day is later, so the whole date has
    // to be compared for this one to win.
    set_(1024, 1, 2026, 12, 2, 9);
    set_(2048, 7, 2025, 5, 5, 0);
    ASSERT_EQ(init_(1), 0);
    VQ_PROTECTION_STATUS* s = nullptr;
    ASSERT_EQ(get_(&s), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->productId, "VQC");
    EXPECT_STREQ(s->productVersion, "2.10.00.0042");
    EXPECT_STREQ(s->machineId, "MACHINE-0001");
    EXPECT_EQ(s->rebootPending, 0);
    // Three of the six queried kinds have a date; they keep the plug-in's order, so the positions
    // checked below are fixed.
    ASSERT_EQ(s->signatureCount, 3u);
    EXPECT_EQ(s->signatures[0].type, 1u);
    EXPECT_EQ(s->signatures[1].type, 1024u);
    EXPECT_EQ(s->signatures[2].subtype, 7u);
    EXPECT_EQ(s->signatureDate.wDay, 2) << "the extended file is newer";
    std::vector<int> jobs, units;
    for (uint32_t i = 0; i < s->unitCount; ++i) {
        jobs.push_back(s->units[i].job);
        units.push_back(s->units[i].unit);
    }
    // Jobs 4, 8 and 16 appear only where the system is not reported as a server; position 4 is
    // therefore job 64, the firewall's.
    EXPECT_EQ(jobs, (std::vector<int>{2, 4, 8, 16, 64}));
    EXPECT_EQ(units, (std::vector<int>{1, 1, 1, 1, 2}));
    EXPECT_EQ(s->units[4].installed, 0)
        << "with the antivirus unit the shared-file monitor must be there";
    EXPECT_EQ(free_(s), 0);
    EXPECT_EQ(fin_(), 0);
}

// The rows share one machine root and their changes add up: the removed library and the marker
// file are not restored, so the row that needs them has to stay last.
TEST_F(AgentDiagTest, MissingDatesLibrariesAndUnits) {
    const struct {
        const char* name;
        std::map<uint32_t, uint32_t> characteristics;
        int sigInitialize;
        bool withoutCore;
        bool marker;
        unsigned units;
        unsigned signatures;
    } rows[] = {
        {"no units, no dates", {{53, 0}, {56, 0}}, 0, false, false, 0, 0},
        {"SigUpdate refuses to start", {{56, 1}}, 6, false, false, 1, 0},
        {"DIAGCORE.dll missing", {{53, 1}}, 0, true, true, 0, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Characteristics(r.characteristics);
        sigInit_(r.sigInitialize);
        // Year 0 erases the date, so a row expecting no signatures leaves the library with none;
        // otherwise 4 March 2026 is the only one.
        set_(1, 0, r.signatures ? 2026 : 0, 3, 4, 0);
        if (r.withoutCore)
            std::filesystem::remove(root_.host(install_ + "DIAGCORE.dll"));
        if (r.marker) {
            std::filesystem::create_directories(root_.host("C:\\Windows"));
            // An empty file is enough, because the plug-in checks only that it exists.
            std::ofstream(root_.host("C:\\Windows\\vEDEV.tmp")) << "";
        }
        // Each row initialises and finalises for itself, so that a new manager builds its job list
        // from the characteristics just written; with only 56 set, that list is job 64 alone.
        ASSERT_EQ(init_(1), 0);
        VQ_PROTECTION_STATUS* s = nullptr;
        // The request succeeds in every row: a missing or refusing library shows up as an empty
        // list, not as an error.
        ASSERT_EQ(get_(&s), 0);
        EXPECT_EQ(s->unitCount, r.units);
        EXPECT_EQ(s->signatureCount, r.signatures);
        EXPECT_EQ(s->rebootPending, r.marker ? 1 : 0);
        if (!r.signatures) {
            EXPECT_EQ(s->signatureDate.wYear, 1900);
            EXPECT_EQ(s->signatureDate.wMonth, 1);
            EXPECT_EQ(s->signatureDate.wDay, 1);
        }
        // Must come before the finalisation, since without a manager the call returns 5 and
        // releases nothing.
        free_(s);
        EXPECT_EQ(fin_(), 0);
    }
}

} // namespace
