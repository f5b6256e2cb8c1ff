// ctest-label: process
// A writer killed at the test pauses of the container code: the element then holds its old or
// its new content, never a mix; a sample whose AddSample returned is there; the dead writer's
// temporary file goes at the next open.
#include "fixture.h"

#include "crypto.h"
#include "platform/win32.h"
#include "entry_codec.h"
#include "sigfile.h"
#include "zip_box.h"

#include "support/install.h"

#include <cstdlib>

namespace {

using namespace qhtest;
namespace fs = std::filesystem;

// Each test lets a child process change an element, kills it at a named pause point and then
// inspects the same quarantine folder from this process.
class QhKill : public QhFixture {
protected:
    void SetUp() override {
        QhFixture::SetUp();
        // This path ends in a separator: `klt.sig` is appended to it directly below, and kill_at
        // cuts the last character because the writer adds its own.
        install_ = testsupport::install_build();
        write_host(root_.host(install_ + "klt.sig"),
                   vrx::build_sigfile(vrx::standard_sigfile(1, 20261216, "")));
    }
    // Runs the writer paused at `point` and kills it there; false when it never got there.
    bool kill_at(const std::string& point, const std::string& mode, const std::string& name,
                 const std::string& text, DWORD* pid) {
        std::string event = "Global\\QUARANTINE_TEST_" + point;
        // The event is manual-reset and exists before the child starts, so a signal given early is
        // still seen by the wait.
        HANDLE reached = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
        EXPECT_NE(reached, nullptr);
        // The child inherits this variable because CreateProcessA gets a null environment. It is
        // removed right after the launch, as this process goes on to run the same container code
        // itself.
        setenv("QUARANTINE_TEST_PAUSE", point.c_str(), 1);
        std::string folder = install_.substr(0, install_.size() - 1);
        std::string line = "\"" + testsupport::tests_bin_dir() + "/qh_writer\" \"" + folder +
                           "\" \"" + kFolder + "\" " + mode + " " + name + " " + text;
        STARTUPINFOA si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        bool started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &si, &pi);
        unsetenv("QUARANTINE_TEST_PAUSE");
        EXPECT_TRUE(started) << GetLastError();
        if (!started)
            return false;
        HANDLE both[] = {reached, pi.hProcess};
        // The wait ends on whichever handle is signalled first. Index 0 is the pause point; index
        // 1 means that the writer exited without reaching it, and that result, like the 60-second
        // timeout, makes the method return false.
        DWORD w = WaitForMultipleObjects(2, both, FALSE, 60000);
        // The child is ended in every outcome, and the second wait lets it finish dying, so the
        // caller never inspects files that a live writer still holds.
        TerminateProcess(pi.hProcess, 9);
        WaitForSingleObject(pi.hProcess, 60000);
        *pid = pi.dwProcessId;
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        CloseHandle(reached);
        return w == WAIT_OBJECT_0;
    }
    // Reads the content of every sample in walk order through a fresh open of the existing element
    // (mode 1). That open also clears a dead writer's leftovers, so checks that those files exist
    // must come before this call.
    std::vector<std::string> samples(const std::string& name) {
        std::vector<std::string> out;
        void* e = QHSQE_Open(h_, name.c_str(), 1);
        EXPECT_NE(e, nullptr);
        if (!e)
            return out;
        void* walk = nullptr;
        for (QHS_SAMPLE_ID* id = QHSQE_FindFirstSampleID(h_, e, &walk); id;
             id = QHSQE_FindNextSampleID(h_, walk)) {
            out.push_back(fetch(e, id->id));
            QHSQE_FreeSampleID(h_, e, &id);
        }
        QHSQE_FindCloseSampleID(h_, walk);
        QHSQE_Close(h_, e);
        return out;
    }
    // Mode 0 creates the element, and the close is what saves it under its final name, so a later
    // "add" finds it.
    void make(const std::string& name, const std::string& text) {
        void* e = QHSQE_Open(h_, name.c_str(), 0);
        ASSERT_NE(e, nullptr);
        QHS_SAMPLE_ID* id = nullptr;
        ASSERT_EQ(QHSQE_AddSample(h_, e, mem(text), &id), 0);
        QHSQE_FreeSampleID(h_, e, &id);
        ASSERT_EQ(QHSQE_Close(h_, e), 0);
    }

    std::string install_;
};

TEST_F(QhKill, KilledBeforeTheRenameKeepsTheOldContent) {
    make(kName, "old");
    DWORD pid = 0;
    ASSERT_TRUE(kill_at("container-flushed", "add", kName, "new", &pid));
    // The temporary name carries the writer's process id: for pid 4711 it is the element name
    // followed by ".4711.tmp".
    std::string tmp = host(std::string(kName) + "." + std::to_string(pid) + ".tmp");
    EXPECT_TRUE(fs::exists(tmp)) << "the flushed, unrenamed file";
    // What the dead writer's libzip would have left had it died while writing.
    write_host(tmp + ".Ab12Cd", "partly written");
    EXPECT_EQ(samples(kName), std::vector<std::string>{"old"});
    EXPECT_FALSE(fs::exists(tmp)) << "removed at the next open";
    EXPECT_FALSE(fs::exists(tmp + ".Ab12Cd"));
}

TEST_F(QhKill, SampleWhoseAddReturnedIsDurable) {
    make(kName, "old");
    DWORD pid = 0;
    ASSERT_TRUE(kill_at("sample-durable", "add", kName, "new", &pid));
    EXPECT_EQ(samples(kName), (std::vector<std::string>{"old", "new"}));

    // A created element holds its samples as "<name>.part" until its first save.
    const std::string fresh = "fedcba9876543210fedcba9876543210";
    // The writer dies before QHS_QE_Close, so only the ".part" file can exist. It is read straight
    // from disk, without an open through the library that could change it first.
    ASSERT_TRUE(kill_at("sample-durable", "create", fresh, "kept", &pid));
    EXPECT_FALSE(fs::exists(host(fresh)));
    quarhandler::Entries entries;
    ASSERT_TRUE(quarhandler::read_container(read_host(host(fresh + ".part")), entries));
    // A sample's entry is named by the MD5 of its content, and the same text must occur in the
    // QEINFO document. An entry without its listing, or the reverse, fails the test.
    std::string id = quarhandler::crypto::md5_hex("kept"), content, doc;
    bool sample = false, listed = false;
    for (const auto& [n, stored] : entries) {
        if (n == id)
            sample = quarhandler::decode_entry(n, stored, content) && content == "kept";
        if (n == "QEINFO")
            listed = quarhandler::decode_entry(n, stored, doc) && doc.find(id) != std::string::npos;
    }
    EXPECT_TRUE(sample);
    EXPECT_TRUE(listed) << "entry and File element together";
}

} // namespace
