// Loader of the alert-forms library over the test library with its exports. The test holds its
// own load of the library to reach its test control; the loader's load and release then show as
// the layer's load count going from 2 back to 1.
#include "common/alertforms_mod.h"

#include "kernel/module_table.h"
#include "standin_control.h"
#include "stub_install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using ControlFn = int(int, const char*, long long, char*, unsigned);

// Both folders end in a backslash because the file name is appended directly.
const char kFolder[] = "C:\\Program Files\\Alerts\\";
const char kLacking[] = "C:\\Program Files\\Lacking\\";

class AlertFormsLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string libs = testsupport::tests_bin_dir() + "/testlibs/AlertForms/";
        commontest::install_file(root, libs + "full/AlertForms.dll", kFolder);
        commontest::install_file(root, libs + "lacking/AlertForms.dll", kLacking);
        // Loaded from the same path the loader will use, so both share one module. This load is
        // the 1 that the counts below start from.
        held_ = LoadLibraryA((std::string(kFolder) + kAlertFormsFile).c_str());
        ASSERT_NE(held_, nullptr) << GetLastError();
        control_ = reinterpret_cast<ControlFn*>(GetProcAddress(held_, "AlertForms_TestControl"));
        ASSERT_NE(control_, nullptr);
        // Clears the library's recorded calls and set answers, so each test counts from zero.
        control_(STANDIN_RESET, nullptr, 0, nullptr, 0);
    }
    // The loader's count outlives the fixture, so uses left by a test that stopped early are given
    // back first, while the test's own load still stands.
    void TearDown() override {
        while (ALERTFORMS_MOD_Usos() != 0)
            AlertForms_Finalizar();
        if (held_)
            FreeLibrary(held_);
    }
    int Control(int command, const char* name, long long value = 0) {
        return control_(command, name, value, nullptr, 0);
    }
    // Gives the nth recorded call of an export, counted from 0, with its arguments joined by '|'.
    std::string Record(const char* name, int n) {
        char text[256] = {};
        control_(STANDIN_RECORD, name, n, text, sizeof text);
        return text;
    }
    DWORD LoadCount() { return winlayer::module_load_count(held_); }

    testsupport::TempRoot root;
    HMODULE held_ = nullptr;
    ControlFn* control_ = nullptr;
};

// While nothing is bound the message box answers 1 by itself, and the zero call count shows that
// the other forwarder did not reach the library.
TEST_F(AlertFormsLoaderTest, ForwardersAnswerFixedValuesWhileUnbound) {
    EXPECT_EQ(ltMessageBox_mod("text", "c", 0), 1);
    VentanaAnalizandoDisquetes_mod(1);
    EXPECT_EQ(Control(STANDIN_CALL_COUNT, "_VentanaAnalizandoDisquetes"), 0);
    AlertForms_Finalizar(); // nothing outstanding: nothing happens
    EXPECT_EQ(ALERTFORMS_MOD_Usos(), 0u);
}

TEST_F(AlertFormsLoaderTest, FirstLoadInitialisesAndForwardersReachTheLibrary) {
    ASSERT_TRUE(AlertForms_Inicializar(kFolder));
    ASSERT_TRUE(AlertForms_Inicializar(kFolder));
    // Two uses but one load: the loader's and the test's own make 2, not 3.
    EXPECT_EQ(LoadCount(), 2u);
    EXPECT_EQ(Control(STANDIN_CALL_COUNT, "_Initialize"), 1);
    // The library answers 0x10001, which cannot be mistaken for the 1 given while unbound. The
    // 0x40 passed in is recorded in decimal, as 64.
    EXPECT_EQ(ltMessageBox_mod("Scan finished", "Qimra", 0x40), 0x10001);
    EXPECT_EQ(Record("_ltMessageBox", 0), "Scan finished|Qimra|64");
    VentanaAnalizandoDisquetes_mod(1);
    EXPECT_EQ(Record("_VentanaAnalizandoDisquetes", 0), "1");
    AlertForms_Finalizar();
    // One of the two uses is still held, so the library must be neither finalised nor unloaded.
    EXPECT_EQ(Control(STANDIN_CALL_COUNT, "_Finalize"), 0);
    EXPECT_EQ(LoadCount(), 2u);
}

// The last release calls _Finalize, keeps the library loaded at least the unload delay after
// it, then frees it. (A lower bound only: it cannot be met early by a slow machine.)
TEST_F(AlertFormsLoaderTest, LastReleaseFinalisesThenWaitsBeforeFreeing) {
    ASSERT_TRUE(AlertForms_Inicializar(kFolder));
    AlertForms_Finalizar();
    // Taken directly after the release returns, before other calls could lengthen the measured
    // wait.
    auto returned = std::chrono::steady_clock::now().time_since_epoch();
    ASSERT_EQ(Control(STANDIN_CALL_COUNT, "_Finalize"), 1);
    EXPECT_EQ(LoadCount(), 1u);
    // The record of _Finalize is its time in steady-clock nanoseconds, so it can be subtracted
    // from the time taken here.
    long long finalized = std::stoll(Record("_Finalize", 0));
    long long waited =
        std::chrono::duration_cast<std::chrono::nanoseconds>(returned).count() - finalized;
    // The delay is in milliseconds, so it is multiplied by 1000000 to compare with nanoseconds.
    EXPECT_GE(waited, static_cast<long long>(kAlertFormsUnloadDelayMs) * 1000000);
    EXPECT_EQ(ltMessageBox_mod("x", "c", 0), 1);
}

