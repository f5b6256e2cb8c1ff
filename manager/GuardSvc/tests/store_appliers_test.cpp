// The mail, Exchange and CPoint appliers over the real settings store and the real
// resident-protection stand-in, both bound in this process: the settings are written to the store,
// read into the model and applied; the calls each resident received are read back from the
// stand-in's journal.
#include "appliers.h"
#include "config_model.h"
#include "liveguard_binding.h"

#include "common/cfgstore_mod.h"
#include "sigfile.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace guardsvc;
using V = std::vector<std::string>;

// The section number that the helpers below pass with each mail item. The tests that need another
// section, such as 0x2001, 0x2003 or 0x200A, call the store directly.
constexpr DWORD kMail = 0x2002;

// Extension defaults as the signature file keeps them: (length, text, mask) entries and a zero
// length closing the list.
std::string Defaults(const std::vector<std::pair<std::string, uint32_t>>& entries) {
    // The numbers are written low byte first and the texts carry no terminator, so the length in
    // front is what bounds them. {"EXE", 8} becomes 03 00 00 00, E X E, 08 00 00 00. With {"SCR",
    // 16} and the closing zero length the whole part is 11 + 11 + 4 = 26 bytes.
    std::string out;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>(v >> (8 * i));
    };
    for (const auto& [text, mask] : entries) {
        u32(static_cast<uint32_t>(text.size()));
        out += text;
        u32(mask);
    }
    // An entry with an empty text would look the same as this closing zero, so the texts passed in
    // must not be empty.
    u32(0);
    return out;
}

