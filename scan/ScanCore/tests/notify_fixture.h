// Fixture of the notifier and engine tests: a machine root with the engine access layer, the
// analysis stand-ins, the scanning engine and the counters library in one folder, a session
// over it with a signature file of harmless test patterns, and a caller whose callback keeps
// what each message carried.
#pragma once

#include "notify/notifier.h"
#include "objects/analizable.h"
#include "session/session.h"

#include "kernel/paths.h"
#include "support/machine_root.h"
#include "test_patterns.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace notifytest {

inline const char* const kFolder = "C:\\Program Files\\Test\\";
inline const char* const kSignatures = "C:\\Program Files\\Test\\Sig";
// Content of a made-up heuristic find and its name.
inline const char* const kHeuristicContent = "qs-harmless-pattern-heur:5e21aa";
inline const char* const kNameHeuristic = "Heuristics.Harmless.Three";

inline const char* const kLibraries[] = {
    "EngineAccess.dll", "VRXUTIL.dll", "VRXALLOC.dll", "vrxvfs.dll",   "vrxfss.dll",
    "vrxscs.dll",       "vrxavs.dll",  "vrxmdfs.dll",  "QMNEngAv.dll", "KLTCNTRS.DLL"};

inline std::string Host(const std::string& windows) {
    std::string host;
    winlayer::host_path(windows.c_str(), host);
    return host;
}

inline void Put(const std::string& windows, const std::string& content) {
    std::string host = Host(windows);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
}

// The test signature file with one heuristic pattern more.
inline std::string SignatureFile() {
    std::string ndb = testpatterns::test_ndb() + kNameHeuristic +
                      ":0:*:" + vrx::to_hex(kHeuristicContent, std::strlen(kHeuristicContent)) +
                      "\n";
    return vrx::build_sigfile(vrx::standard_sigfile(7, 20261216, ndb, testpatterns::test_hdb()));
}

// One message as the caller saw it (the fields of its record that the tests look at).
struct Seen {
    int message = 0;
    uint32_t size = 0;
    uint32_t a = 0, b = 0; // event/value, notice code, item type/phase, kind/action
    uint32_t changes = 0;  // message 1
    uint32_t itemNumber = 0, itemProgress = 0, overall = 0;
    std::string current; // message 1
    std::vector<uint32_t> blocks;
    const void* object = nullptr;
    const void* detail = nullptr; // message 2
    uint32_t count = 0;           // message 128
    const void* chain = nullptr;
    std::vector<uint8_t> buffer; // message 128 detail buffer
    bool hadBuffer = false;
    uint32_t result = 0; // messages 2 and 128: the result word of the object record
    uint32_t actionState = 0, handled = 0; // message 2: of the detail record
    std::vector<uint32_t> chainTypes;      // message 128: public types along the chain
    uint32_t allowed = 0;                  // message 4
    std::vector<uint8_t> data52;
};

class Caller {
public:
    // Answers of the callback; the default answers 0 and leaves the record as it is.
    std::function<int(int message, void* record)> answer;

    std::vector<Seen> Seen_() {
        std::lock_guard<std::mutex> hold(mu_);
        return seen_;
    }
    std::vector<Seen> Of(int message) {
        std::vector<Seen> out;
        for (const Seen& s : Seen_())
            if (s.message == message)
                out.push_back(s);
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(mu_);
        seen_.clear();
    }

