// PolicyConf.dll loaded by name converts policies into the settings store of a temporary
// machine root; what it wrote is read back here and by another process.
#include "policyconf_fixture.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

using namespace pctest;

namespace {

using Strings = std::vector<std::string>;

} // namespace

// Every listed call must fail and leave the store empty. The last parse accepts the same scanner
// document as type 1, which shows that its earlier refusals came from the type and not from its
// content.
TEST_F(PolicyConfTest, ResultCodes) {
    const std::string scanner = Write("ods.xml", OnDemand());
    const std::string noRoot = Write("noroot.xml", Doc("<Other/>"));
    const std::string antiSpam = Write("as.xml", Doc("<AntiSpam/>"));
    const std::string broken = Write("broken.xml", "<Scanner><Actions>");
    // A null or missing path gives 8; a type that is not accepted, a wrong root and broken XML all
    // give 3. Type 3 is refused although 1 and 2 are valid separately, so types do not combine as
    // flags here.
    struct Case {
        int type;
        const char* path;
        int result;
    } cases[] = {
        {0, scanner.c_str(), 3},  {0x40000, scanner.c_str(), 3},
        {-1, scanner.c_str(), 3}, {0x30000, scanner.c_str(), 3},
        {1, nullptr, 8},          {1, "C:\\none.xml", 8},
        {3, scanner.c_str(), 3},  {8, antiSpam.c_str(), 3},
        {1, noRoot.c_str(), 3},   {1, broken.c_str(), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + (c.path ? c.path : "null"));
        EXPECT_EQ(api_.ParseConfigFile(c.type, c.path, nullptr), c.result);
        EXPECT_TRUE(StoreBytes().empty()); // nothing saved
    }
    EXPECT_EQ(Parse(1, scanner), 0);
    EXPECT_FALSE(StoreBytes().empty());
}

TEST_F(PolicyConfTest, OnDemandJobItemsAreReadByAnotherProcess) {
    ASSERT_EQ(Parse(1, Write("ods.xml", OnDemand())), 0);
    Reader r;
    // One on-demand policy fills two sections: its own job section 0x1001 and some items of the
    // general section 1.
    struct DwordCase {
        DWORD section, item, value;
    } dwords[] = {
        {0x1001, 2, 1},       {0x1001, 1, 0},       {0x1001, 3, 2},       {0x1001, 4, 2},
        {0x1001, 5, 1},       {0x1001, 6, 1},       {0x1001, 13, 2},      {0x1001, 24, 3},
        {0x1001, 26, 0},      {0x1001, 18, 1},      {0x1001, 22, 1},      {0x1001, 28, 1},
        {0x1001, 16, 0},      {0x1001, 0x30001, 1}, {0x1001, 0x30008, 0}, {0x1001, 0x30002, 1},
        {0x1001, 0x30006, 1}, {0x1001, 8, 1},       {0x1001, 0x20, 1},    {1, 0x40007, 1},
        {1, 0x40008, 1},      {1, 0x40006, 1},
    };
    for (const auto& d : dwords)
        EXPECT_EQ(r.D(d.section, d.item), d.value) << std::hex << d.section << ":" << d.item;
    // The store lists its compressed-file extensions after the job's own ones.
    const Strings extensions = r.A(0x1001, 0x10001);
    // Stops the test when the list is too short, since the next line takes an iterator three
    // places past the start.
    ASSERT_GE(extensions.size(), 3u);
    EXPECT_EQ(Strings(extensions.begin(), extensions.begin() + 3), (Strings{"exe", "dll", "*"}));
    // ".txt" and "TXT" differ before the leading dots are removed.
    EXPECT_EQ(r.A(0x1001, 0x10002), (Strings{"txt", "log", "TXT"}));
    EXPECT_EQ(r.A(0x1001, 0x10003), (Strings{"c:\\a.zip"}));
    EXPECT_EQ(r.A(0x1001, 0x10004), (Strings{"c:\\temp\\", "d:\\x\\"}));
    EXPECT_EQ(r.A(1, 0x4B001), (Strings{"EICAR"}));
    EXPECT_EQ(r.S(0x1001, 0x38001), "Virus found");
    EXPECT_EQ(r.S(0x1001, 0x38002), "a@example;b@example");
    EXPECT_EQ(r.S(0x1001, 0x38004), "smtp.example");
    EXPECT_EQ(r.S(0x1001, 0x3800B), "Alert");
    EXPECT_EQ(r.S(0x1001, 0x38005), "pc1");

    // Each request names a kind of value, a section and an item. The answers come back as text:
    // numbers in decimal, and the entries of a list joined by a bar, as in the two folders below.
    const Strings child =
        ChildRead({"d:0x1001:3", "d:0x1001:24", "a:0x1001:0x10004", "s:0x1001:0x38002"});
    EXPECT_EQ(child, (Strings{"2", "3", "c:\\temp\\|d:\\x\\", "a@example;b@example"}));
}