// Settings travel in three steps that a test has to run in this order: the setters change the
// store, Read copies the store into the model, and Apply hands the model to the opened residents.
// Changing an item without a new Read leaves Apply working from the old values. Calls, Sent and
// FileType then look at what the library recorded.
class StoreAppliers : public ::testing::Test {
protected:
    // The order matters: the build is installed before its library is bound, the registry values
    // are written before the library is initialised, and the signature file is complete before the
    // configuration is loaded from it. The individual settings come last, because they need the
    // store handle.
    void SetUp() override {
        folder = testsupport::install_build();
        HKEY k;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Qimra Software\\LiveGuard", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        BYTE block[77];
        std::memset(block, 0x5A, sizeof block);
        DWORD check = 0x1234, one = 1;
        RegSetValueExA(k, "ClientBlock", 0, REG_BINARY, block, sizeof block);
        RegSetValueExA(k, "ClientCheck", 0, REG_DWORD, reinterpret_cast<BYTE*>(&check), 4);
        RegSetValueExA(k, "Journal", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
        RegCloseKey(k);
        ASSERT_TRUE(lg::Inicializar(folder.c_str()));
        // The signature file carries the extension defaults of the string-list data: one for
        // the scanned mail extensions (mask 8), one for the dangerous attachments (16).
        vrx::SigFile sig = vrx::standard_sigfile(7, 20261216, "", "");
        // The standard signature file is otherwise kept as built; only its settings-defaults part
        // is replaced. EXE with mask 8 ends up in the scanned mail extensions and SCR with mask 16
        // in the dangerous attachments, which the model test checks from both sides.
        for (vrx::SigPart& part : sig.parts)
            if (part.id == vrx::kPartSettingsDefaults && withDefaults)
                part.data = Defaults({{"EXE", 8}, {"SCR", 16}});
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement and is whole when the configuration is loaded below.
        std::ofstream(root.host(folder + "klt.sig"), std::ios::binary) << vrx::build_sigfile(sig);
        model = std::make_unique<ConfigModel>();
        // Every module starts out as installed. The behavioural test clears one of these entries
        // to see the difference.
        for (auto& v : model->installed)
            v = 1;
        model->productCode = 1;
        ASSERT_TRUE(CargarConfiguracion(*model, 0x40000, false));
        store = CFGSTORE_MOD_Funciones();
        handle = CFGSTORE_MOD_DefaultHandle();
        // The settings of the full sequences: every value told apart from its neighbours.
        const std::pair<DWORD, DWORD> items[] = {
            {0x60001, 1}, {0x60009, 0}, {0x60002, 1}, {0x60003, 0}, {0x60008, 1}, {0x60005, 0},
            {0x6000A, 1}, {0x6000E, 2}, {0x6000F, 3}, {0x6000D, 1}, {0x60006, 5}, {0x60007, 6},
            {2, 1},       {23, 0},      {1, 0},       {3, 2},       {4, 3},       {13, 2},
            {24, 1},      {6, 1},       {21, 1},      {14, 1},      {15, 0},      {16, 1},
            {17, 0},      {18, 1},      {19, 1},      {25, 1},      {26, 3},      {20, 1},
            {29, 2},      {30, 7},      {31, 1},      {33, 1}};
        // The values come back as arguments in the expected calls, which is how a mixed-up item
        // shows. Item 0x6000E is 2 and ends "SetDangerousAttachedFileWDblExtension 1 1 2" for
        // product 1; item 0x60006 is 5 and takes that place for product 10.
        for (auto [item, value] : items)
            Set(item, value);
        SetText(0x8007, "spam.db");
        SetText(0x65001, "white.lst");
        SetText(0x65002, "black.lst");
        SetText(0x8003, "C:\\Quarantine\\");
        SetText(0x8001, "C:\\Moved\\");
        // The lists' string-list data and their plain arrays are two views of one list.
        if (withDefaults) {
            // GetData needs string-list data to be there already, and the signature file's
            // defaults provide it; that is why the other branch writes plain arrays instead. The
            // "*" is expected to turn into the list's mark for all extensions, not into an entry.
            AddToData(0x6C001, {"EML", "*"});
            AddToData(0x6C002, {"HTA", "*"});
        } else {
            SetArray(0x69001, {"EML", "*"});
            SetArray(0x69002, {"HTA", "*"});
        }
        // The excluded double extensions are written as a plain array in both branches, so product
        // 1 reads this list the same way with or without defaults.
        SetArray(0x69003, {"TXT.EXE"});
    }
    // Teardown goes from the users to what they use: resident handles first, then the library,
    // then the model's lists, then the store. A zero handle marks a slot the test did not open and
    // is skipped.
    void TearDown() override {
        for (DWORD h : handles)
            if (h)
                lg::Call(lg::Close, h);
        // Initialisation is counted, so one call need not be enough; the loop repeats until no
        // reference is left.
        while (lg::ReferenceCount() > 0)
            lg::Finalizar(true);
        LiberarListasConfiguracion(*model, 0xFFFFFFFF);
        LiberarAlmacen();
    }

    // The store's setters do not share one success value: SetDWORD, SetString and SetArray are
    // expected to answer 0, SetData and SetStructArray 1. A failed ASSERT in a helper like this
    // one leaves the helper but not the calling test, which goes on with the failure recorded.
    void Set(DWORD item, DWORD value) {
        ASSERT_EQ(store.SetDWORD(handle, kMail, item, value), 0) << std::hex << item;
    }
    void SetText(DWORD item, const char* text) {
        ASSERT_EQ(store.SetString(handle, kMail, item, text), 0) << std::hex << item;
    }
    void SetArray(DWORD item, std::vector<const char*> values) {
        // The store gets no count, so the null pointer added here is what ends the array. The
        // vector is taken by value so that it can be extended.
        values.push_back(nullptr);
        ASSERT_EQ(store.SetArray(handle, kMail, item, const_cast<char**>(values.data())), 0);
    }
    // Adds entries to an extension list kept as string-list data.
    void AddToData(DWORD item, std::vector<const char*> values) {
        // The data is fetched, extended and written back as a whole, so entries already present
        // stay: after "EML" is added the default "EXE" is still in the list. Without SetData the
        // additions would remain in the fetched copy, which has to be given back through FreeData
        // in the end.
        void* data = store.GetData(handle, kMail, item);
        ASSERT_NE(data, nullptr);
        for (const char* v : values)
            EXPECT_EQ(store.AddStringData(data, 1, v), 0) << v;
        EXPECT_EQ(store.SetData(handle, kMail, item, data), 1); // stored
        store.FreeData(&data);
    }
    // The product code has to be set before the reload, because it decides which form of the lists
    // is read and how the options are interpreted. The mask 0x2 reloads the mail settings; tests
    // of other modules call RecargarConfiguracion with their own mask.
    void Read(DWORD product) {
        model->productCode = product;
        ASSERT_TRUE(RecargarConfiguracion(*model, 0x2, false, nullptr));
    }
    // The slot is the place in the handle array that the appliers use, the kind is what the
    // library opens. The journal knows the resident by a third number: kind 2 appears as 1002 and
    // kind 14 as 1014, but the file protection, kind 0, appears as 9.
    void Open(int slot, DWORD kind) {
        lg::Call(lg::OpenEx, kind, reinterpret_cast<lg::W>(&handles[slot]), 2);
        ASSERT_NE(handles[slot], 0u);
    }
    // The old journal is deleted first, so that Calls and Sent see this pass alone, without the
    // opening of the residents or an earlier row of a table. Removing a file that does not exist
    // is not an error here.
    void Apply(DWORD mask) {
        std::filesystem::remove(root.host("C:\\ProgramData\\LiveGuard\\journal.log"));
        EstablecerConfiguracion(handles, model.get(), mask);
    }

    // The calls resident `resident` received since the last Apply: "<name> <arguments>",
    // without the "KltRes_" prefix and the handle; addresses of the model's fields are named,
    // other addresses are "p".
    V Calls(DWORD resident) {
        // The keys are addresses inside the current model, so a call matches a name only if it was
        // given that very field. Passing a copy of the same text would show as "p" and fail the
        // comparison.
        const auto& x = model->mailx;
        const std::map<uintptr_t, std::string> names = {
            {reinterpret_cast<uintptr_t>(x.workFolder), "work"},
            {reinterpret_cast<uintptr_t>(x.text65001), "white"},
            {reinterpret_cast<uintptr_t>(x.text65002), "black"},
            {reinterpret_cast<uintptr_t>(model->mail.actionFolder), "folder"},
            {reinterpret_cast<uintptr_t>(&model->mail.extensions.record), "ext"},
            {reinterpret_cast<uintptr_t>(&x.dangerousExtensions.record), "dangerous"},
            {reinterpret_cast<uintptr_t>(&x.excludedDoubleExtensions.record), "dbl"},
        };
        std::ifstream in(root.host("C:\\ProgramData\\LiveGuard\\journal.log"));
        V out;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            // A journal line of a call starts with process, function, resident and handle. The
            // resident is compared as decimal text, and the handle is read only to step over it,
            // since its value differs between runs.
            std::string pid, name, kind, h, arg;
            if (!(words >> pid >> name >> kind >> h) || kind != std::to_string(resident))
                continue;
            std::string call = name.substr(std::strlen("KltRes_"));
            while (words >> arg) {
                // Arguments are hexadecimal: "104" is 260. Known addresses are replaced first;
                // what remains above 32 bits is taken for an address and becomes "p", and smaller
                // values keep the journal's spelling. A null pointer therefore stays "0", as in
                // "SendConfiguration 13 0 0". This needs a 64-bit process whose data lies above 4
                // GB.
                uintptr_t v = std::stoull(arg, nullptr, 16);
                auto it = names.find(v);
                call += " " + (it != names.end() ? it->second : v > 0xFFFFFFFFu ? "p" : arg);
            }
            out.push_back(call);
        }
        return out;
    }
    // The bytes of every configuration `id` resident `resident` received, as text.
    V Sent(DWORD resident, DWORD id) {
        // A sent buffer takes two journal lines, the call and then its bytes. The flag set by the
        // call line is used on the next line and worked out anew there, so bytes belonging to
        // another call are not picked up.
        std::ifstream in(root.host("C:\\ProgramData\\LiveGuard\\journal.log"));
        V out;
        std::string line;
        bool take = false;
        char head[64];
        std::snprintf(head, sizeof head, " KltRes_SendConfiguration %u ", resident);
        char type[16];
        std::snprintf(type, sizeof type, " %x ", id);
        while (std::getline(in, line)) {
            size_t data = line.find(" data ");
            if (take && data != std::string::npos) {
                std::string text;
                // Two hex digits make one byte: 43 3a 5c gives C:\. A single digit left at the end
                // is dropped.
                for (size_t i = data + 6; i + 1 < line.size(); i += 2)
                    text += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
                // Going through c_str() cuts the buffer at its first zero byte, because the
                // settings are sent as fixed buffers with zeros behind the text. Binary
                // configurations can therefore be counted with this function but not compared.
                out.push_back(text.c_str());
            }
            size_t at = line.find(head);
            // The id is searched behind the resident number and the handle, with a space on both
            // sides, so 1 is not found inside 13. The resident is printed in decimal and the id in
            // hexadecimal, as in the journal.
            take = at != std::string::npos &&
                   line.find(type, at + std::strlen(head) + 1) != std::string::npos;
        }
        return out;
    }
    // Reads the file name that the library stored for a resident, which shows the text received
    // where the journal shows just an address. A missing key, a missing value and a value that is
    // not a string all answer "(none)".
    std::string FileType(DWORD resident, int type) {
        std::string key =
            "Software\\Qimra Software\\LiveGuard\\Residents\\" + std::to_string(resident);
        char text[MAX_PATH] = {};
        // One byte less than the buffer is offered, so the zeroed last byte ends the text even if
        // the value was stored without a terminator.
        DWORD size = sizeof text - 1, kind = 0;
        HKEY k;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
            return "(none)";
        LONG r = RegQueryValueExA(k, ("FileType" + std::to_string(type)).c_str(), nullptr, &kind,
                                  reinterpret_cast<BYTE*>(text), &size);
        RegCloseKey(k);
        return r == ERROR_SUCCESS && kind == REG_SZ ? text : "(none)";
    }

