// ctest-label: process
// The signature road: the test agent host installs signature files through AgentUpdate and
// SigUpdate over the real engine access layer while a reader of the engine access tests sits
// in another process; damaged downloads change nothing; a patch; the reload and the memory
// scan at the end; a host killed in the middle of an install.
#include "agent_root.h"
#include "sigfile.h"
#include "sigpatch.h"
#include "test_patterns.h"
#include "update_product.h"

#include "common/registry_helpers.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace agenttest;
namespace fs = std::filesystem;

// Builds signature files in memory, has the agent host install them in a process of its own, and
// checks the answers, the installed bytes and what another process sees meanwhile. Line, Ndb and
// SignatureFile stack up the contents: a pattern AB becomes name:0:*:4142. The fixture writes such
// files as downloads, and WaitForUpdateFlag watches a shared block until the host is in the middle
// of the swap, which is the moment when a reader is started or the host is killed.
std::string Line(const std::string& name, const std::string& bytes) {
    return name + ":0:*:" + vrx::to_hex(bytes.data(), bytes.size()) + "\n";
}

// The first two signatures are in both variants, kNameTwo only in the second. A scan that reports
// kNameTwo has therefore used the newer file.
std::string Ndb(bool second) {
    std::string ndb = Line(testpatterns::kNameTestFile, testpatterns::test_file()) +
                      Line(testpatterns::kNameOne, testpatterns::kHarmlessOne);
    if (second)
        ndb += Line(testpatterns::kNameTwo, testpatterns::kHarmlessTwo);
    return ndb;
}

std::string SignatureFile(uint32_t number, bool second, uint32_t date = 20261216) {
    return vrx::build_sigfile(vrx::standard_sigfile(number, date, Ndb(second)));
}

// Laid over the start of a channel's shared memory, so order and width of the fields must stay as
// they are. The first two are volatile because another process can write them while
// WaitForUpdateFlag polls.
struct ChannelBlock {
    volatile LONG users;
    volatile LONG updateFlag;
    LONG reserved[2];
};