TEST_F(PolicyConfTest, ActionWordsAndKinds) {
    // The stored code depends on the job as well as the word: RENAME becomes 5 in the on-demand
    // job but 2 in the file resident. Different words can also share a code, as ABORT and
    // MOVE_QUARANTINE both give 9.
    struct Case {
        int type;
        std::string doc;
        DWORD section, item, value;
    } cases[] = {
        {1, OnDemand("ABORT"), 0x1001, 3, 9},
        {1, OnDemand("MOVE_QUARANTINE"), 0x1001, 3, 9},
        {1, OnDemand("RENAME"), 0x1001, 3, 5},
        {2, FileResident(), 0x2001, 3, 2},       // RENAME, kind 1
        {2, FileResident(), 0x2001, 26, 0},      // no phishing action in the file resident
        {2, FileResident(), 0x2001, 0x50004, 1}, // a network drive is scanned
        {16, WebResident(true), 0x200C, 13, 3},  // BLOCK, kind 20
        {16, WebResident(true), 0x200C, 21, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc.substr(0, 80) + " item " + std::to_string(c.item));
        ASSERT_EQ(Parse(c.type, Write("p.xml", c.doc)), 0);
        Reader r;
        EXPECT_EQ(r.D(c.section, c.item), c.value);
    }
    // A lower-case word matches nothing: the item keeps its value.
    Reader before;
    // The value left by the cases above is taken as the reference instead of a fixed number. The
    // parse that follows still returns 0, so an unknown action word is skipped and does not fail
    // the policy.
    const DWORD old = before.D(0x1001, 3);
    ASSERT_EQ(Parse(1, Write("p.xml", OnDemand("move_quarantine"))), 0);
    // A second reader is opened after the parse, so the comparison does not depend on anything the
    // first one may have loaded earlier.
    Reader after;
    EXPECT_EQ(after.D(0x1001, 3), old);
}

TEST_F(PolicyConfTest, MailResidentRunsForBothSections) {
    // A single mail policy has to write the same settings to both 0x2002 and 0x200B, so each check
    // is made once for each section.
    ASSERT_EQ(Parse(4, Write("mail.xml", MailResident(true))), 0);
    {
        Reader r;
        EXPECT_EQ(r.D(0x2002, 3), 2u); // DISINFECT, kind 7
        EXPECT_EQ(r.D(0x200B, 3), 2u);
        EXPECT_EQ(r.D(0x2002, 21), 1u);
        EXPECT_EQ(r.D(0x200B, 21), 1u);
        EXPECT_EQ(r.D(0x200B, 0x30001), 1u);
    }
    // The disabled policy is converted over the enabled one. Item 21 was 1 in both sections a
    // moment ago and must now be 0, so switching off has to write zeros and not just leave the
    // items out.
    ASSERT_EQ(Parse(4, Write("mail.xml", MailResident(false))), 0);
    Reader r;
    for (DWORD s : {0x2002u, 0x200Bu})
        for (DWORD item : {17u, 25u, 18u, 15u, 14u, 16u, 19u, 6u, 21u})
            EXPECT_EQ(r.D(s, item), 0u) << std::hex << s << ":" << item;
}