    // Declared first, so the temporary root is created before the other members and removed after
    // them.
    testsupport::TempRoot root;
    bool withDefaults = true; // the signature file carries extension defaults
    std::string folder;
    // The whole array goes to the applier. A test opens just the slots it looks at and leaves the
    // others at zero.
    DWORD handles[kHandleSlots] = {};
    std::unique_ptr<ConfigModel> model;
    CfgStoreFunctions store{};
    CFGSTORE_HANDLE handle = nullptr;
};

// The alert applier of the mail residents (kind 21) for product code 1.
const V kAlerts = {"SetAplicationDisplayName p",
                   "SetLanguage 1",
                   "SetLocalAlertsOptions p",
                   "SetEmailAlertsOptions p",
                   "SetNetworkAlertsOptions p",
                   "SetReportOptions p",
                   "SetAdminInfo p"};
// The 1 behind type 3 follows item 20, the anti-spam switch, and the 2 in the action is the value
// the model holds as antiSpamAction. Configuration 12 is sent with 0x104 = 260 bytes although
// "spam.db" is far shorter: the full buffer goes out, not the length of the text.
const V kAntiSpam = {"SetScanMalwareType 3 1",     "SetOnMalwareFoundPrimaryAction 3 2 0 0",
                     "SendConfiguration 10 p 4",   "SendConfiguration 11 p 4",
                     "SendConfiguration 12 p 104", "SetFyleType 5 white",
                     "SetFyleType 9 black",        "SendConfiguration 3 p 4"};
// Types 3 and 9 are missing here because they are sent later together with their actions. The
// value of type 1 can change with the off switch, so the tests that vary it check that call on its
// own.
const V kTypes = {"SetScanMalwareType 1 1", "SetScanMalwareType 7 1", "SetScanMalwareType 6 0",
                  "SetScanMalwareType 5 1", "SetScanMalwareType 2 0", "SetScanMalwareType 4 1",
                  "SetScanMalwareType 8 1"};

