// The library as the product reaches it: installed with the build into a machine root and
// loaded by the engine access layer, whose QHS_ forwarders carry every call.
#include "engine_access/engine_access.h"
#include "quarhandler/quarhandler.h"
#include "sigfile.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The forwarders take pointers as plain integers. Going through const void* accepts const and
// non-const pointers alike, so the compiler no longer checks what an argument points to or whether
// the callee may write there.
intptr_t W(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

class QhForwarders : public ::testing::Test {
protected:
    template <class F> F* Bind(const char* name) {
        auto p = reinterpret_cast<F*>(GetProcAddress(lib_, name));
        EXPECT_NE(p, nullptr) << name;
        return p;
    }
// Type and export name come from the same token: EA(QHS_QE_Close) becomes
// Bind<decltype(QHS_QE_Close)>("QHS_QE_Close"). Calls are thus checked against the header's
// declaration, and the export is looked up again at each use.
#define EA(name) Bind<decltype(name)>(#name)

    void SetUp() override {
        install_ = testsupport::install_build();
        // The stream is a temporary, so the signature file is complete and closed at the end of
        // this statement, before the library is loaded and the engine started.
        std::ofstream(root_.host(install_ + "klt.sig"), std::ios::binary)
            << vrx::build_sigfile(vrx::standard_sigfile(1, 20261216, ""));
        fs::create_directories(root_.host("C:\\Quarantine"));
        // The flag makes the loader look for the DLL's own dependencies in the install folder
        // instead of the folder of the test program. It needs a full path, which install_
        // supplies.
        lib_ = LoadLibraryExA((install_ + "EngineAccess.dll").c_str(), nullptr,
                              LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(lib_, nullptr) << GetLastError();
        AnalysisSystemInit init{12, "qh", "test"};
        // install_ ends with a separator, which the file names joined to it above rely on. The
        // engine gets the folder without that last character.
        std::string folder = install_.substr(0, install_.size() - 1);
        ctx_ = EA(AS_InitializeAnalysisSystem)(&init, folder.c_str(), 0);
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(EA(QHS_InitializeQuarantineHandlingSubsystem)(ctx_, 0, 2), 0);
        const char quarantine[] = "C:\\Quarantine";
        // The folder is an array, not a pointer, so sizeof gives the text with its terminating
        // null: 13 characters plus 1, or 14.
        ASSERT_EQ(EA(QHS_SetConfigString)(ctx_, 1, W(quarantine), sizeof(quarantine), 0), 0);
    }
    // Takes down in the reverse order of SetUp: the subsystem, then the system that carries it,
    // then the library, whose code the first two calls still need. The checks cover a SetUp that
    // stopped early, since an ASSERT there leaves the later members null.
    void TearDown() override {
        if (ctx_) {
            EA(QHS_FreeQuarantineHandlingSubsystem)(ctx_);
            EA(AS_FreeAnalysisSystem)(ctx_);
        }
        if (lib_)
            FreeLibrary(lib_);
    }
    void* mem(const std::string& bytes) {
        uint32_t length = uint32_t(bytes.size());
        // The length is passed by address, so it has to be a variable. Empty input is passed as a
        // null pointer with length 0.
        void* f =
            EA(AS_VFOpen)(ctx_, W("MEM"), W(bytes.empty() ? nullptr : bytes.data()), W(&length));
        EXPECT_NE(f, nullptr);
        return f;
    }
    std::string content(void* f) {
        int64_t n = EA(AS_VFFilelength)(ctx_, W(f));
        std::string out(size_t(n > 0 ? n : 0), '\0');
        // Reading has to begin at the start, wherever earlier writes left the file position. A
        // negative length was already turned into an empty string above, and the read is then
        // skipped.
        EA(AS_VFSeek)(ctx_, W(f), 0, 0);
        if (n > 0) {
            EXPECT_EQ(EA(AS_VFRead)(ctx_, W(out.data()), 1, n, W(f)), n);
        }
        return out;
    }
    std::string info(void* e, int number) {
        char buffer[256];
        int size = sizeof(buffer);
        return EA(QHS_QE_GetInfo)(ctx_, W(e), number, 1, W(buffer), W(&size)) == 0 ? buffer
                                                                                   : "<none>";
    }

    testsupport::TempRoot root_;
    std::string install_;
    HMODULE lib_ = nullptr;
    void* ctx_ = nullptr;
};

TEST_F(QhForwarders, ElementRoundTripThroughTheEngineAccessLayer) {
    const char* name = "{0f0e0d0c-0b0a-0908-0706-050403020100}";
    auto* e = reinterpret_cast<void*>(EA(QHS_QE_Open)(ctx_, W(name), 0));
    ASSERT_NE(e, nullptr);
    std::string binary;
    // Gives the same 70000 bytes on every run, more than a 16-bit length can hold. They include
    // nulls (i = 0 gives 0, i = 1 gives 989, kept as 0xDD), so content cut at a terminator would
    // show up. The largest product, 554322081, still fits an int.
    for (int i = 0; i < 70000; ++i)
        binary.push_back(char((i * 7919) >> 3));
    const std::vector<std::string> samples = {"text sample", binary};
    std::vector<std::string> ids;
    for (const auto& s : samples) {
        QHS_SAMPLE_ID* id = nullptr;
        ASSERT_EQ(EA(QHS_QE_AddSample)(ctx_, W(e), W(mem(s)), W(&id), 0), 0);
        // The text is copied because the id is freed at the end of this pass, while the fetch
        // after reopening still needs it.
        ids.push_back(id->id);
        EXPECT_EQ(EA(QHS_QE_SetSampleInfo)(ctx_, W(e), W(id), 3, 1, W("C:\\infected.exe")), 0);
        char buffer[64];
        int size = sizeof(buffer);
        EXPECT_EQ(EA(QHS_QE_GetSampleInfo)(ctx_, W(e), W(id), 3, 1, W(buffer), W(&size)), 0);
        EXPECT_STREQ(buffer, "C:\\infected.exe");
        EXPECT_EQ(EA(QHS_QE_FreeSampleID)(ctx_, W(e), W(&id)), 0);
    }
    EXPECT_EQ(EA(QHS_QE_SetInfo)(ctx_, W(e), 9, 1, W("Windows 11")), 0);
    EXPECT_EQ(info(e, 9), "Windows 11");
    EXPECT_EQ(EA(QHS_QE_Close)(ctx_, W(e)), 0);
    // The stored file carries the element's name unchanged, braces included.
    EXPECT_TRUE(fs::exists(root_.host(std::string("C:\\Quarantine\\") + name)));

    // Everything below is read through a new handle, so it shows what was stored rather than what
    // the first handle held in memory.
    e = reinterpret_cast<void*>(EA(QHS_QE_Open)(ctx_, W(name), 1));
    ASSERT_NE(e, nullptr);
    // The test never set value 1 itself; the element reports its own name there.
    EXPECT_EQ(info(e, 1), name);
    EXPECT_EQ(info(e, 9), "Windows 11");
    for (size_t i = 0; i < samples.size(); ++i) {
        void* out = mem("");
        ASSERT_EQ(EA(QHS_QE_FetchContent)(ctx_, W(e), W(ids[i].c_str()), W(out), 0), 0);
        EXPECT_EQ(content(out), samples[i]) << i;
    }
    // The enumeration of the folder finds it.
    void* walk = nullptr;
    // The element is closed before the walk, so the enumeration has to find it in the folder and
    // not through a handle still open.
    EXPECT_EQ(EA(QHS_QE_Close)(ctx_, W(e)), 0);
    auto* found = reinterpret_cast<void*>(EA(QHS_QE_FindFirstQE)(ctx_, W(&walk), 0));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(info(found, 1), name);
    // The test put a single element into the folder, so the second step of the walk has nothing
    // left to return.
    EXPECT_EQ(EA(QHS_QE_FindNextQE)(ctx_, W(walk), 0), nullptr);
    EXPECT_EQ(EA(QHS_QE_FindCloseQE)(ctx_, W(walk)), 0);
}

TEST_F(QhForwarders, ReportWrittenAndOpenedThroughTheEngineAccessLayer) {
    // The key length is set before strings 3 and 4 are read. They give the two halves of one key
    // pair: what is sealed with pub below is opened with priv.
    ASSERT_EQ(EA(QHS_SetConfigInt)(ctx_, 4, 1024, 0), 0);
    char pub[1024], priv[2048];
    int size = sizeof(pub);
    ASSERT_EQ(EA(QHS_GetConfigString)(ctx_, 3, W(pub), W(&size), 0), 0);
    // The previous call received size by address and may have changed it, so it is set to the new
    // buffer's capacity before each use.
    size = sizeof(priv);
    ASSERT_EQ(EA(QHS_GetConfigString)(ctx_, 4, W(priv), W(&size), 0), 0);
    // The length again includes the terminating null. Here strlen is needed, as sizeof would give
    // the whole 1024-byte buffer.
    ASSERT_EQ(EA(QHS_SetConfigString)(ctx_, 2, W(pub), int(strlen(pub)) + 1, 0), 0);
    ASSERT_EQ(EA(QHS_SetConfigInt)(ctx_, 3, 1024, 0), 0);

    const char* name = "00112233445566778899aabbccddeeff";
    auto* e = reinterpret_cast<void*>(EA(QHS_QE_Open)(ctx_, W(name), 0));
    ASSERT_NE(e, nullptr);
    QHS_SAMPLE_ID* id = nullptr;
    ASSERT_EQ(EA(QHS_QE_AddSample)(ctx_, W(e), W(mem("sample")), W(&id), 0), 0);
    EXPECT_EQ(EA(QHS_QE_SetSampleInfo)(ctx_, W(e), W(id), 2, 1, W("Other")), 0);
    // Sent to the element's own key, so that this test can open it.
    QHS_QER_REQUEST r{sizeof(QHS_QER_REQUEST), 2, e, pub, 1024, 0, nullptr, 0};
    void* file = mem("");
    ASSERT_EQ(EA(QHS_QE_GenerateQERDump)(ctx_, W(&r), W(file), 0), 0);
    // The open request is passed as separate values, its size first, while the dump request above
    // goes by address. The private key here must match the public key in that request.
    auto* report = reinterpret_cast<void*>(
        EA(QHS_QER_Open)(ctx_, sizeof(QHS_QER_OPEN_REQUEST), 1, W(priv), 1024, 0, 0, 0, W(file)));
    ASSERT_NE(report, nullptr);
    char kind[16];
    size = sizeof(kind);
    EXPECT_EQ(EA(QHS_QER_GetInfo)(ctx_, W(report), 43, 1, W(kind), W(&size)), 0);
    EXPECT_STREQ(kind, "QESD");
    void* out = mem("");
    // The report is searched by the id the sample got in the element, so the id is freed only
    // after this fetch.
    EXPECT_EQ(EA(QHS_QER_FetchContent)(ctx_, W(report), W(id->id), W(out), 0), 0);
    EXPECT_EQ(content(out), "sample");
    EXPECT_EQ(EA(QHS_QER_Close)(ctx_, W(report)), 0);
    EXPECT_EQ(EA(QHS_QE_FreeSampleID)(ctx_, W(e), W(&id)), 0);
    // Delete works on the open element and does not replace Close: the handle is still closed
    // afterwards, and the file is checked to be gone only after both.
    EXPECT_EQ(EA(QHS_QE_Delete)(ctx_, W(e)), 0);
    EXPECT_EQ(EA(QHS_QE_Close)(ctx_, W(e)), 0);
    EXPECT_FALSE(fs::exists(root_.host(std::string("C:\\Quarantine\\") + name)));
}

} // namespace