    static int WINAPI Callback(int message, void* record, void* context) {
        auto* self = static_cast<Caller*>(context);
        self->Keep(message, record);
        return self->answer ? self->answer(message, record) : 0;
    }

private:
    void Keep(int message, void* record) {
        using namespace scancore;
        Seen s;
        s.message = message;
        std::memcpy(&s.size, record, sizeof s.size);
        switch (message) {
        case msg::kCounters: {
            auto* r = static_cast<const CountersRecord*>(record);
            s.changes = r->changes;
            s.itemNumber = r->itemNumber;
            s.itemProgress = r->itemProgress;
            s.overall = r->overallProgress;
            s.current = r->currentObject ? r->currentObject : "";
            s.blocks.assign(r->blocks, r->blocks + 270);
            s.a = r->itemCount;
            break;
        }
        case msg::kDetection: {
            auto* r = static_cast<const DetectionReport*>(record);
            s.object = r->object;
            s.detail = r->detail;
            s.a = r->flag;
            s.result = r->object ? r->object->result : 0;
            if (auto* d = static_cast<const MalwareDetectionRecord*>(r->detail)) {
                s.actionState = d->actionState;
                s.handled = d->extra[1];
            }
            break;
        }
        case msg::kQuestion: {
            auto* r = static_cast<const QuestionRecord*>(record);
            s.object = r->object;
            s.a = r->kind;
            s.b = r->action;
            s.allowed = r->allowed;
            s.data52.assign(r->data, r->data + 52);
            break;
        }
        case msg::kNotice:
            s.a = static_cast<const NoticeRecord*>(record)->code;
            break;
        case msg::kEvent: {
            auto* r = static_cast<const EventRecord*>(record);
            s.a = r->event;
            s.b = r->value;
            break;
        }
        case msg::kObjectResult: {
            auto* r = static_cast<const ObjectResultRecord*>(record);
            s.object = r->object;
            s.count = r->count;
            s.chain = r->chain;
            s.hadBuffer = r->detail != nullptr;
            s.result = r->object ? r->object->result : 0;
            auto* link = static_cast<const MalwareDetectionRecord*>(r->chain);
            for (int i = 0; link && i < 16; ++i, link = link->next)
                s.chainTypes.push_back(link->publicType);
            if (r->detail)
                s.buffer.assign(r->detail, r->detail + r->detailLength);
            break;
        }
        case msg::kItemPhase: {
            auto* r = static_cast<const ItemPhaseRecord*>(record);
            s.a = r->type;
            s.b = r->phase;
            break;
        }
        default:
            break;
        }
        std::lock_guard<std::mutex> hold(mu_);
        seen_.push_back(std::move(s));
    }

    std::mutex mu_;
    std::vector<Seen> seen_;
};

inline void CopyField(char* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        std::string host = Host(kFolder);
        fs::create_directories(host);
        for (const char* file : kLibraries)
            fs::copy_file(testsupport::build_bin_dir() + "/" + file, host + "/" + file,
                          fs::copy_options::overwrite_existing);
        Put(std::string(kSignatures) + "\\klt.sig", SignatureFile());
        Put(std::string(kFolder) + "klt.sig", SignatureFile());
    }
    void TearDown() override { session_.reset(); }

    // A session over the install folder; product is the second identity's leading number.
    scancore::AnalysisSystem& Open(const std::string& product = "1000") {
        scancore::AnalysisSystemInitData init{};
        init.size = sizeof init;
        CopyField(init.libraryFolder, sizeof init.libraryFolder, kFolder);
        CopyField(init.signatureFolder, sizeof init.signatureFolder, kFolder);
        CopyField(init.identity1, sizeof init.identity1, "notify-test");
        CopyField(init.identity2, sizeof init.identity2, product + "-test");
        session_ = std::make_unique<scancore::AnalysisSystem>(init);
        return *session_;
    }
    int Set(uint32_t id, uintptr_t value) {
        return session_->LockConfiguration()->SetAnalysisOption(id, value);
    }
    // Points the session's callback at the caller with the given mask.
    void Listen(uint32_t mask) {
        ASSERT_EQ(Set(8193, reinterpret_cast<uintptr_t>(&Caller::Callback)), 0);
        ASSERT_EQ(Set(8194, mask), 0);
        ASSERT_EQ(Set(8195, reinterpret_cast<uintptr_t>(&caller_)), 0);
    }

    testsupport::TempRoot root_;
    std::unique_ptr<scancore::AnalysisSystem> session_;
    Caller caller_;
};

} // namespace notifytest
