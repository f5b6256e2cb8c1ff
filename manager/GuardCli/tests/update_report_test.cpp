// The update-end report through the interface-manager client of the install folder: the
// configuration record it sets first and the packet it hands over, byte for byte.
#include "update_report.h"

#include "support/install.h"
#include "support/machine_root.h"
#include "standin_control.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace guardcli;
using Control = int (*)(int, const char*, long long, char*, unsigned);

std::string Record(Control c, const char* name, int index) {
    std::vector<char> buffer(8192);
    int n = c(STANDIN_RECORD, name, index, buffer.data(), static_cast<unsigned>(buffer.size()));
    return n < 0 ? std::string() : std::string(buffer.data(), static_cast<size_t>(n));
}

TEST(GuardCliUpdateReport, ConfigurationThenPacketReachTheInterfaceManager) {
    testsupport::TempRoot root;
    std::string folder = testsupport::install_build();
    // Held here, so the records outlive the report's own load and release.
    HMODULE im =
        LoadLibraryExA((folder + "IMBRIDGE.DLL").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(im, nullptr);
    auto control = reinterpret_cast<Control>(GetProcAddress(im, "IMBRIDGE_TestControl"));
    ASSERT_NE(control, nullptr);
    control(STANDIN_RESET, "", 0, nullptr, 0);

    FILETIME t{0xAABBCCDD, 0x01DA0000};
    std::vector<uint8_t> packet = BuildUpdatePacket(3, t, MapUpdateResult(1804, 9, 0));
    EXPECT_EQ(DispatchToInterfaceManager(folder, packet), 0);

    ASSERT_EQ(control(STANDIN_RECORD_COUNT, "ImSetConfig", 0, nullptr, 0), 1);
    const DWORD record[5] = {20, 4, 1, 0xFFFFF, 5};
    EXPECT_EQ(Record(control, "ImSetConfig", 0),
              "19|4|" + std::string(reinterpret_cast<const char*>(record), sizeof record));
    ASSERT_EQ(control(STANDIN_RECORD_COUNT, "ImDispatchRequest", 0, nullptr, 0), 1);
    std::string sent = Record(control, "ImDispatchRequest", 0);
    ASSERT_EQ(sent.size(), 3252u);
    EXPECT_EQ(std::memcmp(sent.data(), packet.data(), packet.size()), 0);
    uint32_t code = 0, first = 0;
    std::memcpy(&code, sent.data() + 116, 4);
    std::memcpy(&first, sent.data() + 124, 4);
    EXPECT_EQ(code, 100u);
    EXPECT_EQ(first, 9u);

    // A manager that does not start: nothing is sent.
    control(STANDIN_FAIL_NEXT, "ImInitializeInterfaceManager", 1, nullptr, 0);
    EXPECT_EQ(DispatchToInterfaceManager(folder, packet), kImNotStarted);
    EXPECT_EQ(control(STANDIN_RECORD_COUNT, "ImDispatchRequest", 0, nullptr, 0), 1);
    FreeLibrary(im);
    // No client in the folder at all.
    EXPECT_EQ(DispatchToInterfaceManager("C:\\Nowhere\\", packet), kImNotStarted);
}

} // namespace