// Each computer record takes 284 bytes: a 4-byte platform, the name from offset 4, the MAC from
// 264 and two zero bytes at 282 and 283. Record n starts at n * 284, so offsets based on 284
// belong to the second computer. A change to this layout breaks whatever reads the records.
TEST_F(PolicyConfTest, CheckpointRecordsAreByteExact) {
    ASSERT_EQ(Parse(1024, Write("cp.xml", Checkpoint())), 0);
    Reader r;
    EXPECT_EQ(r.D(0x200A, 0xE0001), 1u);
    EXPECT_EQ(r.D(0x200A, 0xE001C), 1u);
    DWORD count = 0;
    std::vector<unsigned char> pcs = r.R(0x200A, 0xE0019, 284, &count);
    ASSERT_EQ(count, 3u);
    int platform = 0;
    // Copied out byte by byte because the record buffer is plain bytes and gives no promise of
    // alignment for an int.
    std::memcpy(&platform, &pcs[284], 4);
    EXPECT_EQ(platform, 3);
    EXPECT_STREQ(reinterpret_cast<const char*>(&pcs[284 + 4]), "pc-two");
    // The MAC field holds 18 bytes, cut without a terminator; then two zero bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&pcs[284 + 264]), 18),
              "66-77-88-99-AA-BB-");
    EXPECT_EQ(pcs[284 + 282], 0);
    EXPECT_EQ(pcs[284 + 283], 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(&pcs[2 * 284 + 4]), "pc-three");
    EXPECT_EQ(pcs[2 * 284 + 264], 0); // no MAC for the third name
    std::vector<unsigned char> ranges = r.R(0x200A, 0xE8001, 8, &count);
    ASSERT_EQ(count, 2u);
    uint32_t first = 0, last = 0;
    std::memcpy(&first, &ranges[0], 4);
    std::memcpy(&last, &ranges[4], 4);
    EXPECT_EQ(first, 0x0A000001u);
    EXPECT_EQ(last, 0x0A0000FFu);
    std::memcpy(&first, &ranges[8], 4);
    EXPECT_EQ(first, 0xC0A80101u);
    EXPECT_EQ(ChildRead({"d:0x200A:0xE001B"}), (Strings{"1"}));
}

TEST_F(PolicyConfTest, CheckpointWithoutProtectionSwitchFails) {
    const std::string doc = Checkpoint("");
    // A checkpoint policy without its protection switch is refused as a whole, so none of its
    // other settings may reach the store either.
    EXPECT_EQ(Parse(1024, Write("cp.xml", doc)), 3);
    EXPECT_TRUE(StoreBytes().empty());
}

TEST_F(PolicyConfTest, QuarantineRestoreFolders) {
    // Accepted folders start with a drive letter or the install variable, whose name matches in
    // any letter case. Refused are relative paths, parent steps, network and device prefixes,
    // doubled backslashes, reserved device names in any component, unknown variables and overlong
    // paths; the last case is 303 characters.
    struct Case {
        std::string folder;
        const char* stored; // null: refused
    } cases[] = {
        {"%InstallPath%\\Restore\\",
         "C:\\Program Files\\Qimra Software\\Qimra Shield Basic\\Restore\\"},
        {"%installpath%\\R", "C:\\Program Files\\Qimra Software\\Qimra Shield Basic\\R"},
        {"D:\\Restore\\", "D:\\Restore\\"},
        {"..\\Restore", nullptr},
        {"C:\\a\\..\\Windows", nullptr},
        {"\\\\server\\share\\r", nullptr},
        {"\\\\.\\PhysicalDrive0", nullptr},
        {"\\\\?\\C:\\r", nullptr},
        {"Restore", nullptr},
        {"C:\\a\\\\b", nullptr},
        {"C:\\a\\NUL\\b", nullptr},
        {"C:\\con", nullptr},
        {"%NoSuchVariable%\\r", nullptr},
        {"C:\\" + std::string(300, 'x'), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const int result = Parse(8192, Write("q.xml", Quarantine(c.folder)));
        Reader r;
        if (c.stored) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(r.S(0x200D, 0x118001), c.stored);
            EXPECT_EQ(r.D(0x200D, 0x110001), 512u);
            EXPECT_EQ(r.S(0x200D, 0x118002), "quser");
        } else {
            EXPECT_EQ(result, 3);
            // The cases share one store, so a folder accepted earlier may still be there after a
            // refusal. The check therefore asks only that the refused text was not stored, not
            // that the item is empty.
            EXPECT_NE(r.S(0x200D, 0x118001), c.folder);
        }
    }
}