// Negative answers refuse the load. Each round must end where it began, at the test's own load and
// no uses, or the next round would not reach _Initialize.
TEST_F(AlertFormsLoaderTest, RefusedInitialiseUnloadsWithoutFinalize) {
    for (long long refusal : {-1LL, -2147483647LL}) {
        SCOPED_TRACE(refusal);
        Control(STANDIN_ANSWER, "_Initialize", refusal);
        EXPECT_FALSE(AlertForms_Inicializar(kFolder));
        EXPECT_EQ(LoadCount(), 1u);
        EXPECT_EQ(ALERTFORMS_MOD_Usos(), 0u);
        EXPECT_EQ(Control(STANDIN_CALL_COUNT, "_Finalize"), 0);
        EXPECT_EQ(ltMessageBox_mod("x", "c", 0), 1);
    }
    // A positive answer is success.
    Control(STANDIN_ANSWER, "_Initialize", 5);
    EXPECT_TRUE(AlertForms_Inicializar(kFolder));
    AlertForms_Finalizar();
}

TEST_F(AlertFormsLoaderTest, EveryExportOrNothing) {
    HMODULE lacking = LoadLibraryA((std::string(kLacking) + kAlertFormsFile).c_str());
    ASSERT_NE(lacking, nullptr);
    EXPECT_FALSE(ALERTFORMS_MOD_ResolverFunciones(lacking));
    EXPECT_FALSE(AlertForms_Inicializar(kLacking));
    // The 1 is the test's own load of this library, so the loader has released the one it took for
    // the refused attempt.
    EXPECT_EQ(winlayer::module_load_count(lacking), 1u);
    EXPECT_EQ(ltMessageBox_mod("x", "c", 0), 1);
    FreeLibrary(lacking);
    EXPECT_FALSE(AlertForms_Inicializar("C:\\Absent\\"));
    // The folder is 254 characters long, so with the file name added the path passes MAX_PATH.
    std::string tooLong = "C:\\" + std::string(250, 'a') + "\\";
    EXPECT_FALSE(AlertForms_Inicializar(tooLong.c_str()));
    EXPECT_EQ(ALERTFORMS_MOD_Usos(), 0u);
    EXPECT_EQ(LoadCount(), 1u);
}

TEST_F(AlertFormsLoaderTest, CountHoldsAtMost255Uses) {
    for (unsigned i = 0; i < kAlertFormsMaxUses; ++i)
        ASSERT_TRUE(AlertForms_Inicializar(kFolder)) << i;
    // The refused call must not count as a use, otherwise the releases below would come out one
    // short.
    EXPECT_FALSE(AlertForms_Inicializar(kFolder));
    EXPECT_EQ(ALERTFORMS_MOD_Usos(), kAlertFormsMaxUses);
    // Gives back all uses but one; the loader's load must last until the final release that
    // follows.
    for (unsigned i = 0; i < kAlertFormsMaxUses - 1; ++i)
        AlertForms_Finalizar();
    EXPECT_EQ(LoadCount(), 2u);
    AlertForms_Finalizar();
    EXPECT_EQ(LoadCount(), 1u);
}

// The use taken here keeps the count above zero while the threads run. However their 800 load and
// release pairs interleave, the library is initialised once and not finalised until the last
// release.
TEST_F(AlertFormsLoaderTest, ReferenceCountsAcrossThreads) {
    ASSERT_TRUE(AlertForms_Inicializar(kFolder));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                if (!AlertForms_Inicializar(kFolder)) {
                    failures++;
                    // A refused load holds no use, so the release below must be skipped or it
                    // would take away another thread's.
                    continue;
                }
                if (ltMessageBox_mod("t", "c", 0) != 0x10001)
                    failures++;
                AlertForms_Finalizar();
            }
        });
    for (auto& t : threads)
        t.join();
    // Checked after the joins, when the only use left is the one taken at the start.
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ALERTFORMS_MOD_Usos(), 1u);
    EXPECT_EQ(Control(STANDIN_CALL_COUNT, "_Initialize"), 1);
    EXPECT_EQ(Control(STANDIN_CALL_COUNT, "_Finalize"), 0);
    AlertForms_Finalizar();
    EXPECT_EQ(Control(STANDIN_CALL_COUNT, "_Finalize"), 1);
    EXPECT_EQ(LoadCount(), 1u);
}

} // namespace