// Each test starts with original installed, number 7 without the second pattern, so a refused or
// broken install can be checked by comparing klt.sig with it.
class AgentSignatureRoad : public ::testing::Test {
protected:
    void SetUp() override {
        InstallUpdateProduct(env, false);
        Put(env.install + "klt.sig", original);
        fs::create_directories(env.host("C:\\Downloads"));
        // A distinctive DACL on the manager program, which installed files take over.
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
            "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;BU)", 1, &sd, nullptr));
        // klt.sig is not given this DACL here, so finding its entries there after an update shows
        // that the install copied them.
        ASSERT_TRUE(SetFileSecurityA((env.install + "GuardSvc.exe").c_str(),
                                     DACL_SECURITY_INFORMATION, sd));
        LocalFree(sd);
    }
    void TearDown() override { unsetenv("ENGINEACCESS_TEST_TIMES"); }

    void Put(const std::string& windows, const std::string& content) {
        std::ofstream(env.host(windows), std::ios::binary | std::ios::trunc) << content;
    }
    std::string Installed(const char* name = "klt.sig") {
        return ReadAll(env.host(env.install + name));
    }
    std::string Plugin() const { return env.install + "AgentUpdate.dll"; }
    std::vector<std::string> Scans() const {
        return Lines(ReadAll(env.host("C:\\Records\\demandscan.log")));
    }
    // Asks for the size first, then reads the DACL into a buffer of that size and gives it as SDDL
    // text. A file that cannot be read gives a marker that no SDDL text equals.
    std::string Dacl(const std::string& path) {
        DWORD needed = 0;
        GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
        std::vector<BYTE> sd(needed ? needed : 1);
        if (!GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, sd.data(), needed, &needed))
            return "<none>";
        char* text = nullptr;
        ConvertSecurityDescriptorToStringSecurityDescriptorA(
            sd.data(), 1, DACL_SECURITY_INFORMATION, &text, nullptr);
        std::string out = text ? text : "";
        LocalFree(text);
        return out;
    }
    // Polls until the mapping exists and the flag in it is set, and gives null when that does not
    // happen within ms. The handle goes out through mapping; the caller closes it and unmaps the
    // returned block.
    ChannelBlock* WaitForUpdateFlag(HANDLE& mapping, DWORD ms) {
        ULONGLONG start = GetTickCount64();
        ChannelBlock* block = nullptr;
        while (GetTickCount64() - start < ms) {
            if (!mapping)
                mapping =
                    OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Global\\ENGINEACCESS_USH_MEM1");
            if (mapping && !block)
                block = static_cast<ChannelBlock*>(
                    MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
            if (block && block->updateFlag != 0)
                return block;
            Sleep(1);
        }
        return block && block->updateFlag != 0 ? block : nullptr;
    }

    // Runs the host with the calls while the stand-in's copy into the channel is slowed; once
    // the channel is being updated, a reader process scans a file only the new signatures know
    // and must find it. The host's output; the host's end and the reader's wait in ms.
    std::vector<std::string> InstallWhileAReaderScans(const std::vector<std::string>& calls,
                                                      ULONGLONG* hostEnd, ULONGLONG* readerWait) {
        std::vector<std::string> args = {"--control", env.install + "vrxvfs.dll|VFSCopy|4|300",
                                         "--path", Plugin(), "init|1"};
        args.insert(args.end(), calls.begin(), calls.end());
        std::vector<std::string> out;
        // The host runs in its own thread because env.Host returns only with the finished output.
        // The thread writes out and hostEnd by reference, so both may be read only after the join.
        std::thread host([&] {
            out = env.Host(args);
            *hostEnd = GetTickCount64();
        });
        HANDLE mapping = nullptr;
        ChannelBlock* block = WaitForUpdateFlag(mapping, 60000);
        // An early return here would destroy a joinable std::thread and end the whole test
        // program, so a missing block is recorded and the run goes on.
        EXPECT_NE(block, nullptr);
        // A reader in another process enters channel 1 during the swap: it waits, then finds
        // the pattern only the new file knows.
        const std::string readerOut = env.root.path() + "/reader.txt";
        fs::create_directories(env.host("C:\\Data"));
        Put("C:\\Data\\two.txt", testpatterns::kHarmlessTwo);
        // Without the trailing backslash, which would escape the closing quote in the command line
        // below.
        const std::string folder = env.install.substr(0, env.install.size() - 1);
        const ULONGLONG readerStart = GetTickCount64();
        HANDLE reader = env.StartAs(testsupport::tests_bin_dir() + "/ea_child", "S-1-5-18", 0,
                                    "scan \"" + folder + "\" \"" + folder +
                                        "\" C:\\Data\\two.txt " + readerOut);
        EXPECT_EQ(WaitForSingleObject(reader, 60000), WAIT_OBJECT_0);
        *readerWait = GetTickCount64() - readerStart;
        DWORD readerExit = 99;
        GetExitCodeProcess(reader, &readerExit);
        EXPECT_EQ(readerExit, 0u);
        host.join();
        if (block)
            UnmapViewOfFile(block);
        if (mapping)
            CloseHandle(mapping);
        EXPECT_EQ(ReadAll(readerOut), std::string(testpatterns::kNameTwo) + "\n");
        return out;
    }

    AgentRoot env{true};
    const std::string original = SignatureFile(7, false);
};

