// SigUpdate.dll's kinds installed by copying (shield policy, web exclusions, goodware store)
// and the kernel rules package, in this process over the stand-ins of their libraries: each
// download is checked by its own library before anything is replaced, a failing rules package
// replaces nothing.
#include "kind_packages.h"
#include "sigfile.h"
#include "sigupdate_fixture.h"
#include "standin_control.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

namespace {

using namespace sigtest;
using namespace kindtest;
namespace fs = std::filesystem;

// Installs signature downloads through init, update, info and fini in this process and compares
// the installed files byte for byte with what was offered. CopyKinds prepares the folders and
// opens the library before each test; RulesPackage builds on it for packages that carry several
// members at once. A test writes a download, hands update a record for its type and subtype, and
// reads the version, date and path back from that record. Refusals are tried after a good install,
// so that there is a known file that must stay.
class CopyKinds : public SigUpdateLib {
protected:
    void SetUp() override {
        SigUpdateLib::SetUp();
        PrepareFolders(env);
        ASSERT_EQ(init(), 0);
    }
    void TearDown() override {
        fini();
        SigUpdateLib::TearDown();
    }
    // The qualified call is needed, as the plain name would find this member. The helper removes
    // the scratch zip, so a test can call this repeatedly.
    std::string PolicyPackage(int version, const std::string& date) {
        return kindtest::PolicyPackage(env.host("C:\\Downloads\\package.zip"), version, date);
    }
    std::string Installed(const std::string& name) { return ReadAll(env.host(env.install + name)); }
    // Gives 0 when the key cannot be opened, so a test that expects 5 also proves that the key is
    // there.
    DWORD TicketApplied() {
        DWORD value = 0, size = sizeof value;
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\FwRuleParser", 0, KEY_READ,
                          &key) == ERROR_SUCCESS) {
            RegQueryValueExA(key, "TicketNumber", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                             &size);
            RegCloseKey(key);
        }
        return value;
    }
    static std::string Date(const SYSTEMTIME& d) {
        char text[64];
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", d.wYear, d.wMonth, d.wDay,
                      d.wHour, d.wMinute, d.wSecond);
        return text;
    }
};

// Downloads that their library does not find valid, for every copy-based kind: 3002 and the
// installed file byte for byte as it was.
TEST_F(CopyKinds, EachKindInstallsAValidDownloadAndRefusesDamagedOnes) {
    // The store states its date in its first line and has no version, so the table below expects 0
    // for it; the web exclusions' date 20261211 has no time and reads as midnight.
    const std::string store = "# date: 2026-12-01 06:30:00\r\n" + Sha256Hex("A") + " a.exe\r\n";
    struct Case {
        uint32_t type, subtype;
        const char* installed;
        std::string good;
        uint32_t version;
        std::string date;
    } cases[] = {
        {2048, 5, "Policies.Sig", PolicyPackage(3, "2026-12-10 08:00:00"), 3,
         "2026-12-10 08:00:00"},
        {32, 0, "WebExCl.Dat", SigFileOf(41, 20261211, {{kWebExclusionsPart, "*.example"}}), 41,
         "2026-12-11 00:00:00"},
        {2048, 7, "KltVTS.Dat", store, 0, "2026-12-01 06:30:00"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.installed);
        Put("C:\\Downloads\\good", c.good);
        SignatureFileInfo r = Record(c.type, c.subtype);
        ASSERT_EQ(update(&r, "C:\\Downloads\\good", 0), 0);
        EXPECT_EQ(Installed(c.installed), c.good);
        EXPECT_EQ(r.version, c.version);
        EXPECT_EQ(Date(r.date), c.date);
        EXPECT_EQ(std::string(r.path), env.install + c.installed);
        // A fresh record, so that the values come from info and are not left over from update.
        SignatureFileInfo i = Record(c.type, c.subtype);
        EXPECT_EQ(info(&i, 1, 1), 0);
        EXPECT_EQ(i.version, c.version);
        EXPECT_EQ(Date(i.date), c.date);

        // For a download of 100 bytes the first variant keeps bytes 0 to 49 and the second
        // overwrites byte 50 with 0x01.
        const std::string bad[] = {c.good.substr(0, c.good.size() / 2), // truncated
                                   std::string(c.good).replace(c.good.size() / 2, 1, "\x01"),
                                   "plain text, not of this kind\n"};
        for (const std::string& b : bad) {
            // The overwritten byte may have been 0x01 already; the download is then still valid
            // and would be installed.
            if (b == c.good)
                continue;
            Put("C:\\Downloads\\bad", b);
            SignatureFileInfo u = Record(c.type, c.subtype);
            EXPECT_EQ(update(&u, "C:\\Downloads\\bad", 0), 3002);
            EXPECT_EQ(Installed(c.installed), c.good);
        }
        SignatureFileInfo missing = Record(c.type, c.subtype);
        EXPECT_EQ(update(&missing, "C:\\Downloads\\none", 0), 8);
    }
    // The merged module policy of the shield package reached the Works folder.
    EXPECT_TRUE(fs::exists(env.host(env.install + "Works\\KLTProt.XML")));
}