TEST_F(PolicyConfTest, UnsafeDocumentsAndFilesAreRefused) {
    // The nested entities expand to just 8 * 10 = 80 characters, so this document has to be
    // refused for declaring entities and not for its size.
    const std::string laughs =
        "<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
        "<Policy><Scanner><Reports><Active>&b;</Active></Reports></Scanner></Policy>";
    std::string deep = "<Policy><Scanner>";
    for (int i = 0; i < 3000; ++i)
        deep += "<a>";
    // The last two cases use the on-demand document that converts with result 0 in other tests.
    // Only the security descriptor of the file differs, so the refusal must come from who owns the
    // file or may write to it.
    struct Case {
        const char* name;
        std::string text;
        const char* sddl;
    } cases[] = {
        {"doctype", "<!DOCTYPE Policy><Policy><Scanner/></Policy>", kTrustedSddl},
        {"entity", laughs, kTrustedSddl},
        {"external entity",
         "<!DOCTYPE p [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><Policy><Scanner>&x;</Scanner>"
         "</Policy>",
         kTrustedSddl},
        {"xinclude",
         "<Policy xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"C:\\x.xml\"/>"
         "</Policy>",
         kTrustedSddl},
        {"oversized", "<Policy><Scanner>" + std::string(5u << 20, ' ') + "</Scanner></Policy>",
         kTrustedSddl},
        {"deep", deep, kTrustedSddl},
        {"user writable", OnDemand(), kUserWritableSddl},
        {"user owned", OnDemand(), kUserOwnedSddl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Parse(1, Write("bad.xml", c.text, c.sddl)), 3);
        EXPECT_TRUE(StoreBytes().empty());
    }
}

TEST_F(PolicyConfTest, SecretsThatCannotBeDecipheredAreNeverStored) {
    // No public-key library and no key: the uninstall password is left and the conversion
    // fails.
    const std::string policy =
        Write("common.xml", Common("<UninstallPassword>c2VjcmV0</UninstallPassword>"));
    // One secret that cannot be deciphered fails the whole conversion, and nothing from the policy
    // is saved, not even its other settings.
    EXPECT_EQ(Parse(0x10000, policy), 3);
    EXPECT_TRUE(StoreBytes().empty());
    // An empty password deciphers to the empty text.
    ASSERT_EQ(Parse(0x10000, Write("common.xml", Common("<UninstallPassword/><Proxy><Active>"
                                                        "false</Active><ProxyConfig><Name>px"
                                                        "</Name><Port>8080</Port></ProxyConfig>"
                                                        "</Proxy>"))),
              0);
    Reader r;
    EXPECT_EQ(r.S(1, 0x48006), "");
    EXPECT_EQ(r.D(1, 0x40011), 0u);
    EXPECT_EQ(r.S(1, 0x48007), "px"); // read although the proxy is off
    EXPECT_EQ(r.D(1, 0x40012), 8080u);
}

