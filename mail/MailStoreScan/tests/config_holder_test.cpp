// The configuration holder in one process: the defaults and the user's copy at start, changes
// from the source through the change event, the load event, the fall-back when the source has
// no configuration, the retries while the protection program is starting.
#include "mailstorescan/bindings.h"
#include "mailstorescan/config_holder.h"

#include "mailconfig/block_file.h"
#include "platform/win32.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

using namespace mailcfg;

const std::string kFolder = "C:\\Program Files\\Qimra\\";

class MailConfigHolder : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("WINLAYER_MAIL_RETRY_MS", "1", 1);
        std::filesystem::create_directories(root.host(kFolder));
        std::filesystem::copy_file(testsupport::tests_bin_dir() +
                                       "/testlibs/mail/excfg/KLTEXCFG.DLL",
                                   root.host(kFolder + "KLTEXCFG.DLL"));
        ASSERT_EQ(CargarKltExCfg(0, kFolder.c_str(), 0), 0);
        mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBlockSize,
                                     KernelName("KLTEXCFGFILEMAPPING").c_str());
        ASSERT_NE(mapping, nullptr);
    }
    void TearDown() override {
        CloseHandle(mapping);
        DescargarKltExCfg();
        unsetenv("WINLAYER_MAIL_RETRY_MS");
    }
    // Publishes a configured block (action at 42576 = 1) with real-time protection on or off
    // and a marker byte at 100.
    void Publish(uint8_t marker, bool realTime, uint32_t action = 1) {
        static MailClientConfig block;
        std::memset(block.bytes, 0, kBlockSize);
        WriteU32(block, 0, kBlockSize);
        WriteU32(block, field::kRealTimeAction, action);
        block.bytes[field::kRealTimeOn] = realTime ? 1 : 0;
        block.bytes[100] = marker;
        void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, kBlockSize);
        std::memcpy(view, block.bytes, kBlockSize);
        UnmapViewOfFile(view);
    }
    void SignalChange() {
        // The holder's thread creates the event when it starts.
        HANDLE change = nullptr;
        for (int i = 0; i < 500 && !change; ++i) {
            change = OpenEventA(EVENT_MODIFY_STATE, FALSE, KernelName(kChangeEventName).c_str());
            if (!change)
                Sleep(10);
        }
        ASSERT_NE(change, nullptr);
        SetEvent(change);
        CloseHandle(change);
    }
    // The marker byte of the holder's block once it equals `marker` (up to 5 s).
    bool WaitForMarker(CConfig& holder, uint8_t marker) {
        for (int i = 0; i < 500; ++i) {
            holder.ObtenerConfiguracionAnalisis(&copy, false);
            if (copy.bytes[100] == marker)
                return true;
            Sleep(10);
        }
        return false;
    }
    // Whether the load event is signalled, once it is in the expected state (up to 2 s): the
    // holder's thread sets it just after storing the block.
    bool LoadEventSet(bool expected) {
        HANDLE load = OpenEventA(SYNCHRONIZE, FALSE, KernelName(kLoadEventName).c_str());
        bool set = false;
        for (int i = 0; i < 200; ++i) {
            set = load && WaitForSingleObject(load, 0) == WAIT_OBJECT_0;
            if (set == expected)
                break;
            Sleep(10);
        }
        if (load)
            CloseHandle(load);
        return set;
    }
    int SourceCalls() {
        auto count = reinterpret_cast<int (*)()>(
            GetProcAddress(GetModuleHandleA("KLTEXCFG.DLL"), "Recording_Count"));
        return count();
    }

    testsupport::TempRoot root;
    HANDLE mapping = nullptr;
    MailClientConfig copy{};
};

TEST_F(MailConfigHolder, DefaultsThenTheUsersCopyAtStart) {
    {
        CConfig holder(2, kFolder);
        EXPECT_FALSE(holder.Cargada());
        EXPECT_EQ(holder.ObtenerConfiguracionInicial(), -1) << "no copy: the defaults";
        EXPECT_EQ(holder.ObtenerConfiguracionAnalisis(&copy, true), 1);
        EXPECT_EQ(ReadU32(copy, field::kRealTimeAction), 1u);
        EXPECT_EQ(Text(copy, field::kReportPath, 522), kFolder + "qimra.rpt");
        EXPECT_EQ(holder.ObtenerConfiguracionAnalisis(&copy, false), 0) << "acknowledged";
        EXPECT_TRUE(LoadEventSet(true)) << "real-time on in the defaults";
    }
    CConfig next(2, kFolder);
    EXPECT_TRUE(next.Cargada()) << "the defaults were saved to the user's copy";
    EXPECT_EQ(next.ObtenerConfiguracionInicial(), 0);
}

