// The forwarding exports against the recording libraries: every row of the export table
// reaches the outside function of the naming rule with the family handle and its words, at
// least as many words as the stand-in of that library declares, and the exports with their
// own rules answer as those rules say.
#include "fixture.h"
#include "standin_declarations.h"

#include <cstring>
#include <fstream>

using namespace eatest;

namespace {

// The naming rule, written independently of the table: the underscore after the family
// prefix goes; the virtual file system's exports become VFS<rest> ("ChSize" as "Chsize").
std::string OutsideName(const std::string& exp) {
    if (exp.rfind("AS_VF", 0) == 0) {
        std::string rest = exp.substr(5);
        if (rest == "ChSize")
            rest = "Chsize";
        return "VFS" + rest;
    }
    size_t u = exp.find('_');
    return exp.substr(0, u) + exp.substr(u + 1);
}

struct Row {
    const char* exp;
    const char* out;
    const char* kind;
    int words;
    const char* lib;
    int declared; // parameters of the stand-in's declaration, -1 without a stand-in
};

#define EA_ROW(exp, out, kind, n, req) {#exp, #out, #kind, n, EA_ROW_LIB, Parameters(&::out)},
#define EA_ROW_UNDECLARED(exp, out, kind, n, req) {#exp, #out, #kind, n, EA_ROW_LIB, -1},
const Row kRows[] = {
#define EA_ROW_LIB "vrxvfs"
    EA_VFS_ROWS(EA_ROW)
#undef EA_ROW_LIB
#define EA_ROW_LIB "vrxads"
        EA_ADS_ROWS(EA_ROW)
#undef EA_ROW_LIB
#define EA_ROW_LIB "vrxavs"
            EA_AVS_ROWS(EA_ROW)
#undef EA_ROW_LIB
#define EA_ROW_LIB "vrxmdfs"
                EA_MDFS_ROWS(EA_ROW)
#undef EA_ROW_LIB
#define EA_ROW_LIB "vrxmfs"
                    EA_MFS_ROWS(EA_ROW)
#undef EA_ROW_LIB
#define EA_ROW_LIB "vrxfss"
                        EA_FSS_ROWS(EA_ROW)
#undef EA_ROW_LIB
#define EA_ROW_LIB "vrxudna"
                            EA_UDNA_ROWS(EA_ROW)
#undef EA_ROW_LIB
#define EA_ROW_LIB "vrxscs"
                                EA_SCS_ROWS(EA_ROW)
#undef EA_ROW_LIB
#define EA_ROW_LIB "vrxmas"
                                    EA_MAS_ROWS(EA_ROW)
#undef EA_ROW_LIB
#define EA_ROW_LIB "QHS"
                                        EA_QHS_ROWS(EA_ROW_UNDECLARED)
#undef EA_ROW_LIB
#define EA_ROW_LIB "vrxsv"
                                            EA_SV_ROWS(EA_ROW)
#undef EA_ROW_LIB
};

using Word = intptr_t;
using Fn = Word (*)(void*, Word, Word, Word, Word, Word, Word, Word, Word);

class Facades : public EngineAccessTest {
protected:
    void SetUp() override {
        EngineAccessTest::SetUp();
        ctx_ = EA_BIND(AS_InitializeAnalysisSystem)(nullptr, nullptr, 1);
        ASSERT_NE(ctx_, nullptr);
        EXPECT_EQ(EA_BIND(AVS_InitializeAntiviralSubsystem)(ctx_, 0, 0), 0);
        EXPECT_EQ(EA_BIND(ADS_InitializeAnomalyDetectionSubsystem)(ctx_, 0, 0), 0);
        EXPECT_EQ(EA_BIND(MDFS_InitializeMalwareDefinitionFileSubsystem)(ctx_, 0, 5), 0);
        EXPECT_EQ(EA_BIND(MFS_InitializeMsgFilteringSubsystem)(ctx_, 0), 0);
        EXPECT_EQ(EA_BIND(FSS_InitializeFileScanningSubsystem)(ctx_, 0, 0), 0);
        EXPECT_EQ(EA_BIND(UDNA_InitializeUDNASubsystem)(ctx_, 0), 0);
        EXPECT_EQ(EA_BIND(SCS_InitializePurgixSubsystem)(ctx_, 0, 0), 0);
        EXPECT_EQ(EA_BIND(MAS_InitializeMalwareAdministrationSubsystem)(ctx_, 0, 0), 0);
        EXPECT_EQ(EA_BIND(QHS_InitializeQuarantineHandlingSubsystem)(ctx_, 5, 6), 0);
        EXPECT_EQ(EA_BIND(SV_Initialize)(ctx_), 0);
        // Every word points into this block, whose words are 1: records read through
        // argument 3 find a count above 0 and outputs land here.
        for (auto& w : block_)
            w = 1;
    }
    void TearDown() override {
        EA_BIND(AS_FreeAnalysisSystem)(ctx_);
        EngineAccessTest::TearDown();
    }
    Word word(int i) { return reinterpret_cast<Word>(&block_[i * 4]); }

