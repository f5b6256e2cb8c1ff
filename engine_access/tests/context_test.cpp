// Contexts: creation and release with the libraries loaded on first use and unloaded with the
// last context, the validation codes, the main signature file's repair, the AS_ services.
#include "fixture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include "support/tree_path.h"

using namespace eatest;

namespace {

class Context : public EngineAccessTest {
protected:
    void SetUp() override {
        EngineAccessTest::SetUp();
        init_ = EA_BIND(AS_InitializeAnalysisSystem);
        free_ = EA_BIND(AS_FreeAnalysisSystem);
        avs_init_ = EA_BIND(AVS_InitializeAntiviralSubsystem);
        get_config_ = EA_BIND(AS_GetConfigString);
    }
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(Host(std::string(kSigFolder) + "\\" + name), std::ios::binary) << text;
    }
    bool Exists(const std::string& name) {
        return std::filesystem::exists(Host(std::string(kSigFolder) + "\\" + name));
    }
    std::string Read(const std::string& name) {
        std::ifstream in(Host(std::string(kSigFolder) + "\\" + name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    decltype(&AS_InitializeAnalysisSystem) init_;
    decltype(&AS_FreeAnalysisSystem) free_;
    decltype(&AVS_InitializeAntiviralSubsystem) avs_init_;
    decltype(&AS_GetConfigString) get_config_;
};

TEST_F(Context, CreateAndFreeLoadOnFirstUseAndUnloadWithTheLastContext) {
    EXPECT_EQ(init_(nullptr, nullptr, 0), nullptr); // signature work needs a folder
    EXPECT_EQ(GetModuleHandleA("vrxvfs.dll"), nullptr);
    void* a = init_(nullptr, nullptr, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(GetModuleHandleA("vrxvfs.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleA("vrxavs.dll"), nullptr); // families load on first use
    EXPECT_EQ(avs_init_(a, 0, 0), 0);
    EXPECT_NE(GetModuleHandleA("vrxavs.dll"), nullptr);
    intptr_t args[9];
    ASSERT_TRUE(ea_rec_last("AVSInitializeAntiviralSubsystem", args));
    EXPECT_EQ(args[0], 0);
    // A second initialise keeps the handle and calls nothing.
    EXPECT_EQ(avs_init_(a, 0, 0), 0);
    EXPECT_EQ(ea_rec_count("AVSInitializeAntiviralSubsystem"), 1);

    void* b = init_(nullptr, nullptr, 1);
    ASSERT_NE(b, nullptr);
    free_(a);
    EXPECT_NE(GetModuleHandleA("vrxavs.dll"), nullptr); // b still lives
    EXPECT_EQ(ea_rec_count("AVSFreeAntiviralSubsystem"), 1);
    free_(b);
    EXPECT_EQ(GetModuleHandleA("vrxavs.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleA("vrxvfs.dll"), nullptr);
    // The next context loads them again.
    void* c = init_(nullptr, nullptr, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(avs_init_(c, 0, 0), 0);
    EXPECT_EQ(ea_rec_count("AVSInitializeAntiviralSubsystem"), 2);
    free_(c);
}

TEST_F(Context, ValidationCodes) {
    void* live = init_(nullptr, nullptr, 1);
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(get_config_(live, 2, nullptr, 0), 1);
    // Readable memory without the tags, a freed record, unreadable memory, null.
    alignas(8) unsigned char plain[256] = {};
    alignas(8) unsigned char freed[256] = {};
    uint32_t freedTag = 0xA5C11DFEu;
    memcpy(freed, &freedTag, 4);
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    char buffer[8];
    struct {
        void* context;
        int code;
    } cases[] = {{nullptr, 3}, {plain, 12}, {freed, 14}, {page, 13}};
    auto get_int = EA_BIND(AVS_GetConfigInt);
    auto set_string = EA_BIND(AS_SetConfigString);
    auto utility = EA_BIND(AS_Utility);
    auto find_first = EA_BIND(FSS_FindFirstDir);
    for (auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(get_config_(c.context, 1, buffer, sizeof(buffer)), c.code);
        EXPECT_EQ(get_int(c.context, 1, reinterpret_cast<intptr_t>(buffer)), c.code);
        EXPECT_EQ(set_string(c.context, 1, "x", 1), c.code);
        EXPECT_EQ(utility(c.context, 1, 0, 0, 0, 0, 0, 0, 0), c.code);
        EXPECT_EQ(avs_init_(c.context, 0, 0), c.code);
        // Handle-returning exports answer 0 for every failed check.
        EXPECT_EQ(find_first(c.context, 1, reinterpret_cast<intptr_t>(buffer), 0, 0, 0, 0, 0),
                  nullptr);
        free_(c.context); // does nothing
    }
    free_(live);
    munmap(page, 4096);
}

TEST_F(Context, FolderAndIdentities) {
    AnalysisSystemInit init{12, "first identity", nullptr};
    void* c = init_(&init, kSigFolder, 1);
    ASSERT_NE(c, nullptr);
    intptr_t args[9];
    ASSERT_TRUE(ea_rec_last("VFSSetConfigString", args));
    EXPECT_EQ(args[1], 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(args[2]), "first identity");
    EXPECT_EQ(args[3], 15);
    free_(c);
    ea_rec_reset();
    c = init_(nullptr, "C:\\Sig\\", 1);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(ea_rec_last("VFSSetConfigString", args));
    EXPECT_EQ(args[1], 4);
    EXPECT_STREQ(reinterpret_cast<const char*>(args[2]), "C:\\Sig\\"); // kept as it was
    EXPECT_EQ(args[3], 7);
    free_(c);
    c = init_(nullptr, "C:\\Sig", 1);
    ASSERT_TRUE(ea_rec_last("VFSSetConfigString", args));
    EXPECT_STREQ(reinterpret_cast<const char*>(args[2]), "C:\\Sig\\"); // one appended
    free_(c);

    std::string max(32, 'a'), over(33, 'a');
    AnalysisSystemInit ok{12, max.c_str(), max.c_str()};
    AnalysisSystemInit bad{12, nullptr, over.c_str()};
    c = init_(&ok, nullptr, 1);
    EXPECT_NE(c, nullptr);
    free_(c);
    EXPECT_EQ(init_(&bad, nullptr, 1), nullptr);
    // A failed creation gives its count back: the libraries unload.
    EXPECT_EQ(GetModuleHandleA("vrxvfs.dll"), nullptr);
}

TEST_F(Context, RepairOfTheMainSignatureFile) {
    struct {
        const char* sig;
        const char* bak;
        bool created;
        const char* sigAfter;
        bool bakAfter;
        const char* failing = nullptr; // a file operation that fails
    } cases[] = {
        {"VALID new", nullptr, true, "VALID new", false},     // nothing to repair
        {"VALID new", "VALID old", true, "VALID new", false}, // the copy goes
        {"broken", "VALID old", true, "VALID old", false},    // the copy comes back
        {"broken", "broken too", false, "broken", true},      // neither: creation fails
        // A repair that cannot remove the broken file or bring the copy back leaves no usable
        // main file: creation fails, and the copy stays for the next try.
        {"broken", "VALID old", false, "broken", true, "VFSDelete"},
        {"broken", "VALID old", false, "", true, "VFSRename"},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.sig + std::string(" / ") + (t.bak ? t.bak : "-") + " / " +
                     (t.failing ? t.failing : "-"));
        std::filesystem::remove(Host(std::string(kSigFolder) + "\\klt.bak"));
        ea_rec_reset();
        if (t.failing)
            ea_rec_answer(t.failing, 4);
        Write("klt.sig", t.sig);
        if (t.bak)
            Write("klt.bak", t.bak);
        void* c = init_(nullptr, kSigFolder, 0);
        EXPECT_EQ(c != nullptr, t.created);
        EXPECT_EQ(Read("klt.sig"), t.sigAfter);
        EXPECT_EQ(Exists("klt.bak"), t.bakAfter);
        free_(c);
    }
    // A created context loads part 0xD110D11 of the main file into its file system.
    intptr_t args[9];
    ea_rec_reset();
    Write("klt.sig", "VALID");
    void* c = init_(nullptr, kSigFolder, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(ea_rec_last("VFSUpdateSystem", args));
    free_(c);
}

TEST_F(Context, ConfigStringAndUtility) {
    void* c = init_(nullptr, nullptr, 1);
    ASSERT_NE(c, nullptr);
    char buffer[8];
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(get_config_(c, 1, buffer, 4), 0);
    EXPECT_STREQ(buffer, "1.4");
    EXPECT_EQ(buffer[4], 'x');
    EXPECT_EQ(get_config_(c, 1, nullptr, 4), 1);

    auto set_string = EA_BIND(AS_SetConfigString);
    EXPECT_EQ(set_string(c, 2, "x", 1), 3);
    EXPECT_EQ(set_string(c, 1, "C:\\lib.dll", 10), 0);
    intptr_t args[9];
    ASSERT_TRUE(ea_rec_last("VFSSetConfigString", args));
    EXPECT_EQ(args[1], 0);
    EXPECT_EQ(args[3], 10);
    ea_rec_answer("VFSSetConfigString", 5);
    EXPECT_EQ(set_string(c, 1, "C:\\lib.dll", 10), 1);

    auto utility = EA_BIND(AS_Utility);
    intptr_t out = -1;
    EXPECT_EQ(utility(c, 0, 0, 0, 0, 0, 0, 0, 0), 3);
    EXPECT_EQ(utility(c, 7, 0, 0, 0, 0, 0, 0, 0), 1);
    EXPECT_EQ(utility(c, 2, 11, 0, reinterpret_cast<intptr_t>(&out), 0, 0, 0, 0), 0);
    EXPECT_EQ(out, 1);
    ASSERT_TRUE(ea_rec_last("U35", args));
    EXPECT_EQ(args[0], 11);
    ea_rec_answer("U34", 0);
    EXPECT_EQ(utility(c, 1, 5, reinterpret_cast<intptr_t>(&out), 0, 0, 0, 0, 0), 8);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(utility(c, 4, 1, 2, 3, 4, 5, 6, reinterpret_cast<intptr_t>(&out)), 0);
    ASSERT_TRUE(ea_rec_last("U19", args));
    EXPECT_EQ(args[5], 6);
    free_(c);
}

TEST_F(Context, MissingAndIncompleteLibraries) {
    std::filesystem::remove(Host(std::string(kFolder) + "vrxfss.dll"));
    std::filesystem::remove(Host(std::string(kFolder) + "vrxavs.dll"));
    void* c = init_(nullptr, nullptr, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(avs_init_(c, 0, 0), 2);
    EXPECT_EQ(EA_BIND(FSS_InitializeFileScanningSubsystem)(c, 0, 0), 4);
    // Present but lacking one name: refused and unloaded again.
    Install("lacking", kFolder, false);
    EXPECT_EQ(avs_init_(c, 0, 0), 2);
    EXPECT_EQ(GetModuleHandleA("vrxavs.dll"), nullptr);
    EXPECT_EQ(EA_BIND(AVS_GetConfigInt)(c, 1, 1), 3); // no handle
    free_(c);
}

TEST_F(Context, UnreadableLibraryFilesAreRefusedAndTriedAgain) {
    namespace fs = std::filesystem;
    auto fss_init = EA_BIND(FSS_InitializeFileScanningSubsystem);
    struct {
        const char* what;
        const char* content; // null: no read permission
    } cases[] = {{"not a library", "MZ this is not a library at all"},
                 {"empty", ""},
                 {"no read permission", nullptr}};
    for (auto& t : cases) {
        SCOPED_TRACE(t.what);
        if (!t.content && geteuid() == 0)
            continue; // permissions do not stop the superuser
        for (const char* file : {"vrxavs.dll", "vrxfss.dll"}) {
            std::string host = Host(std::string(kFolder) + file);
            fs::remove(host);
            std::ofstream(host, std::ios::binary) << (t.content ? t.content : "MZ");
            if (!t.content)
                fs::permissions(host, fs::perms::none);
        }
        void* c = init_(nullptr, nullptr, 1);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(avs_init_(c, 0, 0), 2);
        EXPECT_EQ(fss_init(c, 0, 0), 4);
        EXPECT_EQ(GetModuleHandleA("vrxavs.dll"), nullptr);
        EXPECT_EQ(EA_BIND(AVS_GetConfigInt)(c, 1, 1), 3); // no handle
        // A load that failed is not kept: the next initialisation tries again.
        for (const char* file : {"vrxavs.dll", "vrxfss.dll"}) {
            std::string host = Host(std::string(kFolder) + file);
            fs::remove(host);
            fs::copy_file(std::string(EA_TESTLIB_DIR) + "/full/" + file, host);
        }
        EXPECT_EQ(avs_init_(c, 0, 0), 0);
        EXPECT_EQ(fss_init(c, 0, 0), 0);
        free_(c); // the libraries go with the last context
    }
}

TEST_F(Context, AttachRegistersWithTheAllocatorAndNeedsItsOwnPath) {
    intptr_t args[9];
    ASSERT_TRUE(ea_rec_last("A26", args));
    EXPECT_EQ(args[0], 20);
    EXPECT_EQ(args[1], 0x01040709);
    FreeLibrary(lib_);
    lib_ = nullptr;
    std::string layer = std::string(kFolder) + "EngineAccess.dll";
    // The utility library cannot tell the module's own path: the attach is refused.
    ea_rec_answer("U25", 1);
    EXPECT_EQ(LoadLibraryExA(layer.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH), nullptr);
    EXPECT_EQ(GetModuleHandleA("VRXUTIL.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleA("VRXALLOC.dll"), nullptr);
    ea_rec_reset();
    // Without the allocation library the layer does not load either.
    std::string allocator = Host(std::string(kFolder) + "VRXALLOC.dll");
    std::filesystem::remove(allocator);
    EXPECT_EQ(LoadLibraryExA(layer.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH), nullptr);
    EXPECT_EQ(ea_rec_count("A26"), 0);
    std::filesystem::copy_file(std::string(EA_TESTLIB_DIR) + "/full/VRXALLOC.dll", allocator);
    Load();
    EXPECT_EQ(ea_rec_count("A26"), 1);
}

TEST_F(Context, SampleSaverKeepsItsHandleAndAnswers12WithoutOne) {
    void* c = init_(nullptr, nullptr, 1);
    ASSERT_NE(c, nullptr);
    auto sv_init = EA_BIND(SV_Initialize);
    auto sv_finalize = EA_BIND(SV_Finalize);
    auto save = EA_BIND(SV_SaveFile);
    EXPECT_EQ(sv_init(nullptr), 12);
    ea_rec_answer("SVInitialize", 9);
    EXPECT_EQ(sv_init(c), 9); // the library's answer, and no handle
    EXPECT_EQ(save(c, 1, 2, 3, 4), 12);
    ea_rec_reset();
    EXPECT_EQ(sv_init(c), 0);
    EXPECT_EQ(sv_init(c), 0); // a second initialisation keeps the handle
    EXPECT_EQ(ea_rec_count("SVInitialize"), 1);
    EXPECT_EQ(sv_finalize(c), 0);
    EXPECT_EQ(sv_finalize(c), 0); // nothing left to finalise
    EXPECT_EQ(ea_rec_count("SVFinalize"), 1);
    free_(c);
}

TEST_F(Context, FamilySignatureLoadsAndTheirFailure) {
    Write("klt.sig", "VALID");
    void* c = init_(nullptr, kSigFolder, 2);
    ASSERT_NE(c, nullptr);
    ea_rec_reset();
    EXPECT_EQ(avs_init_(c, 0, 0), 0);
    EXPECT_STREQ(ea_rec_names(),
                 "AVSInitializeAntiviralSubsystem;AVSSetConfigString;AVSSetConfigInt;VFSOpen;"
                 "AVSUpdateSystem;VFSClose;VFSOpen;");
    intptr_t args[9];
    ASSERT_TRUE(ea_rec_last("AVSSetConfigInt", args));
    EXPECT_EQ(args[1], 1014);
    EXPECT_EQ(EA_BIND(AVS_FreeAntiviralSubsystem)(c), 0);
    // A failed signature load leaves no handle behind.
    ea_rec_answer("AVSUpdateSystem", 7);
    EXPECT_EQ(avs_init_(c, 0, 0), 7);
    EXPECT_EQ(ea_rec_count("AVSFreeAntiviralSubsystem"), 2);
    EXPECT_EQ(EA_BIND(AVS_GetConfigInt)(c, 1, 1), 3);
    // The call's own flag bit 0 skips the load.
    EXPECT_EQ(avs_init_(c, 0, 1), 0);
    free_(c);
}

} // namespace