TEST_F(PolicyConfTest, ModuleFilesAreKeptByPath) {
    const std::string crl = Write("CRL.XML", Module("CRL", "<Active>true</Active>"));
    const std::string fw = Write("Firewall.XML", Module("Firewall", ""));
    // The groups file has an arbitrary root and is still accepted as type 4096, whereas the
    // firewall file is refused below when it is given as type 512.
    const std::string groups = Write("Groups.XML", "<x/>");
    const std::string behaviour = Write(
        "KLTProt.XML", Module("Morvik", "<Active>0</Active><Processes><Process><Name>a.exe</Name>"
                                        "</Process><Process><Name>b.exe</Name></Process>"
                                        "</Processes>"));
    ASSERT_EQ(Parse(128, crl), 0);
    ASSERT_EQ(Parse(256, fw), 0);
    ASSERT_EQ(Parse(4096, groups), 0);
    ASSERT_EQ(Parse(64, behaviour), 0);
    EXPECT_EQ(Parse(512, fw), 3); // no NetVirus root
    Reader r;
    // For these types the store keeps the path of the policy file as it was passed in, so the file
    // has to stay in place after the conversion.
    EXPECT_EQ(r.S(0x2007, 0xB8002), crl);
    EXPECT_EQ(r.D(0x2007, 0xB0001), 1u);
    EXPECT_EQ(r.S(0x2006, 0xA8003), fw);
    EXPECT_EQ(r.S(0x2007, 0xB8003), groups);
    EXPECT_EQ(r.D(0x2003, 0x70001), 0u);
    // The behaviour module also has its content read: the process names become a list, and its
    // switch is stored separately.
    EXPECT_EQ(r.A(0x2003, 0x79002), (Strings{"a.exe", "b.exe"}));
}

TEST_F(PolicyConfTest, FirewallPolicyIsCopiedAndMergeFailureDoesNotCount) {
    const std::string policy = Write("fw.xml", Firewall(false, 2, 1));
    ASSERT_EQ(Parse(0x8000, policy), 0);
    // The converted policy is also copied below the install folder, under a name for its job and
    // not under the name of the source file.
    EXPECT_TRUE(std::filesystem::exists(Host(std::string(kInstall) + "Works\\JOB_FIREWALL")));
    Reader r;
    EXPECT_EQ(r.D(0x2006, 0xA0006), 2u);
    EXPECT_EQ(r.D(0x2006, 0xA0001), 1u);
    EXPECT_EQ(r.D(0x2006, 0xA0005), 1u);
    EXPECT_EQ(r.D(0x2004, 0x80001), 0u);
    EXPECT_EQ(r.D(0x2006, 0xA0007), 0u); // mode 2
    EXPECT_EQ(r.D(0x2006, 0xA0008), 2u); // net kind 1
    EXPECT_EQ(r.S(0x2006, 0x3800B), "fw");
    // No list merger installed: the merge fails.
    MergeInfo* info = nullptr;
    // The conversion above returned 0 with no merger installed, while asking for the merge
    // directly reports -1 and leaves the caller's pointer null.
    EXPECT_EQ(api_.MergePolicyFiles(&info), -1);
    EXPECT_EQ(info, nullptr);
}

TEST_F(PolicyConfTest, LocalFirewallRestoresTheSavedSwitches) {
    // The order of the two policies matters: the first takes over the firewall and saves the local
    // switch, and the second hands control back and depends on what was saved.
    ASSERT_EQ(Parse(0x8000, Write("fw.xml", Firewall(false, 7, 0))), 0);
    {
        Reader r;
        EXPECT_EQ(r.D(0x2006, 0xA0007), 0xFFu); // mode 7: -1 in a byte item
        EXPECT_EQ(r.D(0x2006, 0xA0009), 1u);    // the local switch was saved
    }
    ASSERT_EQ(Parse(0x8000, Write("fw.xml", Firewall(true, 1, 1))), 0);
    Reader r;
    EXPECT_EQ(r.D(0x2006, 0xA0006), 1u);
    EXPECT_EQ(r.D(0x2006, 0xA0007), 1u);
}