// Concatenates in the order given. The order counts, because the results are compared with Calls
// as whole sequences.
V Join(std::initializer_list<V> parts) {
    V out;
    for (const V& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The same store contents are read twice, as product 1 and as product 10, to show that the
// differences come from the product code and not from the settings. The reference to the mail
// fields stays valid over the second Read, which refills the same model.
TEST_F(StoreAppliers, TheModelReadsTheMailFieldsByProduct) {
    Read(1);
    const auto& x = model->mailx;
    EXPECT_EQ(std::string(x.workFolder), folder + "MSHConf\\");
    EXPECT_STREQ(x.text8007, "spam.db");
    EXPECT_STREQ(x.text65001, "white.lst");
    EXPECT_STREQ(x.quarantineFolder, "C:\\Quarantine\\");
    EXPECT_EQ(x.quarantineCopy, 1);
    EXPECT_EQ(x.item30, 7u);
    EXPECT_EQ(x.item31, 1);
    EXPECT_EQ(x.type9Action, 3u);
    EXPECT_EQ(x.antiSpamAction, 2u);
    // Product code 1: the lists kept as string-list data, the mail client's own options 0.
    EXPECT_TRUE(model->mail.extensions.Contains("EXE")); // the default
    EXPECT_TRUE(model->mail.extensions.Contains("EML"));
    EXPECT_FALSE(model->mail.extensions.Contains("*"));
    EXPECT_TRUE(model->mail.extensions.allMark);
    EXPECT_TRUE(x.dangerousExtensions.Contains("SCR"));
    EXPECT_TRUE(x.dangerousExtensions.Contains("HTA"));
    // The masks keep the defaults apart: EXE was stored with 8, so it must not appear among the
    // dangerous attachments.
    EXPECT_FALSE(x.dangerousExtensions.Contains("EXE"));
    EXPECT_EQ(x.list2Star, 1);
    // Product 1 does not pass on what was stored: items 0x60006, 0x60007 and 0x6000E hold 5, 6 and
    // 2, yet these three fields read 1, 0 and 0. The second half finds the stored numbers for
    // product 10.
    EXPECT_EQ(x.attachmentOption1, 1u);
    EXPECT_EQ(x.attachmentOption2, 0u);
    EXPECT_EQ(x.doubleExtOptionResident, 0u);
    EXPECT_EQ(x.mimeKinds[6], 1);
    ASSERT_EQ(x.excludedDoubleExtensions.record.count, 1u);
    EXPECT_STREQ(x.excludedDoubleExtensions.entries[0].text, "TXT.EXE");
    // Other products: the plain arrays and the resident options as stored.
    Read(10);
    // EML was added through the string-list data only, and this product reads the plain array, so
    // finding it proves that the store keeps both views in step.
    EXPECT_TRUE(model->mail.extensions.Contains("EML"));
    EXPECT_TRUE(model->mail.extensions.allMark);
    EXPECT_TRUE(x.dangerousExtensions.Contains("HTA"));
    EXPECT_EQ(x.attachmentOption1, 5u);
    EXPECT_EQ(x.attachmentOption2, 6u);
    EXPECT_EQ(x.doubleExtOptionResident, 2u);
    EXPECT_EQ(x.mimeOptionResident, 3u);
    EXPECT_EQ(x.mimeKinds[6], 0);
}

// A signature file without extension defaults leaves the store without string-list data: the
// managed products then read the same lists as plain arrays.
class StoreAppliersWithoutDefaults : public StoreAppliers {
protected:
    // The flag has to change in the constructor: the test framework calls SetUp after
    // construction, and SetUp writes the signature file according to it.
    StoreAppliersWithoutDefaults() { withDefaults = false; }
};

// Product 1 must reach the same result as with string-list data: the entries are there and "*" has
// become the mark. Only the defaults EXE and SCR have no source here, so they are not asked for.
TEST_F(StoreAppliersWithoutDefaults, TheManagedProductsReadThePlainLists) {
    Read(1);
    EXPECT_TRUE(model->mail.extensions.Contains("EML"));
    EXPECT_TRUE(model->mail.extensions.allMark);
    EXPECT_TRUE(model->mailx.dangerousExtensions.Contains("HTA"));
    EXPECT_EQ(model->mailx.list2Star, 1);
}

TEST_F(StoreAppliers, TheMailClientGetsEveryStepInOrder) {
    Read(1);
    Open(1, 2);
    Apply(0x2);
    // The comparison covers the complete sequence, so a call that is missing, added or moved in
    // the applier fails here, and a new step has to be entered at its place. The switch to active
    // comes in the middle for this resident, before the malware types, whereas the Exchange
    // residents get it last.
    const V expected = Join({
        {"SetDangerousAttachedFileExtensions 0 dangerous 1 1 1",
         "SetDangerousAttachedFileExtensions 0 dangerous 1 2 0",
         "SetDangerousAttachedFileWDblExtension 1 1 2",
         "SetDangerousAttachedFileWDblExtension 1 2 0", "SetExcludedDblExtensionList dbl",
         "SetDangerousIncorrectMIMETypes 1 1 3", "SetDangerousIncorrectMIMETypes 1 2 0"},
        kAlerts,
        {"SendConfiguration 13 p 104",
         "SetExcludedMalwareNameList p",
         "SetHeuristicExclusionList p",
         "SendConfiguration 19 p 4",
         "SendConfiguration 2 p 1",
         "SendConfiguration 18 p 210",
         "SetScanFilesWOExtension 1",
         "SetScanMimeType 1 1",
         "SetScanMimeType 2 0",
         "SetScanMimeType 3 0",
         "SetScanMimeType 4 0",
         "SetScanMimeType 5 1",
         "SetScanMimeType 6 1",
         "SetScanMimeType 0 0",
         "SetScanCompressedFiles 1",
         "SetScanAllOLE 0",
         "SetScanInputs 1",
         "SetScanOutputs 0",
         "SetScanAllExtensions 0",
         "SetExtensionsToScan ext",
         "SetOnVirusFoundPrimaryAction 2 3 folder",
         "SetOnVirusFoundSecondaryAction 3 3 folder",
         "ActivateResident 1"},
        kTypes,
        {"ActivateHeuristicAnalisis 1 1", "SetOnSuspiciousFoundAction 2 4 0",
         "SetScanMalwareType 9 1", "SetOnMalwareFoundPrimaryAction 9 3 0 0", "SetFyleType 2 work"},
        kAntiSpam,
        {"SendConfiguration 28 p 4"},
    });
    // Kind 2, opened in slot 1, is resident 1002 in the journal.
    EXPECT_EQ(Calls(1002), expected);
    // The texts as the resident received them.
    EXPECT_EQ(Sent(1002, 0x13), V{"C:\\Quarantine\\"});
    EXPECT_EQ(Sent(1002, 0x12), V{"spam.db"});
    // The journal line shows that the address of the work folder was passed; this checks the text
    // behind it.
    EXPECT_EQ(FileType(1002, 2), folder + "MSHConf\\");
    EXPECT_EQ(FileType(1002, 9), "black.lst");
    // Without the quarantine copy the folder is withdrawn.
    Set(33, 0);
    Read(1);
    Apply(0x100);
    V calls = Calls(1002);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SendConfiguration 13 0 0"), calls.end());
}

// Compare rows to see the rules. Product 8 with mail protection disabled stays active because of
// the double-extension filter, while product 10 with both filters on is inactive for the same
// reason that protection is disabled. With the off switch set, product 1 sends type 1 as 0, but
// product 10 still sends 1. The last argument of the double-extension call is 2 (item 0x6000E) or
// 5 (item 0x60006).
TEST_F(StoreAppliers, TheMailClientsSwitchesFollowTheProduct) {
    struct Case {
        DWORD product, enabled, off, doubleExt, antiSpam;
        const char* activate;
        const char* type1;
        const char* heuristics;
        const char* firstDouble;
        bool spamFiles, adminInfo;
    } cases[] = {
        // The managed products keep the resident for a content filter or anti-spam, and the
        // off switch clears the virus scan.
        {1, 1, 0, 1, 1, "ActivateResident 1", "SetScanMalwareType 1 1",
         "ActivateHeuristicAnalisis 1 1", "SetDangerousAttachedFileWDblExtension 1 1 2", true,
         true},
        {1, 1, 1, 0, 0, "ActivateResident 0", "SetScanMalwareType 1 0",
         "ActivateHeuristicAnalisis 0 1", "SetDangerousAttachedFileWDblExtension 0 1 2", true,
         true},
        {8, 0, 0, 1, 0, "ActivateResident 1", "SetScanMalwareType 1 1",
         "ActivateHeuristicAnalisis 1 1", "SetDangerousAttachedFileWDblExtension 1 1 2", true,
         false},
        // Other products: the filters need mail protection on, the pairs are the attachment
        // options, the off switch clears nothing.
        {10, 0, 0, 1, 1, "ActivateResident 0", "SetScanMalwareType 1 1",
         "ActivateHeuristicAnalisis 1 1", "SetDangerousAttachedFileWDblExtension 0 1 5", false,
         false},
        {10, 1, 1, 1, 0, "ActivateResident 1", "SetScanMalwareType 1 1",
         "ActivateHeuristicAnalisis 1 1", "SetDangerousAttachedFileWDblExtension 1 1 5", false,
         false},
    };
    // SetUp leaves this item at 1. It is held at 0 for the whole table, so that the columns are
    // the inputs that vary.
    Set(0x6000A, 0);
    // Opened once and used by all rows. Apply clears the journal, so a row cannot pass on the
    // calls of the row before.
    Open(1, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "product " << c.product << " enabled " << c.enabled << " off " << c.off
                     << " double " << c.doubleExt << " anti-spam " << c.antiSpam);
        Set(0x60001, c.enabled);
        Set(0x60009, c.off);
        Set(0x60008, c.doubleExt);
        Set(20, c.antiSpam);
        Read(c.product);
        Apply(0x800);
        V calls = Calls(1002);
        auto has = [&](const std::string& call) {
            return std::find(calls.begin(), calls.end(), call) != calls.end();
        };
        EXPECT_TRUE(has(c.activate));
        EXPECT_TRUE(has(c.type1));
        EXPECT_TRUE(has(c.heuristics));
        EXPECT_TRUE(has(c.firstDouble));
        // Both directions are checked: where the column is false the call must be absent, not just
        // sent with a zero.
        EXPECT_EQ(has("SetFyleType 5 white"), c.spamFiles);
        EXPECT_EQ(has("SendConfiguration 28 p 4"), c.spamFiles);
        EXPECT_EQ(has("SetAdminInfo p"), c.adminInfo);
        // Type 3 is sent for all products of the table and follows item 20, even where the
        // anti-spam files are not sent.
        EXPECT_TRUE(has(std::string("SetScanMalwareType 3 ") + (c.antiSpam ? "1" : "0")));
    }
}

TEST_F(StoreAppliers, TheThreeExchangeResidentsGetTheirSteps) {
    Read(1);
    Open(2, 3);
    Open(3, 8);
    Open(4, 7);
    // One pass with three mask bits serves all three residents; the journal is then split by
    // resident number, so the order between residents is not tested.
    Apply(0x4 | 0x80000 | 0x100000);
    EXPECT_EQ(
        Calls(1003),
        Join({{"SetScanFilesWOExtension 1", "SetScanCompressedFiles 1", "SetScanAllOLE 0",
               "SetScanInputs 1", "SetScanOutputs 0", "SetScanAllExtensions 0",
               "SetExtensionsToScan ext", "SetOnVirusFoundPrimaryAction 2 3 folder",
               "SetOnVirusFoundSecondaryAction 3 3 folder"},
              kTypes,
              kAlerts,
              {"ActivateHeuristicAnalisis 1 1", "SetOnSuspiciousFoundAction 2 3 0",
               "SetScanMalwareType 9 1", "SetOnMalwareFoundPrimaryAction 9 3 0 0",
               "SetExcludedMalwareNameList p", "SetHeuristicExclusionList p",
               "SetDangerousAttachedFileExtensions 0 dangerous 1 1 1",
               "SetDangerousAttachedFileWDblExtension 1 1 2", "SetExcludedDblExtensionList dbl",
               "SetDangerousIncorrectMIMETypes 1 1 3", "SetFyleType 2 work"},
              kAntiSpam,
              {"ActivateResident 1"}}));
    // The start scan gets no virus settings, just the directions, the work folder and the
    // anti-spam steps.
    EXPECT_EQ(Calls(1008), Join({{"SetScanInputs 1", "SetScanOutputs 0", "SetFyleType 2 work"},
                                 kAntiSpam,
                                 {"ActivateResident 1"}}));
    // This resident does not take over some of the stored choices: all OLE, all extensions and
    // type 6 are sent as 1, while resident 1003 gets 0 for them from the same settings. The
    // heuristics call ends in 2 instead of 1, and no extension list, alerts or anti-spam steps are
    // sent.
    EXPECT_EQ(
        Calls(1007),
        V({"SetScanFilesWOExtension 1", "SetScanCompressedFiles 1", "SetScanAllOLE 1",
           "SetScanAllExtensions 1", "SetScanFilesWOExtension 1",
           "SetOnVirusFoundPrimaryAction 2 3 folder", "SetOnVirusFoundSecondaryAction 3 3 folder",
           "SetScanMalwareType 1 1", "SetScanMalwareType 7 1", "SetScanMalwareType 6 1",
           "SetScanMalwareType 5 1", "SetScanMalwareType 4 1", "SetScanMalwareType 8 1",
           "SetFyleType 2 work", "ActivateHeuristicAnalisis 1 2",
           "SetOnSuspiciousFoundAction 2 3 0", "SetExcludedMalwareNameList p",
           "SetHeuristicExclusionList p", "ActivateResident 1"}));
    EXPECT_EQ(FileType(1008, 5), "white.lst");
}

// In these rows the start scan's switch equals the anti-spam column, whatever the product. The
// Exchange resident differs: product 6 is active through anti-spam with protection disabled, while
// product 10 ignores enabled and anti-spam, being inactive for off = 0 and active for off = 1.
TEST_F(StoreAppliers, TheExchangeResidentsSwitchByProductAndAntiSpam) {
    struct Case {
        DWORD product, enabled, off, antiSpam;
        const char* exchange; // the Exchange resident's switch
        const char* start;    // the start scan's
    } cases[] = {
        {1, 0, 0, 0, "ActivateResident 0", "ActivateResident 0"},
        {1, 1, 1, 0, "ActivateResident 1", "ActivateResident 0"},
        {6, 0, 0, 1, "ActivateResident 1", "ActivateResident 1"},
        // Other products follow the off switch alone.
        {10, 1, 0, 1, "ActivateResident 0", "ActivateResident 1"},
        {10, 0, 1, 0, "ActivateResident 1", "ActivateResident 0"},
    };
    // Holds the double-extension filter at 0 for all rows, so that it cannot be the reason for a
    // resident being active.
    Set(0x60008, 0);
    Open(2, 3);
    Open(3, 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "product " << c.product << " enabled " << c.enabled
                                        << " off " << c.off << " anti-spam " << c.antiSpam);
        Set(0x60001, c.enabled);
        Set(0x60009, c.off);
        Set(20, c.antiSpam);
        Read(c.product);
        Apply(0x1000000 | 0x80000);
        // Looking at the last call is enough because the activation closes the sequence of both
        // residents, as the full pass above shows. A step added behind it in the applier would
        // break this check.
        EXPECT_EQ(Calls(1003).back(), c.exchange);
        EXPECT_EQ(Calls(1008).back(), c.start);
    }
}

