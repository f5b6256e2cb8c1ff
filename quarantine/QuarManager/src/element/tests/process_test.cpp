// ctest-label: process
// Another process reads and restores what this one saved: the inventory and the containers are
// the only things the two share.
#include "fixture.h"

#include "support/machine_root.h"

namespace {

using namespace qelement;
using namespace qetest;

class QeProcess : public ElementFixture {
protected:
    DWORD RunChild(const std::string& args) {
        std::string line = "\"" + testsupport::tests_bin_dir() + "/qe_child\" " + args;
        STARTUPINFOA si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                            &pi))
            return 1000 + GetLastError();
        WaitForSingleObject(pi.hProcess, 60000);
        DWORD code = 999;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        return code;
    }
    static std::string Text(const UUID& id) {
        RPC_CSTR t = nullptr;
        UUID u = id;
        UuidToStringA(&u, &t);
        std::string s = reinterpret_cast<char*>(t);
        RpcStringFreeA(&t);
        return s;
    }
};

TEST_F(QeProcess, ChildReadsAndRestoresWhatTheParentSaved) {
    std::string bytes = Noise(20000, 9);
    MakeFile("C:\\Work\\shared.exe", bytes);
    ASSERT_TRUE(SetFileAttributesA("C:\\Work\\shared.exe", FILE_ATTRIBUTE_READONLY));
    std::string sddl = FileSddl("C:\\Work\\shared.exe");
    auto e = Create();
    ASSERT_EQ(AddFile(*e, "C:\\Work\\shared.exe", kTrigger), 0);
    UUID id{};
    ASSERT_EQ(Save(*e, "C:\\Work\\shared.exe", 5, &id), 0);
    e.reset();
    SetFileAttributesA("C:\\Work\\shared.exe", FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(DeleteFileA("C:\\Work\\shared.exe"));

    EXPECT_EQ(RunChild("summary " + Text(id) + " shared.exe"), 0u);
    EXPECT_EQ(RunChild("restore " + Text(id)), 0u);
    EXPECT_EQ(ReadFileBytes("C:\\Work\\shared.exe"), bytes);
    EXPECT_EQ(GetFileAttributesA("C:\\Work\\shared.exe"),
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(FileSddl("C:\\Work\\shared.exe"), sddl);
    EXPECT_FALSE(Open(id)->IsUsable());
    EXPECT_EQ(RunChild("summary " + Text(id) + " shared.exe"), 1u);
}

} // namespace
