// Window stations and desktops: the process's own handles, opening by name with an access
// check, and descriptors that Get/SetUserObjectSecurity read and replace for the whole root.
#include "platform/win32.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks window stations and desktops by opening them by name and by reading and replacing their
// DACLs. Dacl fetches a descriptor in two calls, size first and then data, and Sddl turns it into
// text that tests can compare; SetDacl goes the other way. Access is decided when a handle is
// opened, so the order in which handles are opened and descriptors replaced matters.
std::vector<BYTE> Dacl(HANDLE object) {
    SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION;
    DWORD needed = 0;
    EXPECT_FALSE(GetUserObjectSecurity(object, &info, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> sd(needed);
    EXPECT_TRUE(GetUserObjectSecurity(object, &info, sd.data(), needed, &needed));
    return sd;
}

// Returns an empty string when the conversion fails; otherwise copies the text before freeing the
// buffer the API allocated.
std::string Sddl(const std::vector<BYTE>& sd) {
    LPSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(
            const_cast<BYTE*>(sd.data()), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
            nullptr))
        return "";
    std::string out = text;
    LocalFree(text);
    return out;
}

// ASSERT needs a void function and leaves only this helper, so after a bad SDDL string the calling
// test carries on.
void SetDacl(HANDLE object, const char* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr));
    SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION;
    EXPECT_TRUE(SetUserObjectSecurity(object, &info, sd));
    LocalFree(sd);
}

TEST(WindowStations, ProcessHandlesAndNames) {
    testsupport::TempRoot root;
    HWINSTA station = GetProcessWindowStation();
    ASSERT_NE(station, nullptr);
    EXPECT_EQ(GetProcessWindowStation(), station);
    SetLastError(0);
    // The process's own station stays in use, so closing it is refused with ERROR_BUSY, while the
    // separately opened handle below can be closed.
    EXPECT_FALSE(CloseWindowStation(station));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BUSY);
    HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
    ASSERT_NE(desktop, nullptr);
    EXPECT_FALSE(CloseDesktop(desktop));
    EXPECT_EQ(GetThreadDesktop(0), nullptr);

    // Station names ignore case: the other test opens the same station as "WinSta0".
    HWINSTA named = OpenWindowStationA("winsta0", FALSE, READ_CONTROL | WRITE_DAC);
    ASSERT_NE(named, nullptr);
    EXPECT_FALSE(CloseDesktop(named)); // not a desktop
    EXPECT_TRUE(CloseWindowStation(named));
    SetLastError(0);
    EXPECT_EQ(OpenWindowStationA("Service-0x0-3e7$", FALSE, READ_CONTROL), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    HDESK open = OpenDesktopA("Default", 0, FALSE, READ_CONTROL);
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(CloseDesktop(open));
    EXPECT_EQ(OpenDesktopA("Winlogon", 0, FALSE, READ_CONTROL), nullptr);
}

TEST(WindowStations, DescriptorsAreReadReplacedAndChecked) {
    testsupport::TempRoot root;
    HWINSTA station = OpenWindowStationA("WinSta0", FALSE, READ_CONTROL | WRITE_DAC);
    ASSERT_NE(station, nullptr);
    std::string before = Sddl(Dacl(station));
    EXPECT_NE(before.find("SY"), std::string::npos) << before;

    SetDacl(station, "D:(A;;0xF037F;;;WD)(A;;0x2037F;;;BU)");
    // The masks come back as numbers in lower-case hex, so 0xF037F is expected as 0xf037f.
    EXPECT_EQ(Sddl(Dacl(station)), "D:(A;;0xf037f;;;WD)(A;;0x2037f;;;BU)");
    // Another handle (another process would see the same file) reads the new descriptor.
    HWINSTA again = OpenWindowStationA("WinSta0", FALSE, READ_CONTROL);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Sddl(Dacl(again)), Sddl(Dacl(station)));
    // A handle without WRITE_DAC cannot replace it.
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorA("D:", SDDL_REVISION_1, &sd, nullptr));
    SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION;
    EXPECT_FALSE(SetUserObjectSecurity(again, &info, sd));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    // An empty DACL locks every later opener out.
    EXPECT_TRUE(SetUserObjectSecurity(station, &info, sd));
    LocalFree(sd);
    SetLastError(0);
    // Even a request for enumeration alone fails, because a DACL without entries grants nothing.
    EXPECT_EQ(OpenWindowStationA("WinSta0", FALSE, WINSTA_ENUMERATE), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseWindowStation(again);
    CloseWindowStation(station);

    // The desktop keeps its own descriptor.
    HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
    std::string desk = Sddl(Dacl(desktop));
    // The station is locked by now, yet the desktop's descriptor can still be read and keeps its
    // 0xf01ff entry.
    EXPECT_NE(desk.find("0xf01ff"), std::string::npos) << desk;
}

} // namespace