TEST_F(PolicyConfTest, XmlBackupCopiesByResult) {
    // The value is set in both the 32-bit and the 64-bit registry view, so the setting is found
    // whichever view is read.
    for (int view : {32, 64})
        testsupport::reg_dword(kProductKey, "XMLBackup", 1, view);
    // The result picks the folder and the type picks the name: a type 1 success goes to Cache as
    // JOB_ODS, a type 2 failure to Error as JOB_OASFILES.
    ASSERT_EQ(Parse(1, Write("ods.xml", OnDemand())), 0);
    EXPECT_EQ(Parse(2, Write("bad.xml", Doc("<Nothing/>"))), 3);
    const std::string works = std::string(kInstall) + "Works\\";
    EXPECT_TRUE(std::filesystem::exists(Host(works + "Cache\\JOB_ODS")));
    EXPECT_TRUE(std::filesystem::exists(Host(works + "Error\\JOB_OASFILES")));
    // A white-label policy is copied under the name "Unknown".
    EXPECT_EQ(Parse(0x20000, Write("wl.xml", Doc("<WhiteLabelConfig/>"))), -1);
    EXPECT_TRUE(std::filesystem::exists(Host(works + "Error\\Unknown")));
    EXPECT_EQ(api_.ParseConfigFile(2, "C:\\missing.xml", nullptr), 8);
}