    void* ctx_ = nullptr;
    Word block_[64];
};

TEST_F(Facades, EveryRowForwardsToItsOutsideFunction) {
    int forwarded = 0;
    for (const Row& r : kRows) {
        std::string kind = r.kind;
        SCOPED_TRACE(r.exp);
        bool variable = kind.rfind("VA", 0) == 0;
        if (kind == "OWN" || kind == "NONE")
            continue;
        // The words the outside function reads, by the stand-in's own declaration: the handle
        // first, and for a variable list its cursor last. The forwarder hands on at least those
        // (a stand-in may leave out trailing words it does not read).
        if (r.declared >= 0) {
            EXPECT_LE(r.declared - 1 - (variable ? 1 : 0), r.words) << "words of " << r.out;
        } else {
            EXPECT_STREQ(r.lib, "QHS"); // only the quarantine handler has no stand-in
        }
        EXPECT_EQ(OutsideName(r.exp), r.out);
        auto f = reinterpret_cast<Fn>(GetProcAddress(lib_, r.exp));
        ASSERT_NE(f, nullptr);
        ea_rec_reset();
        ea_rec_answer(r.out, 0x77);
        f(ctx_, word(1), word(2), word(3), word(4), word(5), word(6), word(7), word(8));
        intptr_t args[9];
        ASSERT_TRUE(ea_rec_last(r.out, args)) << ea_rec_names();
        EXPECT_NE(args[0], 0); // the family handle, never the context
        EXPECT_NE(args[0], reinterpret_cast<Word>(ctx_));
        for (int i = 0; i < r.words; ++i)
            EXPECT_EQ(args[1 + i], word(1 + i)) << "word " << i + 2;
        if (variable) {
            EXPECT_NE(args[1 + r.words], 0); // the cursor of the variable list
        }
        ++forwarded;
    }
    EXPECT_GT(forwarded, 150);
}

TEST_F(Facades, ResultsPassThroughByKind) {
    ea_rec_answer("AVSGetConfigInt", 0x12345678);
    EXPECT_EQ(EA_BIND(AVS_GetConfigInt)(ctx_, 1, word(1)), 0x12345678);
    ea_rec_answer("FSSFindNextDir", 0x1234567890);
    EXPECT_EQ(reinterpret_cast<Word>(EA_BIND(FSS_FindNextDir)(ctx_, word(1), word(2))),
              0x1234567890);
    // A first search that finds nothing stores 0 through its output.
    ea_rec_answer("FSSFindFirstDir", 0);
    Word out = 5;
    EXPECT_EQ(EA_BIND(FSS_FindFirstDir)(ctx_, word(1), reinterpret_cast<Word>(&out), 0, 0, 0, 0, 0),
              nullptr);
    EXPECT_EQ(out, 0);
    // Message searches set item 200 of their file first; a refusal answers 0.
    ea_rec_answer("FSSFindFirstMMS", 9);
    EXPECT_EQ(reinterpret_cast<Word>(EA_BIND(FSS_FindFirstMMS)(ctx_, word(1), word(2), 0)), 9);
    intptr_t args[9];
    ASSERT_TRUE(ea_rec_last("VFSSetInfoInt", args));
    EXPECT_EQ(args[1], word(1));
    EXPECT_EQ(args[2], 200);
    EXPECT_EQ(args[3], 2);
    ea_rec_answer("VFSSetInfoInt", 1);
    EXPECT_EQ(EA_BIND(FSS_FindFirstMIME)(ctx_, word(1), word(2), 0), nullptr);
}

TEST_F(Facades, MessageFilteringUpdatesAnswerSuccessOrFailure) {
    std::string file = std::string(kSigFolder) + "\\filter.dat";
    std::ofstream(Host(file), std::ios::binary) << "VALID filter";
    auto update = EA_BIND(MFS_UpdateSubsystem);
    struct {
        int type;
        const char* path;
        intptr_t outside; // the library's answer
        int want;
    } cases[] = {
        {1, file.c_str(), 0, 0},      {2, file.c_str(), 7, 1},
        {1, file.c_str(), 5, 1}, // the library's own 5 is a failure, not a missing file
        {2, "C:\\missing.dat", 0, 5}, {1, nullptr, 0, 3},
        {3, file.c_str(), 0, 3},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(std::to_string(t.type) + " " + (t.path ? t.path : "null"));
        ea_rec_reset();
        ea_rec_answer("MFSUpdateSubsystem", t.outside);
        EXPECT_EQ(update(ctx_, t.path, t.type), t.want);
    }
    // Type 4 hands the data on as configuration text 12.
    ea_rec_answer("MFSSetConfigString", 2);
    EXPECT_EQ(update(ctx_, "data", 4), 1);
    intptr_t args[9];
    ASSERT_TRUE(ea_rec_last("MFSSetConfigString", args));
    EXPECT_EQ(args[1], 12);
    EXPECT_EQ(args[3], 666);
}

TEST_F(Facades, RequiredArgumentsAndOwnRules) {
    ea_rec_reset();
    struct {
        const char* what;
        int got;
        int want;
    } cases[] = {
        {"AVS_DetectVirus null file", EA_BIND(AVS_DetectVirus)(ctx_, 0, word(1), 0), 3},
        {"AS_VFSeek null file", EA_BIND(AS_VFSeek)(ctx_, 0, 0, 0), 3},
        {"AS_VFRead null fifth", EA_BIND(AS_VFRead)(ctx_, word(1), word(2), 4, 0), -1},
        {"AS_VFFilelength freed", EA_BIND(AS_VFFilelength)(nullptr, word(1)), -1},
        {"Strip null second", EA_BIND(AS_VFStripConfidentialInformation)(ctx_, 0, word(1)), 3},
        {"MDFS_SetInfoString zero length", EA_BIND(MDFS_SetInfoString)(ctx_, 1, word(1), 0), 3},
        {"FSS_FindCloseDir null search", EA_BIND(FSS_FindCloseDir)(ctx_, 0), 0},
        {"FSS_MIMEInsertAlert null context", EA_BIND(FSS_MIMEInsertAlert)(nullptr), 4},
        {"ADS_GetLastError", EA_BIND(ADS_GetLastError)(ctx_), 1},
        {"SV_SaveFile null context", EA_BIND(SV_SaveFile)(nullptr, 1, 2, 3, 4), 12},
        {"MDFS_GetInfoString size 0",
         EA_BIND(MDFS_GetInfoString)(ctx_, 1, reinterpret_cast<char*>(word(1)), 0), 3},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    // A record whose third word is 0 is refused before the library.
    Word record[4] = {1, 0, 0, 0};
    EXPECT_EQ(EA_BIND(AVS_DetectVirus)(ctx_, word(1), reinterpret_cast<Word>(record), 0), 3);
    EXPECT_STREQ(ea_rec_names(), "");

    // Item 1016 reloads the main file; a failed reload sets the item back.
    void* plain = EA_BIND(AS_InitializeAnalysisSystem)(nullptr, kSigFolder, 1);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(EA_BIND(AVS_InitializeAntiviralSubsystem)(plain, 0, 0), 0);
    EXPECT_EQ(EA_BIND(AVS_SetConfigInt)(plain, 1016, 1), 5); // no klt.sig
    intptr_t args[9];
    ASSERT_TRUE(ea_rec_last("AVSSetConfigInt", args));
    EXPECT_EQ(args[1], 1016);
    EXPECT_EQ(args[2], 0);
    EXPECT_EQ(EA_BIND(MFS_InitializeMsgFilteringSubsystem)(plain, 0), 0);
    EXPECT_EQ(EA_BIND(MFS_SetConfigInt)(plain, 5, 1), 4); // no signature work
    EA_BIND(AS_FreeAnalysisSystem)(plain);

    // Sample saver: 12 before its initialisation.
    void* fresh = EA_BIND(AS_InitializeAnalysisSystem)(nullptr, nullptr, 1);
    EXPECT_EQ(EA_BIND(SV_SaveFile)(fresh, 1, 2, 3, 4), 12);
    EA_BIND(AS_FreeAnalysisSystem)(fresh);
    // A record with the freed tag: handle-returning searches answer 0, the others 14.
    alignas(8) uint32_t freed[64] = {0xA5C11DFEu};
    EXPECT_EQ(EA_BIND(FSS_FindFirstDir)(freed, word(1), word(2), 0, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(EA_BIND(AS_VFStripConfidentialInformation)(freed, word(1), word(2)), 14);
}

} // namespace
