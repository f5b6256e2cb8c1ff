// The conversion stand-ins, reached by ordinal as the quarantine reaches them: both answer
// "not available", obey their test control and refuse bad arguments.
#include "VRXHTML.h"
#include "VRXPACK.h"
#include "standin_control.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Convert = int (*)(const unsigned char*, DWORD, void*);
using Control = int (*)(int, const char*, long long, char*, unsigned);

struct Case {
    const char* file;
    int ordinal;
    const char* name;
    const char* control;
};

} // namespace

TEST(VrxConversions, NotAvailableByOrdinal) {
    testsupport::TempRoot root;
    const Case cases[] = {{"VRXPACK.dll", 73, "VrxPack_ConvertMacros", "VRXPACK_TestControl"},
                          {"VRXHTML.dll", 15, "VrxHtml_ConvertScripts", "VRXHTML_TestControl"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        HMODULE m = LoadLibraryA((testsupport::build_bin_dir() + "/" + c.file).c_str());
        ASSERT_NE(m, nullptr);
        auto convert = reinterpret_cast<Convert>(GetProcAddress(m, MAKEINTRESOURCEA(c.ordinal)));
        auto control = reinterpret_cast<Control>(GetProcAddress(m, c.control));
        ASSERT_NE(convert, nullptr);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(reinterpret_cast<void*>(convert), GetProcAddress(m, c.name));
        const unsigned char text[] = "Sub AutoOpen()";
        int output = 0;
        EXPECT_EQ(convert(text, sizeof(text), &output), 50);
        EXPECT_EQ(convert(nullptr, 4, &output), 87);
        EXPECT_EQ(convert(text, sizeof(text), nullptr), 87);
        // The control can make it answer as a real converter would.
        control(STANDIN_ANSWER, c.name, 0, nullptr, 0);
        EXPECT_EQ(convert(text, sizeof(text), &output), 0);
        control(STANDIN_RESET, nullptr, 0, nullptr, 0);
        EXPECT_EQ(control(STANDIN_CALL_COUNT, c.name, 0, nullptr, 0), 0);
        FreeLibrary(m);
    }
}
