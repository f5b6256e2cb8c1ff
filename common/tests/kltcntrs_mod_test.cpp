// Loader of the counters library over its stand-in: no count, no lock, 0/1 results, and the
// counters kept in the library's file across loads.
#include "common/kltcntrs_mod.h"

#include "standin_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

// The final backslash marks this as a folder, and it lets a file name be appended directly, as the
// check for KltCount.dat does. PathForms passes a full file path instead.
const char kFolder[] = "C:\\Program Files\\Counters\\";

// The loader functions take no handle, so what they have loaded is shared by the whole process.
// TearDown also runs after an ASSERT has left a test early, so the next test starts unbound;
// unloading twice is harmless.
class KltCntrsLoaderTest : public ::testing::Test {
protected:
    void TearDown() override { KLTCOUNT_MOD_Descargar(); }
    testsupport::TempRoot root;
};

TEST_F(KltCntrsLoaderTest, EveryForwarderAnswersOneWhileUnbound) {
    // Sized for the largest count passed below, 512 words, so a forwarder that did reach a library
    // would still write inside the array.
    uint32_t v[512] = {};
    // A marker value. The check after the loop finds it unchanged, which shows that the unbound
    // getters answer 1 without writing their output.
    uint32_t value = 77;
    const std::vector<std::function<int()>> calls = {
        [] { return KLTCOUNT_MOD_IsDLLVersionCompatible(1, 0, 0, 2); },
        [] { return KLTCOUNT_MOD_Initialize(); },
        [] { return KLTCOUNT_MOD_Finalize(); },
        [&] { return KLTCOUNT_MOD_GetStatus(v, 4); },
        [&] { return KLTCOUNT_MOD_GetDLLVersion(v, v + 1, v + 2, v + 3); },
        [] { return KLTCOUNT_MOD_GetFileHeader(nullptr, 0); },
        [] { return KLTCOUNT_MOD_IncrCounter(1, 1); },
        [&] { return KLTCOUNT_MOD_GetDailyCounterValue(1, 1, 0, &value); },
        [&] { return KLTCOUNT_MOD_GetMonthlyCounterValue(1, 1, 0, &value); },
        [] { return KLTCOUNT_MOD_SetDailyCounterValue(1, 1, 0, 5); },
        [] { return KLTCOUNT_MOD_SetMonthlyCounterValue(1, 1, 0, 5); },
        [&] { return KLTCOUNT_MOD_GetDailyCounterRow(1, 0, v, 32); },
        [&] { return KLTCOUNT_MOD_GetMonthlyCounterRow(1, 0, v, 32); },
        [&] { return KLTCOUNT_MOD_SetDailyCounterRow(1, 0, v, 32); },
        [&] { return KLTCOUNT_MOD_SetMonthlyCounterRow(1, 0, v, 32); },
        [&] { return KLTCOUNT_MOD_GetDailyCounters(0, v, 512); },
        [&] { return KLTCOUNT_MOD_GetMonthlyCounters(0, v, 512); },
        [&] { return KLTCOUNT_MOD_SetDailyCounters(0, v, 512); },
        [&] { return KLTCOUNT_MOD_SetMonthlyCounters(0, v, 512); },
        [&] { return KLTCOUNT_MOD_GetDailyCountersInterval(1, 1, 0, 3, v, 4); },
        [&] { return KLTCOUNT_MOD_GetMonthlyCountersInterval(1, 1, 0, 3, v, 4); },
        [&] { return KLTCOUNT_MOD_GetCounterSumBetweenDays(1, 1, 0, 3, &value); },
        [] { return KLTCOUNT_MOD_WriteToFileNow(); },
    };
    // Keeps the list and the interface in step: a forwarder added above must change this number
    // too. A failure in the loop is reported by its position in the list, counted from 0.
    ASSERT_EQ(calls.size(), 23u);
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i](), 1) << "forwarder " << i;
    EXPECT_EQ(value, 77u);
}

TEST_F(KltCntrsLoaderTest, SecondInitialiseDoesNotCountAndDescargarUnloadsAtOnce) {
    commontest::Standin counters(root, kFolder, "KLTCNTRS.DLL");
    counters.Pin("KLTCNTRS_TestControl");
    ASSERT_EQ(KLTCOUNT_MOD_Inicializar(nullptr, kFolder, 0, nullptr), 0);
    // The folder does not hold the library, yet the answer is 0: once a library is loaded, the
    // path of a further call makes no difference and the load count stays at 2.
    EXPECT_EQ(KLTCOUNT_MOD_Inicializar(nullptr, "C:\\Nowhere\\", 0, nullptr), 0);
    EXPECT_EQ(counters.Loads(), 2u); // the pin and one load
    EXPECT_EQ(KLTCOUNT_MOD_IsDLLVersionCompatible(1, 0, 0, 2), 0);
    // One call in all, the one just made through the forwarder. Loading therefore does not check
    // the version by itself; the caller has to ask.
    EXPECT_EQ(counters.Calls("KLTCOUNT_IsDLLVersionCompatible"), 1);
    KLTCOUNT_MOD_Descargar();
    // One unload undoes both Inicializar calls, taking the loads from 2 to 1, which is the pin.
    // With a counted loader a second unload would be needed here.
    EXPECT_EQ(counters.Loads(), 1u);
    EXPECT_FALSE(KLTCOUNT_MOD_Cargado());
    EXPECT_EQ(KLTCOUNT_MOD_Initialize(), 1);
    KLTCOUNT_MOD_Descargar(); // not loaded: nothing
    EXPECT_EQ(counters.Loads(), 1u);
}

