// AgentConf.dll in this process: the policy-type table on a workstation and a server, policy
// GUIDs, the policy module's answers, default policy files and the plug-in's refusals.
#include "agent_root.h"
#include "policy_writer.h"

#include "CfgStore.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

using namespace agenttest;

// Loads the plug-in into the test process, finds its exports by name and calls them as an agent
// would. SetUp only puts files in place, so each test chooses when to load the library and whether
// the policy module is there; without that module an accepted change answers 10, with it the
// module's own code. The usual order is Load, init, the VQCONF_ calls, then fini. OS role and
// process token are switched inside the process, which lets one test see both sides of a refusal.
const char kGuid[] = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
// The same GUID as kGuid in the form GetPolicyId hands out: lower case, in braces, 38 characters.
const char kLower[] = "{1b4e28ba-2fa1-11d2-883f-0016d3cca427}";

class AgentConfLib : public ::testing::Test {
protected:
    void SetUp() override {
        env.Install("AgentConf.dll");
        env.Install("QmLogSys.dll");
    }
    // The handle is null when a test never loaded the library or its load failed.
    void TearDown() override {
        if (m)
            FreeLibrary(m);
    }
    // The altered search path makes the loader look for the library's own dependencies in the
    // install folder, not in the test program's. A failed assertion here leaves only this helper,
    // not the test that called it.
    void Load() {
        m = LoadLibraryExA((kInstall + "AgentConf.dll").c_str(), nullptr,
                           LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(m, nullptr);
        init = reinterpret_cast<int (*)(int)>(GetProcAddress(m, "VQ_Initialize"));
        fini = reinterpret_cast<int (*)()>(GetProcAddress(m, "VQ_Finalize"));
        getId = reinterpret_cast<int (*)(uint32_t, char*)>(GetProcAddress(m, "VQCONF_GetPolicyId"));
        change = reinterpret_cast<int (*)(uint32_t, const char*, const char*)>(
            GetProcAddress(m, "VQCONF_ChangePolicy"));
        setDefault = reinterpret_cast<int (*)(uint32_t, const char*)>(
            GetProcAddress(m, "VQCONF_SetDefaultPolicy"));
        ASSERT_TRUE(init && fini && getId && change && setDefault);
    }
    // Kept out of SetUp because the table test needs PolicyConf.dll to be absent.
    void PolicyModule() {
        for (const char* n : {"PolicyConf.dll", "CfgStore.dll", "CipherKit.dll"})
            env.Install(n);
    }
    // A policy file as the agent leaves it (SYSTEM-owned, only SYSTEM and Administrators write).
    std::string Policy(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(env.host("C:\\Agent\\Policies"));
        std::string path = "C:\\Agent\\Policies\\" + name;
        // The C++ stream needs the host path, while the Win32 call below takes the Windows path of
        // the same file.
        std::ofstream(env.host(path), std::ios::binary) << text;
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(pctest::kTrustedSddl, 1,
                                                                         &sd, nullptr));
        EXPECT_TRUE(SetFileSecurityA(path.c_str(),
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd));
        LocalFree(sd);
        return path;
    }
    std::string Id(uint32_t type, int* result = nullptr) {
        char id[64];
        // Filled with 'x' so that leftover zeros or old stack text cannot pass for an answer of
        // the plug-in.
        std::memset(id, 'x', sizeof id);
        int r = getId(type, id);
        if (result)
            *result = r;
        return id;
    }
    std::string Works(const std::string& name) const {
        return env.host(kInstall + "Works\\" + name);
    }

    AgentRoot env;
    HMODULE m = nullptr;
    int (*init)(int) = nullptr;
    int (*fini)() = nullptr;
    int (*getId)(uint32_t, char*) = nullptr;
    int (*change)(uint32_t, const char*, const char*) = nullptr;
    int (*setDefault)(uint32_t, const char*) = nullptr;
};

// Goes through every row of the type table plus two unknown types, 300 and 0, once for each OS
// role. Change and get-id must follow the role; the default file must not.
TEST_F(AgentConfLib, PolicyTypeTableOnWorkstationAndServer) {
    struct Row {
        uint32_t type;
        bool workstation, server; // accepted by change and get-id
        const char* defaultFile;  // null: none
    } rows[] = {
        {102, true, true, "JOB_QTINE_EXCLUSIONS"},
        {111, true, true, "JOB_WHITELABEL"},
        {201, true, true, "JOB_OASFILES"},
        {202, true, false, "JOB_OASEMN"},
        {203, true, false, "JOB_HTTP"},
        {204, true, true, "JOB_Firewall"},
        {205, false, false, "JOB_PMTE_CS"},
        {207, true, true, "JOB_QTINE_CONFIG"},
        {209, true, true, "JOB_COMMON"},
        {300, false, false, nullptr},
        {0, false, false, nullptr},
    };
    for (bool server : {false, true}) {
        SCOPED_TRACE(server ? "server" : "workstation");
        if (server) {
            AgentRoot::MakeServer();
            // The workstation pass has finalized the plug-in by now. Unloading it gives the server
            // pass a library with new static state.
            FreeLibrary(m);
            m = nullptr;
        }
        Load();
        ASSERT_EQ(init(1), 0);
        std::string source = Policy("any.xml", "<Policy/>");
        for (const Row& r : rows) {
            SCOPED_TRACE(r.type);
            bool accepted = server ? r.server : r.workstation;
            // A value the plug-in does not answer, so a result that was never stored would fail
            // the check.
            int result = -7;
            std::string id = Id(r.type, &result);
            EXPECT_EQ(result, accepted ? 0 : 3);
            // Refused types still get a braced GUID text, never an unset buffer.
            ASSERT_EQ(id.size(), 38u) << id;
            EXPECT_EQ(id.front(), '{');
            if (accepted) {
                // No change succeeds in this test, so the index has no key and the nil GUID is
                // read.
                EXPECT_EQ(id, "{00000000-0000-0000-0000-000000000000}");
            }
            // Without PolicyConf.dll an accepted type answers 10, a refused one 3.
            EXPECT_EQ(change(r.type, kGuid, source.c_str()), accepted ? 10 : 3);
            // Acceptance plays no part here: 205 answers 0 on both systems, and so do 202 and 203
            // on the server.
            EXPECT_EQ(setDefault(r.type, source.c_str()), r.defaultFile ? 0 : 3);
            if (r.defaultFile) {
                EXPECT_EQ(ReadAll(Works(r.defaultFile)), "<Policy/>");
            }
        }
        // The default files have created the Works folder by now, so this shows that the refused
        // and failed changes wrote no index.
        EXPECT_FALSE(std::filesystem::exists(Works("Policies.ini")));
        EXPECT_EQ(fini(), 0);
    }
}