// The CPoint resident's lists: the names of both lists in one buffer, list 1 first, and the
// pairs as stored.
TEST_F(StoreAppliers, CPointGetsItsNameListsAndPairs) {
    // A stored name record is zero-filled with the name from byte 4 on; the zeros behind the name
    // end it. The name must fit in the record less those 4 bytes, as memcpy does not check.
    auto record = [](const std::string& name) {
        std::vector<unsigned char> r(kCPointNameRecord, 0);
        std::memcpy(r.data() + 4, name.data(), name.size());
        return r;
    };
    // Joins the records into one block without gaps, as the store takes an address, a count and
    // one size for all of them. The size passed must therefore be the length of each record.
    auto put = [&](DWORD item, std::vector<std::vector<unsigned char>> records, size_t size) {
        std::vector<unsigned char> all;
        for (auto& r : records)
            all.insert(all.end(), r.begin(), r.end());
        ASSERT_EQ(store.SetStructArray(handle, 0x200A, item, all.data(),
                                       static_cast<DWORD>(records.size()),
                                       static_cast<DWORD>(size)),
                  1)
            << std::hex << item;
    };
    const std::string longName(200, 'n'); // cut to 127 characters
    // Item 0xE0019 is list 1 and 0xE001A list 0, as the markers checked below show.
    put(0xE0019, {record("first.exe"), record(longName)}, kCPointNameRecord);
    put(0xE001A, {record("zero.exe")}, kCPointNameRecord);
    // Two pairs of 32-bit numbers, low byte first: (1, 2) and (3, 4), 8 bytes a pair.
    put(0xE8001, {{1, 0, 0, 0, 2, 0, 0, 0}, {3, 0, 0, 0, 4, 0, 0, 0}}, 8);
    model->productCode = 1;
    ASSERT_TRUE(RecargarConfiguracion(*model, 0x400, false, nullptr));
    Open(10, 14);
    Apply(0x400);
    auto names = Sent(1014, 0xA);
    ASSERT_EQ(names.size(), 1u);
    auto pairs = Sent(1014, 0xB);
    ASSERT_EQ(pairs.size(), 1u);
    // Sent() answers texts; the buffers are read from the resident's stored block instead.
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                            "Software\\Qimra Software\\LiveGuard\\Residents\\1014", 0,
                            KEY_QUERY_VALUE, &k),
              ERROR_SUCCESS);
    // Room for four records where three are expected, so that one record too many shows as a wrong
    // size and not as a failed query. Ids are decimal in the value names: configuration 0xA is
    // "Config10".
    std::vector<unsigned char> block(4 * 132);
    DWORD size = static_cast<DWORD>(block.size());
    ASSERT_EQ(RegQueryValueExA(k, "Config10", nullptr, nullptr, block.data(), &size),
              ERROR_SUCCESS);
    ASSERT_EQ(size, 3u * 132);
    // A sent record has 132 bytes: 128 for the name with its terminator, then the list marker at
    // offset 128. That is why a name of 200 characters is cut to 127.
    auto at = [&](int i) { return std::string(reinterpret_cast<char*>(block.data()) + i * 132); };
    auto list = [&](int i) { return block[i * 132 + 128]; };
    EXPECT_EQ(at(0), "first.exe");
    EXPECT_EQ(list(0), 1);
    EXPECT_EQ(at(1), std::string(127, 'n'));
    EXPECT_EQ(at(2), "zero.exe");
    EXPECT_EQ(list(2), 0);
    unsigned char pairBytes[16] = {};
    // The query before left 396 in this variable, the size of the three name records, so it has to
    // be set to the new buffer's size again.
    size = sizeof pairBytes;
    ASSERT_EQ(RegQueryValueExA(k, "Config11", nullptr, nullptr, pairBytes, &size), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(size, 16u);
    // The second pair begins at byte 8, so its numbers 3 and 4 stand at bytes 8 and 12.
    EXPECT_EQ(pairBytes[8], 3);
    EXPECT_EQ(pairBytes[12], 4);
}