TEST_F(KltCntrsLoaderTest, MissingLibraryOrExportAnswersOneWithNothingLoaded) {
    // Nothing has been installed in the fresh root yet, so this is the case of the missing file.
    // The next one has the file but lacks one export.
    EXPECT_EQ(KLTCOUNT_MOD_Inicializar(nullptr, kFolder, 0, nullptr), 1);
    commontest::Standin lacking(root, kFolder, "KLTCNTRS.DLL", "KLTCOUNT_WriteToFileNow");
    EXPECT_EQ(KLTCOUNT_MOD_Inicializar(nullptr, kFolder, 0, nullptr), 1);
    // The file was there to be loaded, so a failed export lookup must also release it; otherwise
    // the half-bound library would stay mapped.
    EXPECT_FALSE(lacking.Mapped());
    EXPECT_FALSE(KLTCOUNT_MOD_Cargado());
    // 300 characters are more than MAX_PATH (260). The over-long path has to end in the ordinary
    // failure answer 1.
    EXPECT_EQ(KLTCOUNT_MOD_Inicializar(nullptr, std::string(300, 'x').c_str(), 0, nullptr), 1);
}

TEST_F(KltCntrsLoaderTest, PathForms) {
    commontest::Standin counters(root, kFolder, "KLTCNTRS.DLL");
    // The handle has a second use here: as the module argument it tells the loader which folder to
    // take when the text is null.
    HMODULE pin = counters.Pin("KLTCNTRS_TestControl");
    // A full path, and the folder of a given module when there is no text.
    struct Case {
        HMODULE module;
        std::string text;
    } cases[] = {{nullptr, counters.path()}, {pin, ""}};
    // An empty text is turned into a null pointer, so the second case leaves only the module to
    // find the library by.
    for (const Case& c : cases) {
        ASSERT_EQ(KLTCOUNT_MOD_Inicializar(c.module, c.text.empty() ? nullptr : c.text.c_str(), 0,
                                           nullptr),
                  0)
            << c.text;
        EXPECT_EQ(counters.Loads(), 2u);
        // Needed in each round: with the library still loaded, the next Inicializar would answer 0
        // without looking at its path, and the case would prove nothing.
        KLTCOUNT_MOD_Descargar();
    }
    // Another file named as the full path is loaded as the counters library: it lacks the
    // exports, so nothing stays.
    commontest::Standin other(root, kFolder, "KltVT.Dll");
    EXPECT_EQ(KLTCOUNT_MOD_Inicializar(nullptr, other.path().c_str(), 0, nullptr), 1);
    EXPECT_FALSE(other.Mapped());
}

TEST_F(KltCntrsLoaderTest, CountersSurviveAReloadThroughTheFile) {
    // There is no pin in this test, so the unload further down really drops the library's memory
    // and the values read after the reload must come from the file.
    commontest::Standin counters(root, kFolder, "KLTCNTRS.DLL");
    ASSERT_EQ(KLTCOUNT_MOD_Inicializar(nullptr, kFolder, 0, nullptr), 0);
    ASSERT_EQ(KLTCOUNT_MOD_IsDLLVersionCompatible(1, 0, 0, 2), 0);
    EXPECT_NE(KLTCOUNT_MOD_IsDLLVersionCompatible(2, 0, 0, 0), 0);
    ASSERT_EQ(KLTCOUNT_MOD_Initialize(), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(KLTCOUNT_MOD_IncrCounter(12, 6), 0);
    uint32_t value = 99;
    // The third argument counts back from today, so 1 is yesterday. An empty day gives its own
    // result, 13, and still overwrites the output: 99 becomes 0.
    EXPECT_EQ(KLTCOUNT_MOD_GetDailyCounterValue(12, 6, 1, &value), 13); // nothing yesterday
    EXPECT_EQ(value, 0u);
    ASSERT_EQ(KLTCOUNT_MOD_Finalize(), 0);
    KLTCOUNT_MOD_Descargar();
    EXPECT_TRUE(std::filesystem::exists(root.host(std::string(kFolder) + "KltCount.dat")));

    ASSERT_EQ(KLTCOUNT_MOD_Inicializar(nullptr, kFolder, 0, nullptr), 0);
    // A reload does not bring the library back to its initialised state, so Initialize is called
    // again before the counters are read.
    ASSERT_EQ(KLTCOUNT_MOD_Initialize(), 0);
    EXPECT_EQ(KLTCOUNT_MOD_GetDailyCounterValue(12, 6, 0, &value), 0);
    // The three increments made before the reload appear in both the day's and the month's value,
    // although only IncrCounter was called.
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(KLTCOUNT_MOD_GetMonthlyCounterValue(12, 6, 0, &value), 0);
    EXPECT_EQ(value, 3u);
    uint32_t status = 0;
    EXPECT_EQ(KLTCOUNT_MOD_GetStatus(&status, 4), 0);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(KLTCOUNT_MOD_Finalize(), 0);
}

} // namespace
