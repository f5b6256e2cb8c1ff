// A session over the real engine access layer and analysis stand-ins, installed into a fresh
// machine root with a signature file of harmless test patterns, a notifier whose callback
// records what the objects report, and helpers to open files as virtual files.
#pragma once

#include "malware/malware.h"
#include "notify/notifier.h"
#include "objects/analizable.h"
#include "session/bindings.h"
#include "session/session.h"
#include "standin_control.h"
#include "test_patterns.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace objtest {

using namespace scancore;

// What the client saw of one object report (message 128).
struct Report {
    uint32_t kind = 0, result = 0, error = 0, count = 0;
    std::string path;
    std::vector<std::string> chain; // names along the chain to its null end
};

struct Seen {
    std::vector<Report> reports;
    int detections = 0;                                // message 2
    std::vector<std::pair<uint32_t, uint32_t>> events; // message 64: event, value
};

inline int WINAPI Record(int message, void* record, void* context) {
    auto* seen = static_cast<Seen*>(context);
    if (message == msg::kObjectResult) {
        auto* r = static_cast<ObjectResultRecord*>(record);
        Report rep;
        rep.kind = r->object->kind;
        rep.result = r->object->result;
        rep.error = r->object->error;
        rep.count = r->count;
        rep.path = r->object->path ? r->object->path : "";
        for (auto* d = static_cast<const MalwareDetectionRecord*>(r->chain); d; d = d->next)
            rep.chain.push_back(d->name ? d->name : "");
        seen->reports.push_back(rep);
    } else if (message == msg::kDetection) {
        ++seen->detections;
    } else if (message == msg::kEvent) {
        auto* e = static_cast<EventRecord*>(record);
        seen->events.emplace_back(e->event, e->value);
    }
    return 0;
}

// A base object with the counters and answers of a plain kind, and a way to put it into a
// state directly.
class TestObject : public Analizable {
public:
    TestObject(EA_WORD content, AnalysisSystem& s, AnalysisNotifier& n)
        : Analizable(content, s, n, nullptr, objclass::kDiskFile, objkind::kPlainFile, 0) {}
    uint32_t GetCounterBase() override { return 3; }
    uint32_t GetObjectAnswers() override { return 0xFF; }
    void Force(int32_t s) {
        state_ = s;
        info_.result = s == state::kRemoved ? 4u : uint32_t(s);
    }
};

class ObjectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        static bool registered = false;
        if (!registered) {
            RegisterMalwareKinds();
            registered = true;
        }
        install_ = testsupport::install_build();
        std::filesystem::create_directories(root_.host("C:\\Data"));
        Put(install_ + "klt.sig", testpatterns::test_sigfile());
        Put("C:\\Data\\eicar.com", testpatterns::test_file());
        Put("C:\\Data\\clean.txt", "nothing to see here");
        Put("C:\\Data\\one.txt", std::string("head ") + testpatterns::kHarmlessOne + " tail");
        AnalysisSystemInitData init{};
        init.size = sizeof init;
        std::strncpy(init.libraryFolder, install_.c_str(), sizeof init.libraryFolder - 1);
        std::strncpy(init.signatureFolder, install_.c_str(), sizeof init.signatureFolder - 1);
        session_ = std::make_unique<AnalysisSystem>(init);
        Set(0x2001, uintptr_t(&Record));
        Set(0x2002, 0xFFFFFFFFu);
        Set(0x2003, uintptr_t(&seen_));
        notifier_ = std::make_unique<AnalysisNotifier>(*session_);
    }
    void TearDown() override {
        for (EA_WORD vf : opened_)
            session_->As().AS_VFClose(session_->Context(), vf);
        notifier_.reset();
        session_.reset();
    }

    void Put(const std::string& windows, const std::string& content) {
        std::ofstream(root_.host(windows), std::ios::binary | std::ios::trunc) << content;
    }
    void Set(uint32_t id, uintptr_t value) {
        ASSERT_EQ(session_->LockConfiguration()->SetAnalysisOption(id, value), 0) << id;
    }
    // A disk file opened for reading, closed at the end of the test.
    EA_WORD Open(const std::string& windows) {
        EA_WORD vf = reinterpret_cast<EA_WORD>(session_->As().AS_VFOpen(
            session_->Context(), EA_WORD("DIS"), EA_WORD(windows.c_str()), EA_WORD("rb")));
        EXPECT_NE(vf, 0) << windows;
        if (vf)
            opened_.push_back(vf);
        return vf;
    }
    void InfoInt(EA_WORD vf, int id, int value) {
        ASSERT_EQ(session_->As().AS_VFSetInfoInt(session_->Context(), vf, id, value), 0) << id;
    }
    void InfoText(EA_WORD vf, int id, const std::string& text) {
        ASSERT_EQ(session_->As().AS_VFSetInfoString(
                      session_->Context(), vf, id, EA_WORD(text.c_str()), EA_WORD(text.size() + 1)),
                  0)
            << id;
    }
    // The test control of an analysis stand-in loaded by the layer in this process.
    int Control(const char* dll, const char* control, int command, const char* name,
                long long value = 0) {
        HMODULE m = GetModuleHandleA(dll);
        EXPECT_NE(m, nullptr) << dll;
        if (!m)
            return -1;
        auto f = reinterpret_cast<int (*)(int, const char*, long long, char*, unsigned)>(
            GetProcAddress(m, control));
        EXPECT_NE(f, nullptr) << control;
        return f ? f(command, name, value, nullptr, 0) : -1;
    }

    testsupport::TempRoot root_;
    std::string install_;
    Seen seen_;
    std::unique_ptr<AnalysisSystem> session_;
    std::unique_ptr<AnalysisNotifier> notifier_;
    std::vector<EA_WORD> opened_;
};

} // namespace objtest
