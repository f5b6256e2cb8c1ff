// Fixture of the walker and run-loop tests: a machine root whose drive table the test sets (the
// host's own drive is taken away), the real engine access layer, analysis stand-ins and scan
// engine with the test signature file in the library folder, the recording quarantine manager,
// a session over them, a caller that keeps the events and item phases it is
// sent, and analysable objects made by the walkers that record what they were given and answer
// as the test scripts them.
#pragma once

#include "enumerators/fs_enumerators.h"
#include "items/items.h"
#include "notify/notifier.h"
#include "objects/analizable.h"
#include "session/session.h"

#include "kernel/paths.h"
#include "recorder.h"
#include "support/machine_root.h"
#include "test_patterns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "support/tree_path.h"

namespace walkertest {

inline const char* const kFolder = "C:\\Program Files\\Test\\";
inline const char* const kLibraries[] = {"EngineAccess.dll", "VRXUTIL.dll", "VRXALLOC.dll",
                                         "vrxvfs.dll",       "vrxfss.dll",  "vrxscs.dll",
                                         "vrxavs.dll",       "vrxmdfs.dll", "QMNEngAv.dll"};

inline std::string Host(const std::string& windows) {
    std::string host;
    winlayer::host_path(windows.c_str(), host);
    return host;
}

inline void Put(const std::string& windows, const std::string& content = "x") {
    std::string host = Host(windows);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
}

inline std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return tolower(c); });
    return s;
}

// What the caller was sent: events (message 64) and item phases (message 512) in order.
struct Sent {
    int message;
    uint32_t a; // event or item type
    uint32_t b; // value or phase
    bool operator==(const Sent&) const = default;
};

class Caller {
public:
    // Answer of the callback (0 goes on); the default answers 0 and says yes to message 16.
    std::function<int(int message, void* record)> answer;

    static int WINAPI Callback(int message, void* record, void* context) {
        auto* self = static_cast<Caller*>(context);
        {
            std::lock_guard<std::mutex> hold(self->mu_);
            ++self->counts_[message];
        }
        if (message == scancore::msg::kEvent || message == scancore::msg::kItemPhase) {
            uint32_t words[3];
            memcpy(words, record, sizeof words);
            std::lock_guard<std::mutex> hold(self->mu_);
            self->sent_.push_back({message, words[1], words[2]});
        }
        return self->answer ? self->answer(message, record) : 0;
    }
    std::vector<Sent> All() {
        std::lock_guard<std::mutex> hold(mu_);
        return sent_;
    }
    std::vector<Sent> Of(int message) {
        std::vector<Sent> out;
        for (const Sent& s : All())
            if (s.message == message)
                out.push_back(s);
        return out;
    }
    std::vector<uint32_t> Errors() {
        std::vector<uint32_t> out;
        for (const Sent& s : Of(scancore::msg::kEvent))
            if (s.a == scancore::event::kError)
                out.push_back(s.b);
        return out;
    }
    // How many messages of a code were sent.
    int Count(int message) {
        std::lock_guard<std::mutex> hold(mu_);
        return counts_[message];
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(mu_);
        sent_.clear();
        counts_.clear();
    }

private:
    std::mutex mu_;
    std::vector<Sent> sent_;
    std::map<int, int> counts_;
};

// One analysed object as the fake saw it when Analyse was called.
struct Made {
    std::string path; // full path of its content, as the engine access layer names it
    uint32_t objectClass = 0;
    uint32_t value = 0;
    int access = 0;
    bool folderMark = false;
};

// How the fake answers for one path (lower case).
struct Script {
    int result = 0;
    bool exclusive = false;
    std::string secondPass;   // a name to analyse again for update
    bool callerStops = false; // the caller answers stop to a notice the object sends
};

class FakeObjects;

class FakeObject : public scancore::Analizable {
public:
    FakeObject(FakeObjects& owner, EA_WORD content, scancore::AnalysisSystem& session,
               scancore::AnalysisNotifier& notifier, uint32_t objectClass, uint32_t value)
        : Analizable(content, session, notifier, nullptr, objectClass, 0x30001, value),
          owner_(owner), class_(objectClass), value_(value) {
        char path[MAX_PATH] = {};
        if (content && session.VFGetInfoString(content, 2, path, sizeof path) == 0)
            path_ = path;
    }
    int Analyse() override;
    bool NeedsExclusiveAccess() override;
    uint32_t GetCounterBase() override { return 3; }
    uint32_t GetObjectAnswers() override { return 0; }

private:
    FakeObjects& owner_;
    std::string path_;
    uint32_t class_;
    uint32_t value_;
};

// The makers the walkers under test use: every object is a FakeObject of the current set.
class FakeObjects {
public:
    FakeObjects() { current_ = this; }
    ~FakeObjects() { current_ = nullptr; }

    std::map<std::string, Script> scripts;
    std::vector<Made> made;

