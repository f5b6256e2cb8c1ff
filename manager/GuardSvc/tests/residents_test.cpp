// Resident modules and the appliers over the real resident-protection stand-in, in this
// process: what each pass opens, sends and closes, read from the stand-in's journal.
#include "appliers.h"
#include "liveguard_binding.h"
#include "resident.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

using namespace guardsvc;

// Tests either open modules by hand and call EstablecerConfiguracion with chosen change bits, or
// let a CResidente do the opening. The results are read from the journal text, the handle table
// and the changed word.
class Residents : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("GUARDSVC_TEST_TIMES", "retry_first=20,retry_later=20", 1);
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
        // The registry values above are written first, so they are present when the binding is
        // initialised.
        ASSERT_TRUE(lg::Inicializar(folder.c_str()));
        model = std::make_unique<ConfigModel>();
        model->productCode = 1;
        for (auto& v : model->installed)
            v = 1;
        // The changed word outlives a single EstablecerConfiguracion call and gathers bits across
        // calls, so each test starts it from zero to compare exact values.
        ReiniciarPalabraCambios();
    }
    void TearDown() override {
        // Handles are closed while the binding is still initialised, because closing goes through
        // lg::Call. A zero slot is a closed one and is skipped.
        for (DWORD h : handles)
            if (h)
                lg::Call(lg::Close, h);
        // Drops every reference still held, however many there are, so the next test initialises
        // the binding afresh.
        while (lg::ReferenceCount() > 0)
            lg::Finalizar(true);
        unsetenv("GUARDSVC_TEST_TIMES");
    }
    // The slot is the index in the handle table and the kind selects the module; the two differ.
    // In the journal a module appears as 1000 plus its kind, so slot 14 opened with kind 17 is
    // resident 1017.
    void Open(int slot, DWORD kind) {
        lg::Call(lg::OpenEx, kind, reinterpret_cast<lg::W>(&handles[slot]), 2);
        ASSERT_NE(handles[slot], 0u);
    }
    std::string Journal() {
        std::ifstream in(root.host("C:\\ProgramData\\LiveGuard\\journal.log"));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The data lines that follow the configuration sends of `id` (hex) on a resident.
    std::vector<std::string> Sent(DWORD resident, DWORD id) {
        // The whole journal is read again on each call, so the result grows over a test unless the
        // file is removed in between.
        std::vector<std::string> out;
        std::istringstream in(Journal());
        std::string line;
        char head[64];
        std::snprintf(head, sizeof head, "KltRes_SendConfiguration %u ", resident);
        char tail[32];
        // The journal writes the id in hex, so 39 is looked for as 27 between spaces. The spaces
        // keep it from matching part of a longer number.
        std::snprintf(tail, sizeof tail, " %x ", id);
        bool take = false;
        while (std::getline(in, line)) {
            // The flag still describes the previous line here, so a data line is taken only when
            // it directly follows a matching send. Setting the flag first would pair the data with
            // the wrong line.
            if (take && line.find(" data ") != std::string::npos)
                out.push_back(line.substr(line.find(" data ") + 6));
            take = line.find(head) != std::string::npos &&
                   line.find(tail, line.find(head) + std::strlen(head)) != std::string::npos;
        }
        return out;
    }

    testsupport::TempRoot root;
    std::string folder;
    DWORD handles[kHandleSlots] = {};
    std::unique_ptr<ConfigModel> model;
};

TEST_F(Residents, HttpTypesAreSentAsASetAndAClearMask) {
    Open(14, 17);
    model->http.enabled = 1;
    model->http.types[1] = model->http.types[7] = 1;
    EstablecerConfiguracion(handles, model.get(), 0x20000);
    auto sent = Sent(1017, 39);
    ASSERT_EQ(sent.size(), 2u);
    // Two little-endian words: a mask and 1 to set or 0 to clear. Type n uses bit n - 1, so types
    // 1 and 7 give 0x01 + 0x40 = 0x41.
    EXPECT_EQ(sent[0], "4100000001000000");
    // The clear mask is the rest of the eleven type bits: 0x7FF without 0x41 is 0x7BE, stored as
    // be 07.
    EXPECT_EQ(sent[1], "be07000000000000");
    model->http.enabled = 0;
    EstablecerConfiguracion(handles, model.get(), 0x20000);
    sent = Sent(1017, 39);
    ASSERT_EQ(sent.size(), 3u);
    // With the protection off, one record clears all eleven bits and no set record is sent,
    // although types 1 and 7 are still chosen in the model.
    EXPECT_EQ(sent[2], "ff07000000000000");
}