TEST_F(PolicyConfTest, OnDemandItemsToAnalyseByProduct) {
    const std::string policy = Write("ods.xml", OnDemand());
    // The same policy is read for each product; the switches for everything and for system stay 0
    // and 1, while mail and folders vary. Products 6 and 8 get the folders, and products 1 and 8
    // get mail.
    struct Case {
        unsigned product;
        bool mail;
        Strings folders;
    } cases[] = {{1, true, {}},
                 {6, false, {"c:\\data", "c:"}},
                 {8, true, {"c:\\data", "c:"}},
                 {10, false, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        SetProduct(c.product);
        ODSItemList* items = nullptr;
        char all = 0, system = 0, mail = 0;
        EXPECT_EQ(api_.ParseODSItemsToAnalyse(policy.c_str(), &items, &all, &system, &mail), 0);
        EXPECT_EQ(all, 0);
        EXPECT_EQ(system, 1);
        EXPECT_EQ(mail, c.mail ? 1 : 0);
        Strings folders;
        // The list is a half-open range of item pointers, so last itself is never read. A null
        // list counts as empty.
        for (ODSItem** p = items ? items->first : nullptr; p && p != items->last; ++p) {
            EXPECT_EQ((*p)->kind, 3);
            // The path is copied into a string, because the items are handed back to the module
            // before the loop moves to the next product.
            folders.emplace_back((*p)->path);
        }
        EXPECT_EQ(folders, c.folders);
        EXPECT_EQ(api_.FreeODSItemsToAnalyse(items), 0);
    }
    ODSItemList* items = nullptr;
    char a = 0, s = 0, m = 0;
    // This entry point reports -1 both for a missing file and for a document of another job,
    // unlike ParseConfigFile, which gives 8 and 3 for such input.
    EXPECT_EQ(api_.ParseODSItemsToAnalyse("C:\\none.xml", &items, &a, &s, &m), -1);
    EXPECT_EQ(
        api_.ParseODSItemsToAnalyse(Write("x.xml", FileResident()).c_str(), &items, &a, &s, &m),
        -1);
    EXPECT_EQ(api_.FreeODSItemsToAnalyse(nullptr), 0);
}

TEST_F(PolicyConfTest, QuarantineExclusionsStartOneRescanPerFinalize) {
    const std::string log = root_.path() + "/agentquar.log";
    // Counts the calls the plug-in has logged so far. The total grows over the whole test, and a
    // log that does not exist yet counts as 0.
    auto rescans = [&] {
        std::ifstream in(log);
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += line == "AgentQuar_ScanQuarantine";
        return n;
    };
    Install("AgentQuar.dll", testsupport::tests_bin_dir() + "/policyconf-testlibs/whole");
    ASSERT_EQ(Parse(0x4000, Write("qx.xml", Quarantine("C:\\R"))), 0);
    {
        Reader r;
        EXPECT_EQ(r.A(0x2003, 0x79003), (Strings{"123"}));
        EXPECT_EQ(r.A(1, 0x4B002), (Strings{"d41d8cd98f00b204e9800998ecf8427e"}));
        EXPECT_EQ(r.A(1, 0x4B003), (Strings{"W32/Test"}));
    }
    // Converting the exclusions only marks that a rescan is due; Finalize is what starts it.
    EXPECT_EQ(rescans(), 0);
    EXPECT_EQ(api_.Finalize(), 0);
    EXPECT_EQ(rescans(), 1);
    EXPECT_EQ(api_.Finalize(), 0); // the flag stays until the next initialise
    EXPECT_EQ(rescans(), 2);
    // Initialize clears the mark, so the Finalize after it starts nothing and the total stays at
    // 2.
    ASSERT_EQ(api_.Initialize(), 0);
    EXPECT_EQ(api_.Finalize(), 0);
    EXPECT_EQ(rescans(), 2);
    // A plug-in that refuses to start, or lacks an export, is not asked.
    ASSERT_EQ(api_.Initialize(), 0);
    // The policy is converted again to set the mark. Without it the total would stay at 2 anyway,
    // and the two plug-in cases below would prove nothing.
    ASSERT_EQ(Parse(0x4000, Write("qx.xml", Quarantine("C:\\R"))), 0);
    std::ofstream(root_.path() + "/agentquar.init") << 5;
    EXPECT_EQ(api_.Finalize(), 0);
    EXPECT_EQ(rescans(), 2);
    // The start refusal is lifted first, so that the lacking export is the only reason left for
    // the rescan not to happen.
    std::filesystem::remove(root_.path() + "/agentquar.init");
    Install("AgentQuar.dll", testsupport::tests_bin_dir() + "/policyconf-testlibs/lacking");
    EXPECT_EQ(api_.Finalize(), 0);
    EXPECT_EQ(rescans(), 2);
    ASSERT_EQ(api_.Initialize(), 0);
}

TEST_F(PolicyConfTest, TheWritersPoliciesAreWellFormedForXmllint) {
    if (std::system("command -v xmllint > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    const std::string corpus[] = {OnDemand(),
                                  FileResident(),
                                  MailResident(true),
                                  MailResident(false),
                                  WebResident(true),
                                  Checkpoint(),
                                  Quarantine("C:\\R"),
                                  Firewall(false, 1, 2),
                                  Firewall(true, 2, 1),
                                  Common("<Language>1</Language>"),
                                  Module("CRL", "<Active>true</Active>"),
                                  Module("Alerts", "")};
    int i = 0;
    for (const std::string& text : corpus) {
        const std::string host = root_.path() + "/lint" + std::to_string(i++) + ".xml";
        std::ofstream(host, std::ios::binary) << text;
        // xmllint exits with 0 only when the text parses. It prints no document and may not use
        // the network.
        EXPECT_EQ(std::system(("xmllint --noout --nonet '" + host + "'").c_str()), 0) << host;
    }
}

TEST_F(PolicyConfTest, PolicyManagedFirewallGivesTheAdaptersItsNetworkKind) {
    Install("FwRuleParser.Dll");
    const char* key = "SOFTWARE\\Qimra Software\\FwRuleParser";
    // Two adapter records of 904 bytes each. In a record, offset 524 holds the flag for
    // recommended data and offset 896 the network kind; the second record starts at 904. The byte
    // at offset 100 is a marker that must survive the conversion.
    std::vector<unsigned char> adapters(2 * 904, 0);
    adapters[904 + 524] = 1; // the second one has its recommended data already
    adapters[904 + 100] = 0x5A;
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "Adapters", 0, REG_BINARY, adapters.data(), DWORD(adapters.size())),
              ERROR_SUCCESS);
    ASSERT_EQ(Parse(0x8000, Write("fw.xml", Firewall(false, 2, 1))), 0);
    DWORD size = DWORD(adapters.size());
    ASSERT_EQ(RegQueryValueExA(k, "Adapters", nullptr, nullptr, adapters.data(), &size),
              ERROR_SUCCESS);
    ASSERT_EQ(size, 2u * 904);
    // Both adapters must end with kind 2 and the flag set, including the second one, whose flag
    // was already 1 before the policy came.
    for (int i = 0; i < 2; ++i) {
        int kind = 0;
        std::memcpy(&kind, &adapters[size_t(i) * 904 + 896], 4);
        EXPECT_EQ(kind, 2) << i; // net kind 1
        EXPECT_EQ(adapters[size_t(i) * 904 + 524], 1) << i;
    }
    EXPECT_EQ(adapters[904 + 100], 0x5A); // the parser's own bytes are kept
    DWORD mode = 0, value = 0;
    // The size is set again before each query because the call overwrites it. Both numbers start
    // at 0, so a value that is missing would fail the checks below.
    size = sizeof mode;
    RegQueryValueExA(k, "Mode", nullptr, nullptr, reinterpret_cast<BYTE*>(&mode), &size);
    size = sizeof value;
    RegQueryValueExA(k, "ModeValue", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    EXPECT_EQ(mode, 2u);
    EXPECT_EQ(value, 1u); // NetworkKindCode of "/Mode" 2
    RegCloseKey(k);
}

namespace {

// The extension defaults list as the store takes it: counted texts with their masks, then an
// empty entry.
std::string ExtensionDefaults(const std::vector<std::pair<std::string, uint32_t>>& entries) {
    std::string out;
    // Writes the lowest byte first. An entry EXE with mask 14 becomes 03 00 00 00, the three
    // letters, then 0E 00 00 00; a length of zero ends the list.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(char(v >> (8 * i)));
    };
    for (const auto& [text, mask] : entries) {
        u32(uint32_t(text.size()));
        out += text;
        u32(mask);
    }
    u32(0);
    return out;
}

} // namespace