    const scancore::ObjectMakers* Makers() const { return &makers_; }
    std::vector<std::string> Paths() const {
        std::vector<std::string> out;
        for (const Made& m : made)
            out.push_back(m.path);
        return out;
    }
    const Script* ScriptOf(const std::string& path) const {
        auto it = scripts.find(Lower(path));
        return it == scripts.end() ? nullptr : &it->second;
    }

private:
    static scancore::AnalizablePtr File(EA_WORD content, scancore::AnalysisSystem& session,
                                        scancore::AnalysisNotifier& notifier,
                                        scancore::CpuLimiterClient*, uint32_t objectClass,
                                        uint32_t value, int, const scancore::Text&) {
        return std::make_unique<FakeObject>(*current_, content, session, notifier, objectClass,
                                            value);
    }
    static scancore::AnalizablePtr Boot(EA_WORD content, scancore::AnalysisSystem& session,
                                        scancore::AnalysisNotifier& notifier,
                                        scancore::CpuLimiterClient*, uint32_t objectClass,
                                        uint32_t value, int) {
        return std::make_unique<FakeObject>(*current_, content, session, notifier, objectClass,
                                            value);
    }
    static inline FakeObjects* current_ = nullptr;
    scancore::ObjectMakers makers_{&File, &Boot};
};

inline int FakeObject::Analyse() {
    owner_.made.push_back({path_, class_, value_, AccessMode(), FolderMark()});
    if (const Script* s = owner_.ScriptOf(path_)) {
        if (!s->secondPass.empty()) { // asks for a second pass without a handle of its own
            writableReopening_ = true;
            currentName_ = s->secondPass;
        }
        if (s->callerStops)
            Notifier().SendEvent(scancore::event::kWarning, 2);
        return s->result;
    }
    return 0;
}

inline bool FakeObject::NeedsExclusiveAccess() {
    const Script* s = owner_.ScriptOf(path_);
    return s && s->exclusive;
}

inline void CopyField(char* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

class WalkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        // Only the drives a test lays out: the host's own file system is not one of them.
        fs::remove(root_.path() + "/drives/z");
        std::string host = Host(kFolder);
        fs::create_directories(host);
        for (const char* file : kLibraries)
            fs::copy_file(testsupport::build_bin_dir() + "/" + file, host + "/" + file,
                          fs::copy_options::overwrite_existing);
        // The test signature file, so that the scan engine can be created.
        Put(std::string(kFolder) + "klt.sig",
            vrx::build_sigfile(vrx::standard_sigfile(7, 20261216, testpatterns::test_ndb(),
                                                     testpatterns::test_hdb())));
        // The quarantine manager that every run binds.
        fs::copy_file(std::string(SCANCORE_TESTLIB_DIR) + "/QuarManager.dll",
                      host + "/QuarManager.dll", fs::copy_options::overwrite_existing);
        ea_rec_reset();
    }
    void TearDown() override {
        notifier_.reset();
        session_.reset();
    }

    // A drive of the given kind ("fixed", "removable", "remote", "cdrom", "unknown").
    void Drive(char letter, const char* kind) {
        std::string lower(1, char(tolower(letter)));
        std::filesystem::create_directories(root_.path() + "/drives/" + lower);
        std::ofstream(root_.path() + "/drives/" + lower + ".drive") << "type=" << kind << "\n";
    }

    scancore::AnalysisSystem& Open() {
        scancore::AnalysisSystemInitData init{};
        init.size = sizeof init;
        CopyField(init.libraryFolder, sizeof init.libraryFolder, kFolder);
        CopyField(init.signatureFolder, sizeof init.signatureFolder, kFolder);
        CopyField(init.identity1, sizeof init.identity1, "walker-test");
        CopyField(init.identity2, sizeof init.identity2, "1000-test");
        session_ = std::make_unique<scancore::AnalysisSystem>(init);
        EXPECT_EQ(Set(8193, reinterpret_cast<uintptr_t>(&Caller::Callback)), 0);
        EXPECT_EQ(Set(8194, 0xFFFFFFFF), 0);
        EXPECT_EQ(Set(8195, reinterpret_cast<uintptr_t>(&caller_)), 0);
        // The scan engine is bound once per process, from the first session's folder: name this
        // root's signatures for it.
        EXPECT_EQ(Set(28678, reinterpret_cast<uintptr_t>("C:\\Program Files\\Test")), 0);
        notifier_ = std::make_unique<scancore::AnalysisNotifier>(*session_);
        return *session_;
    }
    int Set(uint32_t id, uintptr_t value) {
        return session_->LockConfiguration()->SetAnalysisOption(id, value);
    }
    // Runs a walker with the fake objects.
    bool Walk(scancore::ItemEnumerator& walker) {
        walker.SetObjectMakers(objects_.Makers());
        return walker.Run();
    }

    testsupport::TempRoot root_;
    std::unique_ptr<scancore::AnalysisSystem> session_;
    std::unique_ptr<scancore::AnalysisNotifier> notifier_;
    Caller caller_;
    FakeObjects objects_;
};

} // namespace walkertest