TEST_F(AgentSignatureRoad, MainFileInstalledWhileAReaderWaitsThenReloadAndMemoryScan) {
    env.StartRecordingManager();
    const std::string fresh = SignatureFile(8, true);
    Put("C:\\Downloads\\klt.sig", fresh);
    ULONGLONG hostStart = GetTickCount64(), hostEnd = 0, readerWait = 0;
    std::vector<std::string> out = InstallWhileAReaderScans(
        {"upd.types", "upd.update|1|0|C:\\Downloads\\klt.sig|0", "upd.info|1|0", "fini"}, &hostEnd,
        &readerWait);
    // Two lines come before the answers to the caller's calls: four calls give six lines, and the
    // first answer is out[2].
    ASSERT_EQ(out.size(), 6u) << ::testing::PrintToString(out);
    EXPECT_EQ(out[2], "upd.types -> 0 1:0 32:0 2048:7");
    EXPECT_EQ(out[3].substr(0, 39), "upd.update -> 0 2026-12-16 00:00:00 v8 ");
    EXPECT_EQ(out[4].substr(0, 37), "upd.info -> 0 2026-12-16 00:00:00 v8 ");
    EXPECT_EQ(out[5], "fini -> 0");
    EXPECT_EQ(Installed(), fresh);
    // The manager program's entries (its protection flag is not part of a DACL-only copy).
    std::string managerDacl = Dacl(env.install + "GuardSvc.exe");
    // Makes sure that the three characters cut off next are D:P, so that D:P(A;;FA;;;SY) becomes
    // D:(A;;FA;;;SY) and no entry is lost.
    ASSERT_EQ(managerDacl.substr(0, 3), "D:P");
    EXPECT_EQ(Dacl(env.install + "klt.sig"), "D:" + managerDacl.substr(3));
    // One reload of the signature modules and one memory scan, after the last finalisation.
    EXPECT_EQ(env.ManagerCalls(), (std::vector<std::string>{"reload|4456449"}));
    EXPECT_EQ(Scans(), (std::vector<std::string>{"init", "config|1|0|0|1|10||", "item|1|(null)",
                                                 "item|8|(null)", "process", "finalize"}));
    SYSTEMTIME date{};
    DWORD size = sizeof date;
    ASSERT_TRUE(RegReadBinary(HKEY_LOCAL_MACHINE, kProductKeyPath, "SigFileDate", &date, &size));
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(date.wYear, 2026);
    EXPECT_EQ(date.wMonth, 12);
    EXPECT_EQ(date.wDay, 16);
    std::printf("end-to-end install (host start to exit): %llu ms, reader's wait: %llu ms\n",
                static_cast<unsigned long long>(hostEnd - hostStart),
                static_cast<unsigned long long>(readerWait));
    RecordProperty("install_ms", std::to_string(hostEnd - hostStart));
    RecordProperty("reader_wait_ms", std::to_string(readerWait));
}

// A patch of the installed file: the reader in another process waits for the patched file too.
TEST_F(AgentSignatureRoad, PatchInstalledWhileAReaderWaits) {
    // Built from the same number, date and signatures as the target of the patch, so the patched
    // file must equal it byte for byte. The patch starts from original, the installed file; the
    // last field of the call is 1 for a patch and 0 for a whole file.
    const std::string next = vrx::build_sigfile(vrx::standard_sigfile(9, 20261217, Ndb(true)));
    Put("C:\\Downloads\\klt.pat",
        vrx::make_patch(original, vrx::standard_sigfile(9, 20261217, Ndb(true))));
    ULONGLONG hostEnd = 0, readerWait = 0;
    std::vector<std::string> out = InstallWhileAReaderScans(
        {"upd.update|1|0|C:\\Downloads\\klt.pat|1", "fini"}, &hostEnd, &readerWait);
    ASSERT_EQ(out.size(), 4u) << ::testing::PrintToString(out);
    EXPECT_EQ(out[2].substr(0, 35), "upd.update -> 0 2026-12-17 00:00:00");
    EXPECT_EQ(Installed(), next);
}

