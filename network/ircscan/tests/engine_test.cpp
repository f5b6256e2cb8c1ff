// ctest-label: peer
// The anti-malware context's walks and virtual-file reads through the engine access layer:
// the installed EngineAccess.dll over its recording libraries, the callbacks taken from the
// context the anti-malware stand-in received for a relayed block.
#include "host.h"

#include "engine_access/engine_access.h"
#include "recorder.h"

#include <filesystem>
#include <sstream>
#include <vector>
#include "support/tree_path.h"

namespace irctest {
namespace {

using W = intptr_t;

class IrcEngine : public IrcHost {
protected:
    void BeforeLoad() override {
        namespace fs = std::filesystem;
        for (const char* name : {"vrxvfs.dll", "vrxfss.dll", "VRXUTIL.dll", "VRXALLOC.dll"})
            fs::copy_file(std::string(EA_TESTLIB_DIR) + "/" + name, root_.host(install_ + name),
                          fs::copy_options::overwrite_existing);
    }
    void TearDown() override {
        if (engine_)
            free_(engine_);
        if (ea_)
            FreeLibrary(ea_);
        IrcHost::TearDown();
    }
    // Relays one block with the anti-malware pass on and keeps the callbacks it was given.
    void TakeCallbacks() {
        cfg_(STANDIN_SET, "item45", 1, nullptr, 0);
        Start();
        SendText(client_, "PING a\r\n");
        ReadUntil(server_, "\r\n");
        Finish();
        std::istringstream words(Record(amw_, 0, "stream"));
        for (std::string w; words >> w;)
            stream_.push_back(static_cast<W>(std::stoull(w, nullptr, 16)));
        ASSERT_EQ(stream_.size(), 18u);
        ea_ = LoadLibraryExA((install_ + "EngineAccess.dll").c_str(), nullptr,
                             LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(ea_, nullptr);
        auto init = reinterpret_cast<decltype(&AS_InitializeAnalysisSystem)>(
            GetProcAddress(ea_, "AS_InitializeAnalysisSystem"));
        free_ = reinterpret_cast<decltype(&AS_FreeAnalysisSystem)>(
            GetProcAddress(ea_, "AS_FreeAnalysisSystem"));
        auto fss = reinterpret_cast<decltype(&FSS_InitializeFileScanningSubsystem)>(
            GetProcAddress(ea_, "FSS_InitializeFileScanningSubsystem"));
        ASSERT_TRUE(init && free_ && fss);
        engine_ = init(nullptr, nullptr, 1);
        ASSERT_NE(engine_, nullptr);
        ASSERT_EQ(fss(engine_, 0, 0), 0);
    }

public:
    template <class... A> W Call(int index, A... args) {
        using Fn = W (*)(A...);
        return reinterpret_cast<Fn>(stream_[index])(args...);
    }

protected:
    HMODULE ea_ = nullptr;
    void* engine_ = nullptr;
    decltype(&AS_FreeAnalysisSystem) free_ = nullptr;
    std::vector<W> stream_;
};

TEST_F(IrcEngine, WalksAndReadsReachTheEngineUnchanged) {
    TakeCallbacks();
    const W e = reinterpret_cast<W>(engine_);
    int found = 7;
    int* out = &found;
    const W kRecord = -1; // the callback's own 12-byte record: any non-null address
    struct Case {
        const char* what;
        int index;
        std::vector<W> args;  // after the valid flag and the engine context
        const char* outside;  // the outside function reached
        std::vector<W> words; // what it gets after its family handle
    } cases[] = {
        {"first MIME", 6, {0x101, 0x103}, "FSSFindFirstMIME", {0x101, kRecord, 0x103}},
        {"next MIME", 7, {0x201, 9}, "FSSFindNextMIME", {0x201, kRecord}},
        {"close MIME", 8, {0x301}, "FSSFindCloseMIME", {0x301}},
        {"first packed", 9, {0x401, 0x403}, "FSSFindFirstPacked", {0x401, kRecord, 0x403}},
        {"next packed", 10, {0x501, 9}, "FSSFindNextPacked", {0x501, kRecord}},
        {"close packed", 11, {0x601}, "FSSFindClosePacked", {0x601}},
        {"file length", 13, {0x701}, "VFSFilelength", {0x701}},
        {"seek", 14, {0x801, 0x802, 0x803}, "VFSSeek", {0x801, 0x802, 0x803}},
        {"read", 15, {0x901, 0x902, 0x903, 0x904}, "VFSRead", {0x901, 0x902, 0x903, 0x904}},
        {"information", 16, {0xA01, 0xA02, 0xA03}, "VFSGetInfoInt", {0xA01, 0xA02, 0xA03}},
        {"MIME read",
         17,
         {0xB01, 0xB02, 0xB03, 0xB04},
         "FSSMIMERead",
         {0xB01, 0xB02, 0xB03, 0xB04}},
        {"stream text",
         17,
         {0xC01, 0x123400, 0xC03, 0xC04},
         "VFSGetInfoString",
         {0xC01, 1, 0xC03, 0xC04}},
    };
    auto invoke = [&](const Case& c, W valid) {
        const std::vector<W>& a = c.args;
        const bool walk = c.index == 6 || c.index == 7 || c.index == 9 || c.index == 10;
        if (walk)
            return Call(c.index, valid, e, a[0], a[1], out);
        switch (a.size()) {
        case 1:
            return Call(c.index, valid, e, a[0]);
        case 3:
            return Call(c.index, valid, e, a[0], a[1], a[2]);
        default:
            return Call(c.index, valid, e, a[0], a[1], a[2], a[3]);
        }
    };
    W answer = 0x1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + " " + c.what);
        ea_rec_reset();
        ea_rec_answer(c.outside, ++answer);
        invoke(c, 0); // without the valid flag the engine is not asked
        EXPECT_EQ(ea_rec_count(c.outside), 0);
        found = 7;
        EXPECT_EQ(invoke(c, 1), answer);
        intptr_t args[9];
        ASSERT_TRUE(ea_rec_last(c.outside, args)) << ea_rec_names();
        for (size_t i = 0; i < c.words.size(); ++i) {
            if (c.words[i] == kRecord) {
                EXPECT_NE(args[1 + i], 0) << "the record, word " << i;
            } else {
                EXPECT_EQ(args[1 + i], c.words[i]) << "word " << i;
            }
        }
        if (c.words.size() > 1 && c.words[1] == kRecord) {
            EXPECT_EQ(found, 0); // the record still says: nothing of a usable kind
        }
    }
    // The message walk marks its file as MIME first.
    intptr_t args[9];
    ea_rec_reset();
    Call(6, W{1}, e, W{0x101}, W{0x103}, out);
    ASSERT_TRUE(ea_rec_last("VFSSetInfoInt", args));
    EXPECT_EQ(args[1], 0x101);
    EXPECT_EQ(args[2], 200);
    EXPECT_EQ(args[3], 1);
}

} // namespace
} // namespace irctest