TEST_F(Residents, InstantMessagingGetsTheTaskProgramWithItsModes) {
    Open(13, 9);
    model->im = 1;
    model->behavioural.enabled = 1;
    EstablecerConfiguracion(handles, model.get(), 0x1000);
    auto sent = Sent(1009, 6);
    ASSERT_EQ(sent.size(), 1u);
    std::string bytes;
    // Two hex digits make one byte, so the payload can be checked at its byte offsets.
    for (size_t i = 0; i + 1 < sent[0].size(); i += 2)
        bytes += static_cast<char>(std::stoi(sent[0].substr(i, 2), nullptr, 16));
    ASSERT_EQ(bytes.size(), 528u);
    EXPECT_EQ(std::string(bytes.c_str() + 8), folder + "ScanTasks.exe");
    // The program path starts at offset 8 in a field of 261 bytes, which puts the arguments at
    // offset 269. With both im and the behavioural protection on, the mode number is 3.
    EXPECT_EQ(std::string(bytes.c_str() + 8 + 261), "/IM:3");
}

TEST_F(Residents, TheChangedWordGoesToAnEnabledCPointOnly) {
    Open(10, 14);
    Open(0, 0);
    EstablecerConfiguracion(handles, model.get(), 0x40000); // general: word 1
    EstablecerConfiguracion(handles, model.get(), 0x80);    // no firewall slot open: no 2
    EXPECT_EQ(PalabraCambios(), 1u);
    model->cpoint.enabled = 0;
    // Bit 0x400000 uses up the word even when cpoint is disabled: it returns to 0 and nothing is
    // sent.
    EstablecerConfiguracion(handles, model.get(), 0x400000);
    EXPECT_EQ(PalabraCambios(), 0u);
    EXPECT_TRUE(Sent(1014, 12).empty());
    Open(8, 15);
    EstablecerConfiguracion(handles, model.get(), 0x40000 | 0x80);
    // With slot 8 open the firewall bit now counts too: 1 for the general change and 2 for the
    // firewall make 3.
    EXPECT_EQ(PalabraCambios(), 3u);
    model->cpoint.enabled = 1;
    EstablecerConfiguracion(handles, model.get(), 0x400000);
    auto sent = Sent(1014, 12);
    ASSERT_EQ(sent.size(), 1u);
    // The word is sent in little-endian order, so 3 reads 03000000, and it is cleared after the
    // send.
    EXPECT_EQ(sent[0], "03000000");
    EXPECT_EQ(PalabraCambios(), 0u);
}

TEST_F(Residents, VantorModsTwoActivatesOnlyTheCrlAmongTheBehaviouralModules) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Qimra Software\\Sentora+", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    DWORD two = 2;
    RegSetValueExA(k, "VantorMods", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4);
    RegCloseKey(k);
    Open(5, 5);
    Open(6, 13);
    Open(7, 16);
    // All three are enabled in the model, so a 0 in the journal can only come from the VantorMods
    // value.
    model->behavioural.enabled = model->crl = model->bufferOverflow = 1;
    EstablecerConfiguracion(handles, model.get(), 0x10 | 0x40 | 0x20);
    std::string j = Journal();
    char line[128];
    for (auto [resident, slot, on] : {std::tuple{1005u, 5, 0}, {1013u, 6, 1}, {1016u, 7, 0}}) {
        // The resident number is decimal, the handle and the state are hex. The closing newline
        // makes the state match as a whole field.
        std::snprintf(line, sizeof line, "KltRes_ActivateResident %u %x %x\n", resident,
                      handles[slot], on);
        EXPECT_NE(j.find(line), std::string::npos) << line;
    }
}

