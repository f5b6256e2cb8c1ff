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
        const char* outside;
        W answer;
        std::vector<W> words; // what the outside function gets after its family handle
        W (*call)(IrcEngine&, W valid, W engine, int* out);
    } cases[] = {
        {"6 first MIME",
         6,
         "FSSFindFirstMIME",
         0x61,
         {0x101, kRecord, 0x103},
         [](IrcEngine& t, W v, W e, int* o) { return t.Call(6, v, e, W{0x101}, W{0x103}, o); }},
        {"7 next MIME",
         7,
         "FSSFindNextMIME",
         0x71,
         {0x201, kRecord},
         [](IrcEngine& t, W v, W e, int* o) { return t.Call(7, v, e, W{0x201}, W{9}, o); }},
        {"8 close MIME",
         8,
         "FSSFindCloseMIME",
         0x81,
         {0x301},
         [](IrcEngine& t, W v, W e, int*) { return t.Call(8, v, e, W{0x301}); }},
        {"9 first packed",
         9,
         "FSSFindFirstPacked",
         0x91,
         {0x401, kRecord, 0x403},
         [](IrcEngine& t, W v, W e, int* o) { return t.Call(9, v, e, W{0x401}, W{0x403}, o); }},
        {"10 next packed",
         10,
         "FSSFindNextPacked",
         0xA1,
         {0x501, kRecord},
         [](IrcEngine& t, W v, W e, int* o) { return t.Call(10, v, e, W{0x501}, W{9}, o); }},
        {"11 close packed",
         11,
         "FSSFindClosePacked",
         0xB1,
         {0x601},
         [](IrcEngine& t, W v, W e, int*) { return t.Call(11, v, e, W{0x601}); }},
        {"13 file length",
         13,
         "VFSFilelength",
         0xD1,
         {0x701},
         [](IrcEngine& t, W v, W e, int*) { return t.Call(13, v, e, W{0x701}); }},
        {"14 seek",
         14,
         "VFSSeek",
         0xE1,
         {0x801, 0x802, 0x803},
         [](IrcEngine& t, W v, W e, int*) {
             return t.Call(14, v, e, W{0x801}, W{0x802}, W{0x803});
         }},
        {"15 read",
         15,
         "VFSRead",
         0xF1,
         {0x901, 0x902, 0x903, 0x904},
         [](IrcEngine& t, W v, W e, int*) {
             return t.Call(15, v, e, W{0x901}, W{0x902}, W{0x903}, W{0x904});
         }},
        {"16 information",
         16,
         "VFSGetInfoInt",
         0x111,
         {0xA01, 0xA02, 0xA03},
         [](IrcEngine& t, W v, W e, int*) {
             return t.Call(16, v, e, W{0xA01}, W{0xA02}, W{0xA03});
         }},
        {"17 MIME read",
         17,
         "FSSMIMERead",
         0x121,
         {0xB01, 0xB02, 0xB03, 0xB04},
         [](IrcEngine& t, W v, W e, int*) {
             return t.Call(17, v, e, W{0xB01}, W{0xB02}, W{0xB03}, W{0xB04});
         }},
        {"17 stream text",
         17,
         "VFSGetInfoString",
         0x131,
         {0xC01, 1, 0xC03, 0xC04},
         [](IrcEngine& t, W v, W e, int*) {
             return t.Call(17, v, e, W{0xC01}, W{0x123400}, W{0xC03}, W{0xC04});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ea_rec_reset();
        ea_rec_answer(c.outside, c.answer);
        // Without the valid flag the engine is not asked.
        c.call(*this, 0, e, out);
        EXPECT_EQ(ea_rec_count(c.outside), 0);
        found = 7;
        EXPECT_EQ(c.call(*this, 1, e, out), c.answer);
        intptr_t args[9];
        ASSERT_TRUE(ea_rec_last(c.outside, args)) << ea_rec_names();
        for (size_t i = 0; i < c.words.size(); ++i) {
            if (c.words[i] == kRecord) {
                EXPECT_NE(args[1 + i], 0) << "the record, word " << i;
            } else {
                EXPECT_EQ(args[1 + i], c.words[i]) << "word " << i;
            }
        }
        if (c.index == 6 || c.index == 7 || c.index == 9 || c.index == 10) {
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