// The file protection's pass in the order of its steps (the settings store's defaults for
// product code 1: compressed files off, all OLE on, every type on, primary action 2).
TEST_F(StoreAppliers, TheFileProtectionGetsEveryStepInOrder) {
    model->productCode = 1;
    ASSERT_TRUE(RecargarConfiguracion(*model, 0x1, false, nullptr));
    Open(0, 0);
    Apply(0x1);
    // The map in Calls names mail fields only, so the lists and folders of this module show as
    // "p": the test fixes the order and number of the calls, not the contents behind the
    // addresses. Numbers are hexadecimal here too; type b is 11 and configuration 1e is 30.
    const V expected = Join({
        {"SetScanCompressedFiles 0",
         "SetScanAllOLE 1",
         "SetScanMicrosoftNetworks 0",
         "SetScanNovellNetworks 0",
         "SetScanAllExtensions 0",
         "SetExtensionsToScan p",
         "SendConfiguration 20 p 4",
         "SetOnVirusFoundPrimaryAction 2 3 p",
         "SetOnVirusFoundSecondaryAction 3 3 p",
         "ActivateResident 1",
         "SetScanMalwareType 1 1",
         "SetScanMalwareType 7 1",
         "SetScanMalwareType 6 1",
         "SetScanMalwareType 5 1",
         "SetScanMalwareType 4 1",
         "SetScanMalwareType b 1",
         "SendConfiguration 33 p 4",
         "SendConfiguration 34 p 4",
         "SetOnMalwareFoundActionsEx 4 0 p",
         "SetOnMalwareFoundActionsEx 4 2 p",
         "SetOnMalwareFoundActionsEx 7 0 p",
         "SetScanMalwareType 8 1",
         "SetScanFilesWOExtension 0",
         "ActivateSentinelExclusions 0",
         "SetExcludedExtensionList p",
         "SetExcludedFileList p",
         "SetExcludedFolderList p"},
        {"SetAplicationDisplayName p", "SetLanguage 1", "SetLocalAlertsOptions p",
         "SetEmailAlertsOptions p", "SetNetworkAlertsOptions p", "SetReportOptions p",
         "SetAdminInfo p"},
        {"ActivateHeuristicAnalisis 1 0", "SetOnSuspiciousFoundAction 2 3 0",
         "SetExcludedMalwareNameList p", "SetHeuristicExclusionList p", "SendConfiguration 1e p 4",
         "SendConfiguration 28 p 4"},
    });
    EXPECT_EQ(Calls(9), expected);
}