// The interface manager gets its options for event kind 4, then 0: local alerts, report,
// language, display name and, for the managed products, the administrator record. Other products
// hand over a copy of the file protection's report text.
TEST_F(Residents, TheInterfaceManagerGetsItsOptionsForBothEventKinds) {
    Open(15, 18);
    char reportText[] = "report.txt";
    model->files.alerts.report.text = reportText;
    struct Case {
        DWORD product;
        std::vector<std::string> heads; // event kind and option of each record, in hex
        bool text;
    } cases[] = {
        {1,
         {"0400000001000000", "0400000000000000", "0400000005000000", "0400000006000000",
          "0400000004000000", "0000000001000000", "0000000000000000", "0000000005000000",
          "0000000006000000", "0000000004000000"},
         false},
        {10,
         {"0400000001000000", "0400000000000000", "0400000005000000", "0400000006000000",
          "0000000001000000", "0000000000000000", "0000000005000000", "0000000006000000"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        // Removing the journal limits Sent to this round; otherwise the second product would also
        // count the ten records of the first.
        std::filesystem::remove(root.host("C:\\ProgramData\\LiveGuard\\journal.log"));
        model->productCode = c.product;
        EstablecerConfiguracion(handles, model.get(), 0x200000);
        auto sent = Sent(1018, 0x26);
        ASSERT_EQ(sent.size(), c.heads.size());
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(sent[i].substr(0, 16), c.heads[i]) << i;
        // The report record's text pointer (8 bytes at offset 16 of the record).
        EXPECT_EQ(sent[1].substr(16 + 32, 16) != std::string(16, '0'), c.text);
    }
    // The array ends with this function but the model lives until the fixture is destroyed, so the
    // borrowed pointer is taken back.
    model->files.alerts.report.text = nullptr;
}

// The applier of the resident tests: records the bits of every pass.
std::vector<DWORD> g_passes;
// The hook is a plain function pointer without a context argument, so the bits go to a global
// vector that the test clears first.
void RecordPass(DWORD*, ConfigModel*, DWORD bits) {
    g_passes.push_back(bits);
}

TEST_F(Residents, APassOpensAppliesAndClosesASwitchedOffProtection) {
    g_passes.clear();
    CResidente::s_apply = RecordPass;
    int32_t installed = 1;
    uint8_t active = 1;
    ResidentParams p;
    p.model = model.get();
    p.handles = handles;
    p.slot = 10;
    // The parameters hold the addresses of installed and active, so changing active later is seen
    // by the running object. Both variables must outlive it.
    p.installed = &installed;
    p.activation = &active;
    p.mask = 0x400;
    p.kind = 14;
    {
        CResidente r(p);
        EXPECT_FALSE(r.CambioDeConfiguracion(0x400, false)); // not started yet
        r.IniciarResidente(0, true, true);
        ASSERT_TRUE(r.EsperarFinConfiguracionOInicializacion());
        EXPECT_NE(handles[10], 0u);
        ASSERT_EQ(g_passes.size(), 1u);
        // The first pass receives the module's whole mask, although IniciarResidente was given 0.
        EXPECT_EQ(g_passes[0], 0x400u);
        EXPECT_FALSE(r.CambioDeConfiguracion(0x1, true)); // outside its mask: nothing runs
        EXPECT_EQ(g_passes.size(), 1u);
        active = 0; // switched off: the pass hands it the change, then closes it
        // The handle and the pass count are read straight after the return, without a separate
        // wait.
        EXPECT_TRUE(r.CambioDeConfiguracion(0x400, true));
        EXPECT_EQ(handles[10], 0u);
        EXPECT_EQ(g_passes.size(), 2u);
        EXPECT_TRUE(r.CambioDeConfiguracion(0x400, true)); // closed and off: not opened again
        EXPECT_EQ(g_passes.size(), 2u);
    }
    // Opened while inactive: opened for its pass, then closed again.
    p.openWhileInactive = true;
    {
        // The earlier object is gone by now, so this one has slot 10 to itself; active is still 0.
        CResidente r(p);
        r.IniciarResidente(0, true, true);
        r.EsperarFinConfiguracionOInicializacion();
        EXPECT_EQ(g_passes.size(), 3u);
        EXPECT_EQ(handles[10], 0u);
    }
    // The hook is static and would otherwise stay in place for tests that run later in the same
    // process.
    CResidente::s_apply = nullptr;
}

} // namespace
