// PolicyConf_MergePolicyFiles over the list merger stand-in: the policy package (a zip of
// module policies) and the Works jobs give module files, the switches go into the store, and
// each produced file converts.
#include "policyconf_fixture.h"

#include <zip.h>

using namespace pctest;

namespace {

// Puts three sources of a merge in place before each test: the package Policies.SIG, the job files
// in Works, and the access list both folders need. The three firewall texts differ ("default",
// "mine", "server"), so the text found in the produced Firewall.XML tells which source the merge
// took.
class PolicyMerge : public PolicyConfTest {
protected:
    void SetUp() override {
        PolicyConfTest::SetUp();
        Install("ScanListMerger.Dll");
        // The install folder's access list, which Works and the merged files take.
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
            kTrustedSddl, SDDL_REVISION_1, &sd, nullptr));
        // With DACL_SECURITY_INFORMATION alone, the owner named in kTrustedSddl is not applied
        // here; PolicyConfTest::Write sets both owner and list.
        ASSERT_TRUE(SetFileSecurityA(kInstall, DACL_SECURITY_INFORMATION, sd));
        std::filesystem::create_directories(Host(Works()));
        ASSERT_TRUE(SetFileSecurityA(Works().c_str(), DACL_SECURITY_INFORMATION, sd));
        LocalFree(sd);
        WritePackage({{"Firewall.XML", Module("Firewall", "<Rules>default</Rules>")},
                      {"KLTProt.XML", Module("Morvik", "<Active>true</Active>")},
                      {"Alerts.XML",
                       Module("Alerts", "<AlertsNetMS><Active>1</Active></AlertsNetMS><AlertsLocal>"
                                        "<Active>0</Active></AlertsLocal><AlertsSMTP><Active>1"
                                        "</Active><Server>mx</Server></AlertsSMTP>")}});
        WriteWorks("JOB_OSShield", Module("Firewall", "<Rules>mine</Rules>"));
        // This job carries switches, not rules. The first test expects them in the store as 2, 1
        // and 1: LocalConfig false, Mode 1, and NetKind 2, which is stored as 1.
        WriteWorks("JOB_OSGlobal", "<x><JOB_FW><LocalConfig>false</LocalConfig><Mode>1</Mode>"
                                   "<NetKind>2</NetKind></JOB_FW></x>");
        WriteWorks("JOB_Firewall", Module("Firewall", "<Rules>server</Rules>"));
    }
    static std::string Works() { return std::string(kInstall) + "Works\\"; }
    void WriteWorks(const std::string& name, const std::string& text) {
        std::ofstream(Host(Works() + name), std::ios::binary) << text;
    }
    void WritePackage(const std::vector<std::pair<std::string, std::string>>& files) {
        const std::string host = Host(std::string(kInstall) + "Policies.SIG");
        int error = 0;
        // ZIP_TRUNCATE drops an existing archive, so a test that calls this again replaces the
        // entries SetUp packed and adds nothing to them.
        zip_t* z = zip_open(host.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        ASSERT_NE(z, nullptr);
        for (const auto& [name, text] : files) {
            // The last argument 0 leaves the buffer with the caller. libzip reads it at zip_close,
            // so the texts in "files" must stay alive and unchanged until then.
            zip_source_t* s = zip_source_buffer(z, text.data(), text.size(), 0);
            ASSERT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE), 0);
        }
        ASSERT_EQ(zip_close(z), 0);
    }
    // A file that does not open gives an empty text, so a search in it fails the test as a missing
    // word would.
    std::string ReadWorks(const std::string& name) {
        std::ifstream in(Host(Works() + name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

} // namespace

TEST_F(PolicyMerge, ProducedFilesAreListedStoredAndConverted) {
    MergeInfo* info = nullptr;
    ASSERT_EQ(api_.MergePolicyFiles(&info), 0);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->count, 3);
    // The order counts as well as the content: entries are compared by index, and they do not
    // follow the numeric order of the types.
    const std::pair<int, std::string> expected[] = {{256, Works() + "Firewall.XML"},
                                                    {64, Works() + "KLTProt.XML"},
                                                    {2048, Works() + "Alerts.XML"}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(info->entries[i].configType, expected[i].first);
        EXPECT_EQ(info->entries[i].path, expected[i].second);
    }
    EXPECT_NE(ReadWorks("Firewall.XML").find("mine"), std::string::npos);
    {
        // Read before any conversion runs, so these values come from the merge itself. The block
        // closes the store handle before ParseConfigFile is called.
        Reader r;
        EXPECT_EQ(r.D(0x2006, 0xA0006), 2u); // managed by policy
        EXPECT_EQ(r.D(0x2006, 0xA0007), 1u); // mode 1
        EXPECT_EQ(r.D(0x2006, 0xA0008), 1u); // net kind 2
    }
    for (int i = 0; i < info->count; ++i)
        EXPECT_EQ(api_.ParseConfigFile(info->entries[i].configType, info->entries[i].path, nullptr),
                  0)
            << info->entries[i].path;
    // Released after the loop, which still uses the paths held in the entries.
    EXPECT_EQ(api_.FreeMergeInfo(info), 0);
    // A Reader loads the store when it is constructed, so a new one is needed to see what the
    // conversions saved.
    Reader r;
    EXPECT_EQ(r.S(0x2006, 0xA8003), Works() + "Firewall.XML");
    EXPECT_EQ(r.D(0x2003, 0x70001), 1u);
    EXPECT_EQ(r.S(0x2007, 0x38004), "mx");
}

TEST_F(PolicyMerge, ServerProductMergesTheFirewallJobOnly) {
    // The id changes after SetUp has called Initialize, so the merge must go by the value in the
    // registry at this point.
    SetProduct(8);
    MergeInfo* info = nullptr;
    ASSERT_EQ(api_.MergePolicyFiles(&info), 0);
    ASSERT_EQ(info->count, 2); // bits 1 and 16
    EXPECT_EQ(info->entries[0].configType, 256);
    EXPECT_EQ(info->entries[1].configType, 2048);
    EXPECT_NE(ReadWorks("Firewall.XML").find("server"), std::string::npos);
    api_.FreeMergeInfo(info);
}

TEST_F(PolicyMerge, NothingProducedGivesAnEmptyList) {
    // The Works jobs are still there; without a matching module in the package they produce no
    // entry.
    WritePackage({{"Other.XML", "<x/>"}});
    MergeInfo* info = nullptr;
    ASSERT_EQ(api_.MergePolicyFiles(&info), 0);
    EXPECT_EQ(info->count, 0);
    EXPECT_EQ(info->entries, nullptr);
    api_.FreeMergeInfo(info);
    // A package that is not a zip fails the merge.
    std::ofstream(Host(std::string(kInstall) + "Policies.SIG"), std::ios::binary) << "not a zip";
    // Cleared so that the null check below speaks of the failing call and not of the list just
    // freed.
    info = nullptr;
    EXPECT_EQ(api_.MergePolicyFiles(&info), -1);
    EXPECT_EQ(info, nullptr);
}
