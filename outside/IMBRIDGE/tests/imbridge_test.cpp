// IMBRIDGE.DLL stand-in: handles, request packets recorded byte for byte, configurations and
// global parameters.
#include "IMBRIDGE.h"

#include "standin_control.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Loads a private copy of the library for each test from a temporary machine root, so journals and
// setup files beside it do not carry over between tests. The exports are fetched by name, as a
// client loading the library at run time would do.
class ImBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root.host("C:\\Program Files\\Test"));
        std::filesystem::copy_file(testsupport::build_bin_dir() + "/IMBRIDGE.DLL",
                                   root.host("C:\\Program Files\\Test\\IMBRIDGE.DLL"));
        lib = LoadLibraryExA("C:\\Program Files\\Test\\IMBRIDGE.DLL", nullptr,
                             LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(lib, nullptr);
        control = Bind<decltype(IMBRIDGE_TestControl)>("IMBRIDGE_TestControl");
        // Clears the controls, because the tests read records by index from 0 and compare exact
        // counts.
        control(STANDIN_RESET, nullptr, 0, nullptr, 0);
    }
    void TearDown() override {
        // A failed load stops SetUp early but TearDown still runs, hence the null check. Unloading
        // here comes before the members, and so the temporary root, are destroyed.
        if (lib)
            FreeLibrary(lib);
    }
    template <class F> F* Bind(const char* name) {
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns one.
        auto* f = reinterpret_cast<F*>(GetProcAddress(lib, name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    std::string Record(const char* name, int n) {
        // Large enough for the biggest packet, 65535 bytes. A negative length from the control
        // becomes an empty string, so a missing record shows up as a failed comparison.
        std::string text(70000, '\0');
        int len = control(STANDIN_RECORD, name, n, text.data(), static_cast<unsigned>(text.size()));
        text.resize(len < 0 ? 0 : static_cast<size_t>(len));
        return text;
    }

    testsupport::TempRoot root;
    HMODULE lib = nullptr;
    decltype(IMBRIDGE_TestControl)* control = nullptr;
};

// Looks the names up without calling them; the test control export is already bound in SetUp.
TEST_F(ImBridgeTest, AllElevenExportsAreThere) {
    for (const char* name :
         {"ImInitializeInterfaceManager", "ImTerminateInterfaceManager", "ImDispatchRequest",
          "ImEmptyByPID", "ImSetConfig", "ImSetConfigEx", "ImDeleteConfig", "ImNewUserSession",
          "ImDeleteUserSession", "ImSetGlobalParam", "ImGetGlobalParam"})
        EXPECT_NE(GetProcAddress(lib, name), nullptr) << name;
}

TEST_F(ImBridgeTest, PacketsAreRecordedAndBadOnesRefused) {
    auto* init = Bind<decltype(ImInitializeInterfaceManager)>("ImInitializeInterfaceManager");
    auto* term = Bind<decltype(ImTerminateInterfaceManager)>("ImTerminateInterfaceManager");
    auto* dispatch = Bind<decltype(ImDispatchRequest)>("ImDispatchRequest");
    HANDLE m = init();
    ASSERT_NE(m, nullptr);
    // The filler differs from the header fields, and the 64-byte buffer is longer than the 48
    // bytes declared, so copying too much or too little would show in the record.
    std::vector<unsigned char> packet(64, 0x5A);
    uint32_t signature = kImPacketSignature;
    uint16_t size = 48; // only the packet's own size is copied
    std::memcpy(&packet[0], &signature, 4);
    std::memcpy(&packet[10], &size, 2);
    EXPECT_EQ(dispatch(m, packet.data()), 0);
    EXPECT_EQ(Record("ImDispatchRequest", 0), std::string(packet.begin(), packet.begin() + 48));

    std::vector<unsigned char> bad = packet;
    // One flipped bit is enough to break the signature while the size stays valid.
    bad[0] ^= 1;
    EXPECT_EQ(dispatch(m, bad.data()), kImBadPacket);
    // The signature is right here, but 4 is below the 12-byte header, so the size check alone
    // refuses the packet.
    uint16_t tiny = 4;
    std::memcpy(&packet[10], &tiny, 2);
    EXPECT_EQ(dispatch(m, packet.data()), kImBadPacket);
    EXPECT_EQ(dispatch(m, nullptr), -1);
    int other = 0;
    // The address of a local variable is an unknown handle. The packet still carries the bad size,
    // so -1 also shows that the handle is checked before the packet.
    EXPECT_EQ(dispatch(&other, packet.data()), -1);
    // Of the five calls just the first was accepted, and refused packets leave no record.
    EXPECT_EQ(control(STANDIN_RECORD_COUNT, "ImDispatchRequest", 0, nullptr, 0), 1);

    // The forced failure hits the next initialization and leaves the existing handle m usable, as
    // the successful termination after it shows.
    control(STANDIN_FAIL_NEXT, "ImInitializeInterfaceManager", 1, nullptr, 0);
    EXPECT_EQ(init(), nullptr);
    EXPECT_EQ(term(m), 0);
    // The first call removed the handle, so the second finds nothing.
    EXPECT_EQ(term(m), -1);
}

TEST_F(ImBridgeTest, ConfigurationsSessionsAndParameters) {
    auto* init = Bind<decltype(ImInitializeInterfaceManager)>("ImInitializeInterfaceManager");
    auto* setConfig = Bind<decltype(ImSetConfig)>("ImSetConfig");
    auto* setConfigEx = Bind<decltype(ImSetConfigEx)>("ImSetConfigEx");
    auto* deleteConfig = Bind<decltype(ImDeleteConfig)>("ImDeleteConfig");
    auto* newSession = Bind<decltype(ImNewUserSession)>("ImNewUserSession");
    auto* deleteSession = Bind<decltype(ImDeleteUserSession)>("ImDeleteUserSession");
    auto* setParam = Bind<decltype(ImSetGlobalParam)>("ImSetGlobalParam");
    auto* getParam = Bind<decltype(ImGetGlobalParam)>("ImGetGlobalParam");
    auto* empty = Bind<decltype(ImEmptyByPID)>("ImEmptyByPID");
    HANDLE m = init();
    ASSERT_NE(m, nullptr);

    // Five 32-bit values make the 20 bytes passed to setConfig; setConfigEx below sends only the 4
    // bytes of the third one.
    uint32_t record[5] = {20, 4, 1, 0xFFFFF, 5};
    EXPECT_EQ(setConfig(m, 19, 4, 20, record), 0);
    EXPECT_EQ(setConfigEx(m, 20000, 555, 9, 4, &record[2]), 0);
    EXPECT_EQ(deleteConfig(m, 20000, 555), 0);
    // The entry went with the first delete, so the same key now answers 1 and not an error.
    EXPECT_EQ(deleteConfig(m, 20000, 555), 1);
    // Null data is refused because the size is 20; with size 0 it would be accepted.
    EXPECT_EQ(setConfig(m, 19, 4, 20, nullptr), -1);

    EXPECT_EQ(newSession(m, 2, "alice", TRUE), 0);
    EXPECT_EQ(Record("ImNewUserSession", 0), "2|alice|1");
    EXPECT_EQ(deleteSession(m, 2), 0);
    // Same rule as for configurations: a known handle with nothing to delete answers 1.
    EXPECT_EQ(deleteSession(m, 2), 1);
    EXPECT_EQ(empty(m, 1234), 0);

    DWORD four = 4, value = 10;
    EXPECT_EQ(setParam(m, 121, &four, &value), 0);
    EXPECT_EQ(Record("ImSetGlobalParam", 0), "121=10");
    // Starts with a capacity that is too small, to get the short-buffer result. That call sets
    // readSize to 4, which the next call relies on to succeed.
    DWORD read = 0, readSize = 2;
    EXPECT_EQ(getParam(m, 121, &readSize, &read), 234);
    EXPECT_EQ(readSize, 4u);
    EXPECT_EQ(getParam(m, 121, &readSize, &read), 0);
    EXPECT_EQ(read, 10u);
    // Parameter 120 was not set, and this is told apart from a short buffer by the answer 1.
    EXPECT_EQ(getParam(m, 120, &readSize, &read), 1);
    EXPECT_EQ(setParam(m, 121, nullptr, &value), -1);
    EXPECT_EQ(Bind<decltype(ImTerminateInterfaceManager)>("ImTerminateInterfaceManager")(m), 0);
}

} // namespace

namespace {

// A setup file whose plug-in cannot be used leaves the stand-in as it was: packets are taken
// and recorded, and nothing is loaded.
TEST_F(ImBridgeTest, RemotePathNeedsAUsablePlugin) {
    // Runs the same two packets against four setups: a missing plug-in, a name containing a path,
    // a library without the needed exports, and a missing context together with a missing plug-in.
    auto* init = Bind<decltype(ImInitializeInterfaceManager)>("ImInitializeInterfaceManager");
    auto* term = Bind<decltype(ImTerminateInterfaceManager)>("ImTerminateInterfaceManager");
    auto* dispatch = Bind<decltype(ImDispatchRequest)>("ImDispatchRequest");
    std::filesystem::create_directories(root.host("C:\\Case"));
    std::ofstream(root.host("C:\\Case\\context.bin")) << std::string(16, '\0');
    // Makes the "..\Other.dll" setup point at a file that exists, so the path in the name is what
    // rules it out.
    std::filesystem::copy_file(testsupport::build_bin_dir() + "/IMBRIDGE.DLL",
                               root.host("C:\\Program Files\\Other.dll"));
    const std::string setups[] = {
        "plugin=Missing.dll\ncalls=mail\ncontext=C:\\Case\\context.bin\n",
        "plugin=..\\Other.dll\ncalls=mail\ncontext=C:\\Case\\context.bin\n",
        "plugin=IMBRIDGE.DLL\ncalls=mail\ncontext=C:\\Case\\context.bin\n", // no plug-in exports
        "plugin=Missing.dll\ncalls=mail\ncontext=C:\\Case\\none.bin\n",
    };
    // Sixteen bytes suffice, being above the 12-byte minimum. The type stays 0 and no answers file
    // exists, so the expected answer is 0.
    std::vector<unsigned char> packet(16, 0);
    uint32_t signature = kImPacketSignature;
    uint16_t size = 16;
    std::memcpy(&packet[0], &signature, 4);
    std::memcpy(&packet[10], &size, 2);
    for (const std::string& setup : setups) {
        SCOPED_TRACE(setup);
        // The temporary stream closes at the end of the statement, so the setup is complete on
        // disk before the first packet causes it to be read.
        std::ofstream(root.host("C:\\Program Files\\Test\\IMBRIDGE.remote")) << setup;
        control(STANDIN_RESET, nullptr, 0, nullptr, 0);
        // A fresh manager each round is required, since a manager tries to open its remote path
        // just once.
        HANDLE m = init();
        EXPECT_EQ(dispatch(m, packet.data()), 0);
        // The second packet takes the path after a failed attempt, where opening is not tried
        // again.
        EXPECT_EQ(dispatch(m, packet.data()), 0);
        EXPECT_EQ(term(m), 0);
        EXPECT_EQ(control(STANDIN_RECORD_COUNT, "ImDispatchRequest", 0, nullptr, 0), 2);
        // Zero is expected even for the library that loads, because its exports are checked before
        // Initialize is called.
        EXPECT_EQ(control(STANDIN_RECORD_COUNT, "Initialize", 0, nullptr, 0), 0);
        EXPECT_EQ(control(STANDIN_RECORD_COUNT, "Finalize", 0, nullptr, 0), 0);
    }
}

} // namespace
