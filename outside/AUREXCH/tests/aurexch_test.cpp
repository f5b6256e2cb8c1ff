// AUREXCH.DLL stand-in: each entry point's answer and record, and an answer set by the test.
#include "AUREXCH.h"

#include "platform/win32.h"
#include "standin_control.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// Loads the built library from a temporary machine root and drives it only through looked-up
// exports, as a client would. A table of calls checks each answer, call count and recorded
// argument, then the white-list call and an overridden splash answer are checked separately. The
// control export must be found first, since the counts and records are read through it.
TEST(AurexchStandin, AnswersAsAWindowlessProgressLibraryAndRecords) {
    testsupport::TempRoot root;
    std::filesystem::create_directories(root.host("C:\\Program Files\\Test"));
    std::filesystem::copy_file(testsupport::build_bin_dir() + "/AUREXCH.DLL",
                               root.host("C:\\Program Files\\Test\\AUREXCH.DLL"));
    // The altered search path makes the loader look for the library's own dependencies beside the
    // DLL instead of beside the test program.
    HMODULE lib = LoadLibraryExA("C:\\Program Files\\Test\\AUREXCH.DLL", nullptr,
                                 LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(lib, nullptr);
    auto control = reinterpret_cast<decltype(&AUREXCH_TestControl)>(
        GetProcAddress(lib, "AUREXCH_TestControl"));
    ASSERT_NE(control, nullptr);
    using One = intptr_t (*)(intptr_t);
    using Two = intptr_t (*)(intptr_t, intptr_t);
    struct {
        const char* name;
        // Selects the function type for the cast below, so it must match the export's real
        // parameter count.
        int arguments;
        intptr_t answer;
        // The first argument passed is 7, so the record is "7" where the export notes that
        // argument and empty where it ignores it.
        const char* record;
    } cases[] = {
        {"KLTEX_IniciarAnalisis", 1, 0, ""},      {"KLTEX_MostrarProgresoAnalisis", 2, 0, "7"},
        {"KLTEX_FinalizarAnalisis", 2, 0, "7"},   {"KLTEX_MostrarSplash", 1, 0, "7"},
        {"KLTEX_MostrarConfiguracion", 1, 0, ""}, {"KLTEX_CerrarVentanaAnalisis", 1, 0, "7"},
    };
    for (const auto& c : cases) {
        FARPROC f = GetProcAddress(lib, c.name);
        ASSERT_NE(f, nullptr) << c.name;
        intptr_t r =
            c.arguments == 1 ? reinterpret_cast<One>(f)(7) : reinterpret_cast<Two>(f)(7, 0);
        EXPECT_EQ(r, c.answer) << c.name;
        char record[64] = {};
        // Exactly 1 holds because the table calls each export once; a repeated row would break it.
        EXPECT_EQ(control(STANDIN_CALL_COUNT, c.name, 0, nullptr, 0), 1) << c.name;
        control(STANDIN_RECORD, c.name, 0, record, sizeof record);
        EXPECT_STREQ(record, c.record) << c.name;
    }
    // Kept out of the table because this export reads its first argument as a text address, and 7
    // would not be one.
    auto white = reinterpret_cast<Two>(GetProcAddress(lib, "KLTEX_AddToWhiteList"));
    ASSERT_NE(white, nullptr);
    EXPECT_EQ(white(reinterpret_cast<intptr_t>("ann@example.org"), 1), 1);
    char record[64] = {};
    control(STANDIN_RECORD, "KLTEX_AddToWhiteList", 0, record, sizeof record);
    EXPECT_STREQ(record, "ann@example.org 1");
    // A test may make the splash "start".
    control(STANDIN_ANSWER, "KLTEX_MostrarSplash", 1, nullptr, 0);
    EXPECT_EQ(reinterpret_cast<One>(GetProcAddress(lib, "KLTEX_MostrarSplash"))(3), 1);
    // The function pointers obtained above point into the library, so no call through them may
    // follow this line.
    FreeLibrary(lib);
}

} // namespace