// The behavioural protection scans for malware types only where the file protection does not:
// product code 1 with the file protection installed sends every type as 0; product code 0
// follows the file protection's switch. A signature file newer than the last upgrade by the
// window allows the old files' update.
TEST_F(StoreAppliers, TheBehaviouralTypesStepAsideForTheFileProtection) {
    ASSERT_EQ(store.SetDWORD(handle, 0x2003, 21, 1), 0);
    ASSERT_EQ(store.SetDWORD(handle, 0x2001, 0x50001, 1), 0);
    // The entries are stored as texts and expected as numbers in the model, where the second one
    // is compared with 17. The temporary vector lives until the end of this statement, long enough
    // for the call.
    ASSERT_EQ(
        store.SetArray(handle, 0x2003, 0x79003,
                       const_cast<char**>(std::vector<const char*>{"4", "17", nullptr}.data())),
        0);
    // Neighbouring rows differ in one input. The first two change only whether the file protection
    // is installed and turn 0 into 1; the last two change only whether it is enabled and turn 1
    // into 0.
    struct Case {
        DWORD product;
        int32_t filesInstalled;
        DWORD filesEnabled;
        const char* type1;
    } cases[] = {
        {1, 1, 1, "SetScanMalwareType 1 0"},
        {1, 0, 1, "SetScanMalwareType 1 1"},
        {0, 1, 1, "SetScanMalwareType 1 1"},
        {0, 1, 0, "SetScanMalwareType 1 0"},
    };
    Open(5, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.product << " " << c.filesInstalled << " " << c.filesEnabled);
        model->productCode = c.product;
        // Entry 53 is the file protection's installed state. The last row leaves it at 1 for the
        // part after the loop.
        model->installed[53] = c.filesInstalled;
        ASSERT_EQ(store.SetDWORD(handle, 0x2001, 0x50001, c.filesEnabled), 0);
        // The file protection's settings are reloaded as well (0x1), because the behavioural types
        // depend on its switch; with 0x10 alone the model would keep the switch of the row before.
        ASSERT_TRUE(RecargarConfiguracion(*model, 0x1 | 0x10, false, nullptr));
        Apply(0x10);
        V calls = Calls(1005);
        EXPECT_NE(std::find(calls.begin(), calls.end(), c.type1), calls.end());
        // Configuration e must be absent while the update of old files is not allowed. This is the
        // baseline for the check at the end of the test.
        EXPECT_EQ(std::find(calls.begin(), calls.end(), "SendConfiguration e p 4"), calls.end());
    }
    ASSERT_EQ(model->protectedProcesses.record.count, 2u);
    EXPECT_EQ(model->protectedProcesses.entries[1], 17u);
    // The old files' update: the signature file of 16 December, the last upgrade 1 December.
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Qimra Software\\Sentora+", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    DWORD one = 1;
    RegSetValueExA(k, "AllowOldFilesUpdate", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
    // The date is text in the order day, month, year, so this is 15 days before the signature
    // file's date. The size passed below includes the terminator.
    const char last[] = "01-12-2026";
    RegSetValueExA(k, "LastUpgradeDate", 0, REG_SZ, reinterpret_cast<const BYTE*>(last),
                   sizeof last);
    RegCloseKey(k);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\Qimra Shield Basic", 0,
                            KEY_SET_VALUE, &k),
              ERROR_SUCCESS);
    // Unlike the upgrade date, this one is stored as a binary SYSTEMTIME. The fields that are not
    // set stay zero.
    SYSTEMTIME date{};
    date.wYear = 2026;
    date.wMonth = 12;
    date.wDay = 16;
    RegSetValueExA(k, "SigFileDate", 0, REG_BINARY, reinterpret_cast<BYTE*>(&date), sizeof date);
    RegCloseKey(k);
    model->productCode = 1;
    // The bit 0x40000 is needed besides the module's own 0x10 for the new signature date to reach
    // the model, which the next check confirms before the settings are applied.
    ASSERT_TRUE(RecargarConfiguracion(*model, 0x40000 | 0x10, false, nullptr));
    EXPECT_EQ(model->sigFileDate.wDay, 16);
    Apply(0x10);
    V calls = Calls(1005);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SendConfiguration e p 4"), calls.end());
}

} // namespace
