// The resident communication stand-in, under both of its file names: connections, process
// registrations, argument checks and the recorded calls.
#include "KltComDl.h"

#include "platform/win32.h"
#include "standin_control.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Runs the same checks against two builds of the communication library, loaded at run time by file
// name as a client would load them. The fixture copies the build named by the test parameter into
// a temporary machine root and loads it from there. Library then holds the pointers to its
// exports, and the tests make their calls through them. Besides the return codes, the tests read
// back what the library recorded about each call and how many processes it holds registered.
struct Library {
    HMODULE module = nullptr;
    decltype(&KltComDl_TestControl) control = nullptr;
    decltype(&KLTCOM_IniciarConexion) open = nullptr;
    decltype(&KLTCOM_TerminarConexion) close = nullptr;
    decltype(&KLTCOM_RegisterProcess) add = nullptr;
    decltype(&KLTCOM_UnRegisterProcess) remove = nullptr;

    // Fn is a function type taken from the header with decltype, so a changed declaration there
    // changes the pointer type here too.
    template <class Fn> Fn* Get(const char* name) {
        return reinterpret_cast<Fn*>(GetProcAddress(module, name));
    }
    // False when the module or one of its five exports is missing. The module handle is kept in
    // the second case, so the destructor still frees it.
    bool Load(const std::string& path) {
        module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!module)
            return false;
        control = Get<decltype(KltComDl_TestControl)>("KltComDl_TestControl");
        open = Get<decltype(KLTCOM_IniciarConexion)>("KLTCOM_IniciarConexion");
        close = Get<decltype(KLTCOM_TerminarConexion)>("KLTCOM_TerminarConexion");
        add = Get<decltype(KLTCOM_RegisterProcess)>("KLTCOM_RegisterProcess");
        remove = Get<decltype(KLTCOM_UnRegisterProcess)>("KLTCOM_UnRegisterProcess");
        return control && open && close && add && remove;
    }
    std::string Record(const char* name, int index) {
        // Zeroed so that the result is an empty string if the control call writes nothing.
        char buffer[512] = {};
        control(STANDIN_RECORD, name, index, buffer, sizeof(buffer));
        return buffer;
    }
    ~Library() {
        if (module)
            FreeLibrary(module);
    }
};

class KltComDlTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        const std::string folder = "C:\\Program Files\\Test\\";
        std::filesystem::create_directories(root.host(folder));
        // File system calls need the host path of the root, while the loader below gets the
        // Windows path of the same file.
        std::filesystem::copy_file(testsupport::build_bin_dir() + "/" + GetParam(),
                                   root.host(folder + GetParam()));
        ASSERT_TRUE(lib.Load(folder + GetParam()));
    }
    static KLTCOM_CONNECTION Block() {
        KLTCOM_CONNECTION block{};
        block.processId = GetCurrentProcessId();
        std::strcpy(block.computerName, "HOST");
        std::strcpy(block.userName, "alice");
        return block;
    }

    // Members are destroyed in reverse order, so lib unloads the DLL before root goes away; keep
    // this order.
    testsupport::TempRoot root;
    Library lib;
};

TEST_P(KltComDlTest, ProcessIsRegisteredOnAConnectionAndForgottenWithIt) {
    KLTCOM_CONNECTION block = Block();
    const DWORD pid = GetCurrentProcessId();
    ASSERT_EQ(lib.open(&block, block.computerName, 10000), 0);
    EXPECT_NE(block.connection, 0u);
    EXPECT_EQ(lib.add(&block, pid), 0);
    EXPECT_EQ(lib.add(&block, pid), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(lib.control(STANDIN_CALL_COUNT, "registered", 0, nullptr, 0), 1);
    EXPECT_EQ(lib.remove(&block, pid), 0);
    EXPECT_EQ(lib.remove(&block, pid), ERROR_FILE_NOT_FOUND);
    // Registered again so that closing the connection has a process to forget; the count below
    // must fall from 1 to 0 without a call to remove.
    EXPECT_EQ(lib.add(&block, pid), 0);
    EXPECT_EQ(lib.close(&block), 0);
    EXPECT_EQ(block.connection, 0u);
    EXPECT_EQ(lib.control(STANDIN_CALL_COUNT, "registered", 0, nullptr, 0), 0);

    // Index 0 is the first call of that name. The connection number is 1 in a freshly loaded
    // library, and the close record still shows 1 although the block was reset to 0.
    EXPECT_EQ(lib.Record("KLTCOM_IniciarConexion", 0),
              "HOST 10000 " + std::to_string(pid) + " alice");
    EXPECT_EQ(lib.Record("KLTCOM_RegisterProcess", 0), "1 " + std::to_string(pid));
    EXPECT_EQ(lib.Record("KLTCOM_UnRegisterProcess", 0), "1 " + std::to_string(pid));
    EXPECT_EQ(lib.Record("KLTCOM_TerminarConexion", 0), "1");
}

TEST_P(KltComDlTest, CallsWithoutAConnectionOrWithBadArgumentsAreRefused) {
    KLTCOM_CONNECTION block = Block();
    EXPECT_EQ(lib.add(&block, GetCurrentProcessId()), ERROR_INVALID_HANDLE);
    EXPECT_EQ(lib.remove(&block, GetCurrentProcessId()), ERROR_INVALID_HANDLE);
    EXPECT_EQ(lib.close(&block), ERROR_INVALID_HANDLE);
    EXPECT_EQ(lib.open(nullptr, "HOST", 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(lib.open(&block, nullptr, 0), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(lib.open(&block, "HOST", 0), 0);
    EXPECT_EQ(lib.add(&block, 0x7ffffff0u), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(lib.add(nullptr, GetCurrentProcessId()), ERROR_INVALID_PARAMETER);
    // The value 1 makes one call fail. The next call must return 0, not ERROR_ALREADY_EXISTS,
    // which shows that the failed one registered nothing.
    lib.control(STANDIN_FAIL_NEXT, "KLTCOM_RegisterProcess", 1, nullptr, 0);
    EXPECT_NE(lib.add(&block, GetCurrentProcessId()), 0);
    EXPECT_EQ(lib.add(&block, GetCurrentProcessId()), 0);
    EXPECT_EQ(lib.close(&block), 0);
}

INSTANTIATE_TEST_SUITE_P(BothFiles, KltComDlTest,
                         ::testing::Values("Kltcomdl.dll", "kltsrvdl.dll"));

} // namespace
