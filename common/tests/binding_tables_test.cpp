// Binding tables: each binding resolves its whole export list from a library that has it and
// refuses a library that lacks the last export of its list.
#include "common/binding_tables.h"

#include "engine_access/engine_access.h"
#include "kernel/module_table.h"
#include "stub_install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <type_traits>

namespace {

using commontest::install_stub;

// The engine access lists declare each export as the layer's own header does.
#define SAME_AS_THE_LAYER(name, ...)                                                               \
    static_assert(std::is_same_v<__VA_ARGS__, decltype(name)>, #name " differs from the layer");
// These checks run at compile time, so a signature that differs stops the build. The type is
// passed as variable arguments because the commas in a parameter list would otherwise split it.
COMMON_AS_EXPORTS(SAME_AS_THE_LAYER)
COMMON_AVS_EXPORTS(SAME_AS_THE_LAYER)
COMMON_QHS_EXPORTS(SAME_AS_THE_LAYER)
#undef SAME_AS_THE_LAYER

// Binds the library from the folder and checks every functor against the library's own
// export of that name; answers the number of functors checked.
#define CHECK_FUNCTOR(name, ...)                                                                   \
    EXPECT_EQ(reinterpret_cast<FARPROC>(binding->name.function),                                   \
              GetProcAddress(binding->Module(), #name))                                            \
        << #name;                                                                                  \
    EXPECT_NE(binding->name.function, nullptr) << #name;                                           \
    ++checked;

struct BindingCase {
    // The stem ties the parts together: it forms the class name, is the key in kExportCounts and
    // names the "lacking-" stub set.
    const char* stem;
    const char* file;
    // Binds, compares each functor and returns how many were compared; the binding is gone again
    // on return.
    std::function<int(const char*)> bindAndCheck;
    // Only constructs and destroys the binding, for the case where construction is expected to
    // throw.
    std::function<void(const char*)> bind;
};

// Builds the class name from the stem, so AS gives CLoaderASDll. Running the export list through
// CHECK_FUNCTOR makes one comparison and one count for each export in it.
#define BINDING_CASE(stem, file, list)                                                             \
    BindingCase{#stem, file,                                                                       \
                [](const char* folder) {                                                           \
                    std::unique_ptr<CLoader##stem##Dll> binding(new CLoader##stem##Dll(folder));   \
                    int checked = 0;                                                               \
                    list(CHECK_FUNCTOR) return checked;                                            \
                },                                                                                 \
                [](const char* folder) { CLoader##stem##Dll binding(folder); }},

// Expanded from the shared list of bindings, so a table added there is tested here too and needs
// its count in kExportCounts.
const BindingCase kCases[] = {COMMON_BINDINGS(BINDING_CASE)};

// Export counts of the tables as the libraries' owners give them.
const std::map<std::string, int> kExportCounts = {
    {"AS", 25},          {"AVS", 12},       {"QHS", 37},        {"PolicyConf", 7},
    {"QuarManager", 40}, {"BrandLabel", 8}, {"DemandScan", 11}, {"QMCEvent", 10},
    {"KLTOE", 17},       {"Unzip", 6},      {"AgentQuar", 15},
};

class BindingTablesTest : public ::testing::Test {
protected:
    testsupport::TempRoot root;
};

TEST_F(BindingTablesTest, EveryTableBindsItsWholeListInOrder) {
    // With equal sizes, and the at() lookup below throwing for an unknown stem, a table cannot be
    // added on one side only.
    ASSERT_EQ(std::size(kCases), kExportCounts.size());
    for (const BindingCase& c : kCases) {
        SCOPED_TRACE(c.stem);
        std::string folder = install_stub(root, "full", c.file);
        int checked = 0;
        ASSERT_NO_THROW(checked = c.bindAndCheck(folder.c_str()));
        // The functor checks see only what the list names, so a line dropped from the list shows
        // up only in this count.
        EXPECT_EQ(checked, kExportCounts.at(c.stem));
        // The binding has been destroyed by now, so a handle still found would mean that its load
        // was not released.
        EXPECT_EQ(GetModuleHandleA((folder + c.file).c_str()), nullptr);
    }
}

// Leaving out the last export makes the constructor fail at the end of the list, when the earlier
// functions are already bound.
TEST_F(BindingTablesTest, TableLackingItsLastExportCannotBeBound) {
    for (const BindingCase& c : kCases) {
        SCOPED_TRACE(c.stem);
        std::string set = std::string("lacking-") + c.stem;
        std::string folder = install_stub(root, set, c.file);
        try {
            c.bind(folder.c_str());
            ADD_FAILURE() << "bound without its last export";
        } catch (const DllException& e) {
            // This code tells a missing export from a library file that could not be loaded at
            // all.
            EXPECT_EQ(e.GetErrorCode(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
        }
        // No destructor runs for an object whose constructor threw, so this shows that the failed
        // binding still gave back its load.
        EXPECT_EQ(GetModuleHandleA((folder + c.file).c_str()), nullptr);
    }
}

// The three tables come from one file: the bindings share a module, yet each holds a load of its
// own, so they can be dropped in any order.
TEST_F(BindingTablesTest, EngineAccessBindingsHoldOneLoadEach) {
    std::string folder = install_stub(root, "full", "EngineAccess.dll");
    auto as = std::make_unique<CLoaderASDll>(folder.c_str());
    auto avs = std::make_unique<CLoaderAVSDll>(folder.c_str());
    auto qhs = std::make_unique<CLoaderQHSDll>(folder.c_str());
    HMODULE module = as->Module();
    EXPECT_EQ(avs->Module(), module);
    EXPECT_EQ(qhs->Module(), module);
    EXPECT_EQ(winlayer::module_load_count(module), 3u);
    qhs.reset();
    // Dropping one binding takes away exactly one load and leaves the other two bound.
    EXPECT_EQ(winlayer::module_load_count(module), 2u);
    avs.reset();
    as.reset();
    // The library leaves the process only after the last of the three is gone.
    EXPECT_EQ(GetModuleHandleA((folder + "EngineAccess.dll").c_str()), nullptr);
}

} // namespace