TEST_F(CopyKinds, GoodwareStoreInstallTellsTheResidentPart) {
    // Loaded before the update and held to the end, so that the call recorded in this module can
    // still be read after the update returns.
    HMODULE resident = LoadLibraryExA((env.install + "kltsrvdl.dll").c_str(), nullptr,
                                      LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(resident, nullptr);
    auto control = reinterpret_cast<int (*)(int, const char*, long long, char*, unsigned)>(
        GetProcAddress(resident, "KltComDl_TestControl"));
    ASSERT_NE(control, nullptr);
    Put("C:\\Downloads\\store", Sha256Hex("A") + " a.exe\n");
    SignatureFileInfo r = Record(2048, 7);
    ASSERT_EQ(update(&r, "C:\\Downloads\\store", 0), 0);
    EXPECT_EQ(control(STANDIN_RECORD_COUNT, "KLTGWS_UpdateGoodwareStore", 0, nullptr, 0), 1);
    char text[64] = "";
    control(STANDIN_RECORD, "KLTGWS_UpdateGoodwareStore", 0, text, sizeof text);
    EXPECT_STREQ(text, "0 0");
    FreeLibrary(resident);
}

// Inside this class its own name hides the function kindtest::RulesPackage, hence the qualified
// calls in the helpers.
class RulesPackage : public CopyKinds {
protected:
    std::string Package(uint32_t number, const std::string& policy, const std::string& rules,
                        const std::string* ticket, uint32_t date = 20261212) {
        return kindtest::RulesPackage(number, policy, rules, ticket, date);
    }
    static std::string Ticket(uint32_t number, uint32_t date) {
        return kindtest::Ticket(number, date);
    }
};

// The stages share one installation: first, policy and ticket are what the refused packages must
// leave in place, so the order of the stages matters.
TEST_F(RulesPackage, MembersInstalledThenATicketNotNewerReplacesNothing) {
    const std::string policy = PolicyPackage(4, "2026-12-12 09:00:00");
    const std::string ticket = Ticket(5, 20261212);
    const std::string first = Package(1, policy, "rules one", &ticket);
    Put("C:\\Downloads\\CoreRules.Sig", first);
    SignatureFileInfo r = Record(2048, 6);
    ASSERT_EQ(update(&r, "C:\\Downloads\\CoreRules.Sig", 0), 0);
    EXPECT_EQ(Installed("CoreRules.Sig"), first);
    EXPECT_EQ(Installed("CoreRules.Mld"), "rules one");
    EXPECT_EQ(Installed("Policies.Sig"), policy);
    EXPECT_EQ(Installed("FWTicket.Sig"), ticket);
    EXPECT_EQ(TicketApplied(), 5u);
    // Midnight shows that the date is not taken from the policy inside, which says 09:00:00.
    EXPECT_EQ(Date(r.date), "2026-12-12 00:00:00");
    EXPECT_EQ(std::string(r.path), env.install + "CoreRules.Sig");

    // A newer package whose ticket is not newer than the installed one: nothing replaced.
    const std::string older = Ticket(6, 20261211);
    // Ticket 6 has the higher number, but its date 20261211 lies a day before the installed
    // 20261212, so it is not newer. Package number and policy are both above the installed ones,
    // which leaves the ticket as the reason for -1.
    const std::string second =
        Package(2, PolicyPackage(5, "2026-12-13 09:00:00"), "rules two", &older);
    Put("C:\\Downloads\\CoreRules.Sig", second);
    SignatureFileInfo s = Record(2048, 6);
    EXPECT_EQ(update(&s, "C:\\Downloads\\CoreRules.Sig", 0), -1);
    EXPECT_EQ(Installed("CoreRules.Sig"), first);
    EXPECT_EQ(Installed("CoreRules.Mld"), "rules one");
    EXPECT_EQ(Installed("Policies.Sig"), policy);
    EXPECT_EQ(Installed("FWTicket.Sig"), ticket);
    EXPECT_EQ(TicketApplied(), 5u);

    // Damaged packages and damaged members: 3002 or -1, nothing replaced.
    const std::string damaged[] = {second.substr(0, second.size() - 3),
                                   Package(3, "not a package", "rules three", nullptr)};
    // The first package lacks its last 3 bytes. The second is a well-formed file whose policy part
    // is plain text, so the members must be checked before the first of them is replaced.
    for (const std::string& d : damaged) {
        Put("C:\\Downloads\\CoreRules.Sig", d);
        SignatureFileInfo t = Record(2048, 6);
        EXPECT_NE(update(&t, "C:\\Downloads\\CoreRules.Sig", 0), 0);
        EXPECT_EQ(Installed("CoreRules.Sig"), first);
        EXPECT_EQ(Installed("CoreRules.Mld"), "rules one");
        EXPECT_EQ(Installed("Policies.Sig"), policy);
    }

    // Without a ticket, and with a shield policy that is not newer: the policy stays, the
    // rest is installed.
    const std::string third =
        Package(3, PolicyPackage(2, "2026-01-01 00:00:00"), "rules 3", nullptr, 20261213);
    // Policy version 2 of January is below the installed version 4 of 2026-12-12 and is passed
    // over without failing the package.
    Put("C:\\Downloads\\CoreRules.Sig", third);
    SignatureFileInfo u = Record(2048, 6);
    ASSERT_EQ(update(&u, "C:\\Downloads\\CoreRules.Sig", 0), 0);
    EXPECT_EQ(Installed("CoreRules.Sig"), third);
    EXPECT_EQ(Installed("CoreRules.Mld"), "rules 3");
    EXPECT_EQ(Installed("Policies.Sig"), policy);
    SignatureFileInfo i = Record(2048, 6);
    EXPECT_EQ(info(&i, 1, 1), 0);
    EXPECT_EQ(Date(i.date), "2026-12-13 00:00:00");
    // No staging folder is left behind.
    char temp[MAX_PATH + 1] = "";
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    if (fs::exists(env.host(temp))) {
        // StagingFolder names its folders with this prefix; one found here means that a destructor
        // did not run or could not remove it.
        for (const auto& e : fs::directory_iterator(env.host(temp)))
            EXPECT_EQ(e.path().filename().string().rfind("SigUpdate.", 0), std::string::npos);
    }
}

} // namespace