TEST_F(AgentSignatureRoad, DamagedDownloadsChangeNothingAndAPatchApplies) {
    std::string corrupt = SignatureFile(8, true);
    // One flipped bit, for example 0x41 to 0x01, leaves the length as it was, so the size alone
    // cannot give the damage away.
    corrupt[corrupt.size() / 2] ^= 0x40;
    const std::string fresh = SignatureFile(8, true);
    struct Case {
        const char* what;
        std::string bytes; // empty: no file at all
        int result;
    } cases[] = {
        {"truncated", fresh.substr(0, fresh.size() - 1), 3002},
        {"corrupt", corrupt, 3002},
        {"foreign", "MZ this is no signature file at all", 3002},
        {"header only", fresh.substr(0, 64), 3002},
        {"missing", "", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's download, so that the missing case has no file at all;
        // removing an absent file is not an error.
        fs::remove(env.host("C:\\Downloads\\klt.sig"));
        if (!c.bytes.empty())
            Put("C:\\Downloads\\klt.sig", c.bytes);
        auto out = env.Host(
            {"--path", Plugin(), "init|1", "upd.update|1|0|C:\\Downloads\\klt.sig|0", "fini"});
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[2].rfind("upd.update -> " + std::to_string(c.result) + " ", 0), 0u) << out[2];
        EXPECT_EQ(Installed(), original);
    }
    // The refused installs have not started a memory scan; the count further down relies on this
    // empty log.
    EXPECT_TRUE(Scans().empty());

    // A patch written by mksigfile from the installed file; one made for another base is
    // refused.
    std::string ndb = env.root.path() + "/next.ndb";
    std::ofstream(ndb) << Ndb(true);
    std::string base = env.host(env.install + "klt.sig");
    std::string patch = env.host("C:\\Downloads\\klt.pat");
    // Number 9 and date 20261217 are those of the file built in memory further down, so the tool
    // and the library must come to the same bytes.
    std::string cmd = "'" + testsupport::build_bin_dir() + "/../tools/mksigfile' -o '" + patch +
                      "' -n 9 -d 20261217 --ndb '" + ndb + "' --patch-from '" + base + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string otherBase = SignatureFile(6, false);
    Put("C:\\Downloads\\other.pat",
        vrx::make_patch(otherBase, vrx::standard_sigfile(9, 20261217, Ndb(true))));
    // The refused patch goes first in the same host: klt.pat can apply after it only if the
    // installed file is still the base that it was made from.
    auto out = env.Host({"--path", Plugin(), "init|1", "upd.update|1|0|C:\\Downloads\\other.pat|1",
                         "upd.update|1|0|C:\\Downloads\\klt.pat|1", "fini"});
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[2].substr(0, 19), "upd.update -> 3002 ");
    EXPECT_EQ(out[3].substr(0, 39), "upd.update -> 0 2026-12-17 00:00:00 v9 ");
    EXPECT_EQ(Installed(), vrx::build_sigfile(vrx::standard_sigfile(9, 20261217, Ndb(true))));
    EXPECT_FALSE(fs::exists(env.host(env.install + "Klt_Sig.Bak")));
    // Six lines are one whole scan, from init to finalize: the patch that applied caused it, the
    // refused one added nothing.
    EXPECT_EQ(Scans().size(), 6u);

    // The extended file goes through channel 2.
    const std::string extended = SignatureFile(3, false, 20261215);
    // Dated 20261215, before the main file's 20261217, so that the date in the answer shows which
    // file it came from.
    Put("C:\\Downloads\\kltexp.sig", extended);
    out = env.Host({"--path", Plugin(), "init|1", "upd.update|1024|1|C:\\Downloads\\kltexp.sig|0",
                    "upd.info|1024|1", "upd.update|1024|2|C:\\Downloads\\kltexp.sig|0", "fini"});
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[2].substr(0, 16), "upd.update -> 0 ");
    // The newer date of the main file is what the agent sees for the extended file.
    EXPECT_EQ(out[3].substr(0, 35), "upd.info -> 0 2026-12-17 00:00:00 v");
    EXPECT_EQ(out[4].substr(0, 19), "upd.update -> 3000 ");
    EXPECT_EQ(Installed("kltexp.sig"), extended);
}

// Ends the host while the update flag is set, when it can no longer clean up, and checks both that
// the old file is whole and that a new host can finish the install.
TEST_F(AgentSignatureRoad, HostKilledInTheMiddleThenTheNextInstallSucceeds) {
    const std::string fresh = SignatureFile(8, true);
    Put("C:\\Downloads\\klt.sig", fresh);
    // Started directly and not through env.Host, because the test needs the process handle to end
    // it; the slowed copy leaves time for that.
    std::string line = "\"" + testsupport::tests_bin_dir() + "/AgentHost.exe\" --control \"" +
                       env.install + "vrxvfs.dll|VFSCopy|4|3000\" --path \"" + Plugin() +
                       "\" init|1 \"upd.update|1|0|C:\\Downloads\\klt.sig|0\" fini";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi));
    HANDLE mapping = nullptr;
    ChannelBlock* block = WaitForUpdateFlag(mapping, 60000);
    EXPECT_NE(block, nullptr);
    TerminateProcess(pi.hProcess, 9);
    // TerminateProcess can return before the process is gone; the file is compared only after the
    // wait.
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // A named mapping lives as long as someone holds it, so it is released before the next host
    // starts.
    if (block)
        UnmapViewOfFile(block);
    if (mapping)
        CloseHandle(mapping);
    // Whole contents, the old ones.
    EXPECT_EQ(Installed(), original);
    auto out =
        env.Host({"--path", Plugin(), "init|1", "upd.update|1|0|C:\\Downloads\\klt.sig|0", "fini"});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[2].substr(0, 16), "upd.update -> 0 ");
    EXPECT_EQ(Installed(), fresh);
}

} // namespace