TEST_F(AgentConfLib, GuidsAndThePolicyModulesAnswers) {
    PolicyModule();
    Load();
    std::string file = Policy("files.xml", pctest::FileResident());
    // Not initialised: 5, the buffer untouched.
    char id[64] = "untouched";
    // The export finds no manager and answers before GetPolicyId runs, which is why the buffer
    // keeps its text.
    EXPECT_EQ(getId(201, id), 5);
    EXPECT_STREQ(id, "untouched");
    EXPECT_EQ(change(201, kGuid, file.c_str()), 5);
    EXPECT_EQ(setDefault(201, file.c_str()), 5);
    ASSERT_EQ(init(1), 0);

    // Each of these parses to the nil GUID, so the change stops with 3 although the policy file
    // itself is good.
    for (const char* bad : {"", "{}", "not-a-guid", "00000000-0000-0000-0000-000000000000",
                            "{00000000-0000-0000-0000-000000000000}"})
        EXPECT_EQ(change(201, bad, file.c_str()), 3) << bad;
    EXPECT_EQ(change(201, nullptr, file.c_str()), 3);
    EXPECT_FALSE(std::filesystem::exists(Works("Policies.ini")));

    // The policy module's own codes: missing file 8, broken XML 3.
    EXPECT_EQ(change(201, kGuid, "C:\\Agent\\Policies\\none.xml"), 8);
    EXPECT_EQ(change(201, kGuid, Policy("broken.xml", "<Policy><FileRes").c_str()), 3);
    // Failed conversions must not record their GUID.
    EXPECT_EQ(Id(201), "{00000000-0000-0000-0000-000000000000}");

    // Upper case without braces and lower case with braces are the same policy.
    ASSERT_EQ(change(201, kGuid, file.c_str()), 0);
    EXPECT_EQ(Id(201), kLower);
    ASSERT_EQ(change(201, kLower, file.c_str()), 0);
    EXPECT_EQ(Id(201), kLower);
    // The index keeps the bare 36 characters, which is as much as ReadPolicyIndex can return; the
    // braces are added when the id is read.
    EXPECT_NE(
        ReadAll(Works("Policies.ini")).find("FileProtection=1b4e28ba-2fa1-11d2-883f-0016d3cca427"),
        std::string::npos);
    {
        // Reads the settings store itself, since the index alone would not prove that the
        // conversion got there.
        CFGSTORE_HANDLE h = CfgStore_Open();
        CfgStore_ReadConfigFile(h, nullptr, nullptr);
        EXPECT_EQ(CfgStore_GetDWORD(h, 0x2001, 3), 2u); // RENAME
        CfgStore_Close(h);
    }
    // A value written in braces by hand is cut to 36 characters and reads as no GUID.
    WritePrivateProfileStringA("Policies", "FileProtection", kLower,
                               (kInstall + "Works\\Policies.ini").c_str());
    EXPECT_EQ(Id(201), "{00000000-0000-0000-0000-000000000000}");

    // Default policies: a folder is no policy file.
    EXPECT_EQ(setDefault(201, "C:\\Agent\\Policies"), 7);
    // The folder above and this missing file both fail the regular-file test in ReplaceWithCopy.
    EXPECT_EQ(setDefault(201, "C:\\Agent\\none.xml"), 7);
    EXPECT_EQ(fini(), 0);
    // The first call ended the plug-in, so a second one answers 5, like any call without
    // initialisation.
    EXPECT_EQ(fini(), 5);
}

TEST_F(AgentConfLib, OutsideAdministratorsNothingStarts) {
    Load();
    // With this token init is refused with 6, and the change after it finds no manager and answers
    // 5.
    winlayer::set_process_token(winlayer::make_logon_token("S-1-5-21-7-7-7-1001", 1));
    EXPECT_EQ(init(1), 6);
    EXPECT_EQ(change(201, kGuid, "C:\\x.xml"), 5);
    winlayer::reset_process_token();
    // Back under the original token, revision 0 is refused with 3; the failed attempts do not
    // block the good one that follows.
    EXPECT_EQ(init(0), 3);
    EXPECT_EQ(init(1), 0);
    // An initialised plug-in still refuses a default policy to a caller outside Administrators.
    std::string source = Policy("d.xml", "<Policy/>");
    winlayer::set_process_token(winlayer::make_logon_token("S-1-5-21-7-7-7-1001", 1));
    // The answer is 6 and not 5 because the export looks for the manager first and for
    // administrator rights second.
    EXPECT_EQ(setDefault(201, source.c_str()), 6);
    // Restored before the remaining calls, so that the file check and fini run under the original
    // token.
    winlayer::reset_process_token();
    EXPECT_FALSE(std::filesystem::exists(Works("JOB_OASFILES")));
    EXPECT_EQ(fini(), 0);
}

} // namespace