// The settings part of the main signature file puts the store into data-lists mode: only then
// do the content filter and the mail resident reach their flagged extension lists.
TEST_F(PolicyConfTest, SignatureFileDefaultsEnableTheDataListConversions) {
    const std::string filter = Write("cs.xml", ContentFilter());
    const std::string mail = Write("mail.xml", MailResidentInclusions());
    // The same filter policy is tried three times: without the access layer, with the layer but no
    // signature file, and with both. Only the last may succeed, so each requirement is tested
    // separately.
    EXPECT_EQ(Parse(32, filter), 3); // no engine access layer
    for (const char* name : {"EngineAccess.dll", "VRXUTIL.dll", "VRXALLOC.dll", "vrxvfs.dll"})
        Install(name);
    EXPECT_EQ(Parse(32, filter), 3); // no signature file
    EXPECT_TRUE(StoreBytes().empty());

    // Only entries whose mask contains 16 belong to the filter's list. EXE has 2 + 4 + 8 = 14 and
    // stays out, while SCR, PIF and HTA go in.
    const std::string blob = Host("C:\\defaults.bin");
    std::ofstream(blob, std::ios::binary)
        << ExtensionDefaults({{"EXE", 2 | 4 | 8}, {"SCR", 16}, {"PIF", 16}, {"HTA", 16}});
    // The part number has to equal the tag that LoadSignatureDataBlock opens in Klt.sig; under
    // another number the defaults would not be found.
    const std::string make = "'" + testsupport::build_bin_dir() + "/../tools/mksigfile' -o '" +
                             Host(std::string(kInstall) + "Klt.sig") + "' --part 45585400='" +
                             blob + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    ASSERT_EQ(Parse(32, filter), 0);
    {
        Reader r;
        // The defaults of mask 16 less the removed one, with the administrator's addition.
        EXPECT_EQ(r.A(0x2002, 0x69002), (Strings{"SCR", "HTA", "VBS"}));
        EXPECT_EQ(r.D(0x2002, 0x6000B), 1u);
        EXPECT_EQ(r.D(0x2002, 0x60005), 1u);
        EXPECT_EQ(r.A(0x2002, 0x69003), (Strings{"txtexe"}));
    }
    ASSERT_EQ(Parse(4, mail), 0);
    Reader r;
    // EXE comes from the signature defaults. EML is not among them, so it has to come from the
    // mail policy.
    EXPECT_EQ(r.A(0x2002, 0x69001), (Strings{"EXE", "EML"}));
    EXPECT_EQ(r.A(0x2002, 0x69002), (Strings{"SCR", "HTA", "VBS"})); // kept
}