TEST_F(MailConfigHolder, ChangeEventsReloadFromTheSource) {
    CConfig holder(3, kFolder);
    holder.IniciarHilo();
    Publish(7, false);
    SignalChange();
    ASSERT_TRUE(WaitForMarker(holder, 7));
    EXPECT_FALSE(LoadEventSet(false)) << "real-time off resets the load event";
    EXPECT_EQ(Text(copy, field::kProductName, 128), "Nyra") << "empty name: the product's";
    EXPECT_EQ(holder.ObtenerConfiguracionAnalisis(&copy, true), 1);

    Publish(8, true);
    SignalChange();
    ASSERT_TRUE(WaitForMarker(holder, 8));
    EXPECT_TRUE(LoadEventSet(true));
    EXPECT_EQ(holder.ObtenerConfiguracionAnalisis(&copy, false), 1) << "changed again";

    // A source without configuration: the user's copy (block 8), then the defaults.
    Publish(9, true, 0);
    SignalChange();
    ASSERT_TRUE(WaitForMarker(holder, 0));
    EXPECT_EQ(ReadU32(copy, field::kAtStartAction), 5u) << "defaults";
}

TEST_F(MailConfigHolder, RetriesWhileTheProtectionProgramIsStarting) {
    const std::string program = kFolder + "GuardSvc.exe";
    HANDLE held = CreateFileA(program.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    CConfig holder(2, kFolder);
    Publish(5, true, 0);
    const int before = SourceCalls();
    holder.ObtenerConfiguracionActual();
    EXPECT_EQ(SourceCalls() - before, 5 + 1) << "initialise, five attempts";
    CloseHandle(held);

    // The recording library answers 101 to the initialisation, which is a refusal (0 is
    // success): it is asked again at the next fetch.
    Publish(6, true);
    const int again = SourceCalls();
    holder.ObtenerConfiguracionActual();
    EXPECT_EQ(SourceCalls() - again, 1 + 1) << "initialise again; program not in use: one call";
    holder.ObtenerConfiguracionAnalisis(&copy, false);
    EXPECT_EQ(copy.bytes[100], 6);
}

} // namespace

namespace {

// The confidential-data list of product code 1: the elements of the block's destination, read
// through the detector library when a block asking for them is stored, numbered from 1; a
// malformed line is passed over, an unknown destination gives an empty list, and other
// product codes read nothing.
TEST_F(MailConfigHolder, ConfidentialDataFromTheDetectorsDestination) {
    std::filesystem::copy_file(testsupport::build_bin_dir() + "/DetectSend.dll",
                               root.host(kFolder + "DetectSend.dll"));
    const std::string file = kFolder + "destinations.txt";
    std::FILE* f = std::fopen(root.host(file).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("[other]\r\nnope\t1\t00000000000000000000000000000000\r\n[staff]\r\n"
               "4111-1111\t7\t000102030405060708090a0b0c0d0e0f\r\nbroken line\r\n"
               "PROJECT X\t65535\tffffffffffffffffffffffffffffffff\r\n",
               f);
    std::fclose(f);
    static MailClientConfig block;
    FillDefaults(block, kFolder, 1);
    block.bytes[field::kConfidentialData] = 1;
    SetText(block, 41009, 261, file);
    SetText(block, 41270, 261, "staff");

    CConfig holder(1, kFolder);
    ASSERT_TRUE(holder.ActualizarConfig(block));
    auto list = holder.DatosConfidenciales();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, 1);
    EXPECT_EQ(list[0].text, "4111-1111");
    EXPECT_EQ(list[0].word, 7);
    EXPECT_EQ(list[0].block[15], 0x0f);
    EXPECT_EQ(list[1].id, 2);
    EXPECT_EQ(list[1].text, "PROJECT X");
    EXPECT_EQ(list[1].word, 65535);
    EXPECT_EQ(GetModuleHandleA("DetectSend.dll"), nullptr) << "unbound after the read";

    SetText(block, 41270, 261, "nobody");
    ASSERT_TRUE(holder.ActualizarConfig(block));
    EXPECT_TRUE(holder.DatosConfidenciales().empty());
    EXPECT_EQ(holder.ObtenerDatosConfidenciales(), 3);

    SetText(block, 41270, 261, "staff");
    CConfig other(2, kFolder);
    ASSERT_TRUE(other.ActualizarConfig(block));
    EXPECT_TRUE(other.DatosConfidenciales().empty()) << "product code 2 reads no list";
}

} // namespace
