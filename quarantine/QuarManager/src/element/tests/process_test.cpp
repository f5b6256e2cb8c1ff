// ctest-label: process
// Another process reads and restores what this one saved: the inventory and the containers are
// the only things the two share.
#include "fixture.h"

#include "support/machine_root.h"

#include <filesystem>
#include <vector>

namespace {

using namespace qelement;
using namespace qetest;

class QeProcess : public ElementFixture {
protected:
    // Runs the child paused at `point` and kills it there; false when it never got there.
    bool KillAt(const std::string& point, const std::string& args) {
        std::string event = "Global\\QUARANTINE_TEST_" + point;
        HANDLE reached = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
        setenv("QUARANTINE_TEST_PAUSE", point.c_str(), 1);
        std::string line = "\"" + testsupport::tests_bin_dir() + "/qe_child\" " + args;
        STARTUPINFOA si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        bool started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &si, &pi);
        unsetenv("QUARANTINE_TEST_PAUSE");
        if (!started)
            return false;
        HANDLE both[] = {reached, pi.hProcess};
        DWORD w = WaitForMultipleObjects(2, both, FALSE, 60000);
        TerminateProcess(pi.hProcess, 9);
        WaitForSingleObject(pi.hProcess, 60000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        CloseHandle(reached);
        return w == WAIT_OBJECT_0;
    }
    UUID SavedElement(const std::string& path, const std::string& bytes) {
        MakeFile(path, bytes);
        auto e = Create();
        EXPECT_EQ(AddFile(*e, path, kTrigger), 0);
        UUID id{};
        EXPECT_EQ(Save(*e, path, 5, &id), 0);
        return id;
    }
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

TEST_F(QeProcess, KilledWritersLoseNothing) {
    // Killed once its container is durable and before its record: the container holds the
    // element information it was saved with, so the manager can enter it again.
    MakeFile("C:\\Work\\k1.exe", "killed during its save");
    ASSERT_TRUE(KillAt("save-container-renamed", "save C:\\Work\\k1.exe"));
    EXPECT_EQ(host_->InventoryCount(), 0u);
    std::vector<std::string> containers;
    for (const auto& f : std::filesystem::directory_iterator(Host(kStoreFolder)))
        if (f.is_regular_file() && f.path().extension().empty())
            containers.push_back(f.path().filename().string());
    ASSERT_EQ(containers.size(), 1u);
    int r = 0;
    ElementContainer* c = store_->Open(containers[0], r);
    ASSERT_NE(c, nullptr) << r;
    std::string text;
    QELEMENT_INFO info{};
    ASSERT_EQ(c->GetInfo(kElementInfoField, 1, text), 0);
    ASSERT_TRUE(ParseElementInfoText(text, info));
    EXPECT_STREQ(info.location, "C:\\Work\\k1.exe");
    ASSERT_EQ(c->ComponentCount(), 1u);
    EXPECT_NE(c->Component(0)->OpenContent(), nullptr);
    c->Component(0)->CloseContent(true);
    store_->Close(c);

    // Killed between the container's deletion and the record's: the record tells of an
    // unfinished remove, which a second remove completes.
    UUID id = SavedElement("C:\\Work\\k2.exe", "removed");
    ASSERT_TRUE(KillAt("remove-container-deleted", "remove " + Text(id)));
    auto o = Open(id);
    ASSERT_TRUE(o->IsUsable());
    EXPECT_FALSE(ContainerExists(o->IdText()));
    EXPECT_EQ(o->Remove(), 0);
    EXPECT_FALSE(Open(id)->IsUsable());

    // Killed after a restored file is in its place: the file is whole and the element stays.
    UUID rid = SavedElement("C:\\Work\\k3.exe", "restored before the kill");
    ASSERT_TRUE(DeleteFileA("C:\\Work\\k3.exe"));
    ASSERT_TRUE(KillAt("restore-file-renamed", "restore " + Text(rid)));
    EXPECT_EQ(ReadFileBytes("C:\\Work\\k3.exe"), "restored before the kill");
    EXPECT_TRUE(Open(rid)->IsUsable());
}

} // namespace
