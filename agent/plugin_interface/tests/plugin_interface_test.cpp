// The agent plug-in interface over each plug-in's row, the named mutex and the GUID text.
#include "agent/plugin_common.h"
#include "agent/plugin_interface.h"
#include "support/machine_root.h"
#include "advapi/token.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

namespace {

// Counts living managers, so the tests can see when one is created and destroyed. The count is
// static and shared by the tests, so each has to leave it at 0.
struct Counted : agent::PluginManager {
    static inline int alive = 0;
    Counted() { ++alive; }
    ~Counted() override { --alive; }
};

// One plug-in row with the revision pair its interface should report.
struct RowCase {
    const char* name;
    agent::PluginRow row;
    int first, second;
};

// The order matters: kAnswers is read with the same index.
const RowCase kRows[] = {
    {"AgentConf", agent::kAgentConfRow, 1, 2},   {"AgentUpdate", agent::kAgentUpdateRow, 1, 2},
    {"AgentSetup", agent::kAgentSetupRow, 1, 2}, {"AgentReport", agent::kAgentReportRow, 1, 1},
    {"AgentDiag", agent::kAgentDiagRow, 1, 2},
};

// Expected answers that differ per row.
struct RowAnswers {
    int notCreated, onException, unmatched;
};
// Written out instead of read from the rows, so a changed row shows up as a failure. The third
// entry of AgentReport is 0: its unmatched finalisation answers like a successful one.
const RowAnswers kAnswers[] = {{2, 10, 5}, {-1, 10, 5}, {2, 10, 5}, {2, 10, 0}, {2, 2, 5}};

class AgentIface : public ::testing::Test {
protected:
    testsupport::TempRoot root;
};

// Takes each row through refusal, two initialisations, two finalisations and a fresh start, then
// through factories that fail.
TEST_F(AgentIface, EachRowThroughItsLifecycle) {
    for (size_t i = 0; i < std::size(kRows); ++i) {
        const RowCase& c = kRows[i];
        const RowAnswers& a = kAnswers[i];
        SCOPED_TRACE(c.name);
        agent::PluginInterface plugin(c.row, [] { return new Counted; });

        // Revision pair, null pointers refused without writing.
        int f = 77, s = 77;
        EXPECT_EQ(plugin.GetPluginRevisions(&f, nullptr), 3);
        // 77 is a marker that no row reports, so it shows that the refused call wrote nothing.
        EXPECT_EQ(f, 77);
        EXPECT_EQ(plugin.GetPluginRevisions(nullptr, &s), 3);
        EXPECT_EQ(plugin.GetPluginRevisions(&f, &s), 0);
        EXPECT_EQ(f, c.first);
        EXPECT_EQ(s, c.second);

        // Unmatched finalisation, bad revisions.
        EXPECT_EQ(plugin.Finalize(), a.unmatched);
        // Revisions below 1 are refused before the factory runs, which is why there is no manager
        // afterwards.
        EXPECT_EQ(plugin.Initialize(0), 3);
        EXPECT_EQ(plugin.Initialize(-1), 3);
        EXPECT_EQ(plugin.Manager(), nullptr);

        // Double initialisation: one manager, destroyed by the second finalisation.
        EXPECT_EQ(plugin.Initialize(1), 0);
        // Revision 7 passes because only values below 1 are refused; the call raises the count to
        // 2 without a second Counted.
        EXPECT_EQ(plugin.Initialize(7), 0);
        EXPECT_EQ(Counted::alive, 1);
        EXPECT_EQ(plugin.Count(), 2u);
        EXPECT_EQ(plugin.Finalize(), 0);
        // The first finalisation takes the count from 2 to 1, so the manager has to be there
        // still.
        EXPECT_NE(plugin.Manager(), nullptr);
        EXPECT_EQ(plugin.Finalize(), 0);
        EXPECT_EQ(plugin.Manager(), nullptr);
        EXPECT_EQ(Counted::alive, 0);
        // The count is back at 0, so one more call is unmatched again and must not go below it.
        EXPECT_EQ(plugin.Finalize(), a.unmatched);

        // Again after a finalisation: a new manager.
        EXPECT_EQ(plugin.Initialize(1), 0);
        EXPECT_EQ(Counted::alive, 1);
        EXPECT_EQ(plugin.Finalize(), 0);

        // A factory that gives nothing and one that throws.
        agent::PluginInterface empty(c.row, []() -> agent::PluginManager* { return nullptr; });
        EXPECT_EQ(empty.Initialize(1), a.notCreated);
        EXPECT_EQ(empty.Manager(), nullptr);
        // A factory that gave nothing raised no count, so this finalisation has no reference to
        // drop.
        EXPECT_EQ(empty.Finalize(), a.unmatched);
        agent::PluginInterface throwing(c.row, []() -> agent::PluginManager* {
            throw std::runtime_error("companion missing");
        });
        // The exception must come back as the row's number instead of leaving Initialize, which is
        // noexcept.
        EXPECT_EQ(throwing.Initialize(1), a.onException);
        EXPECT_EQ(throwing.Manager(), nullptr);
    }
}

// Under the replaced process token the rows with adminCheck must answer 6 and create nothing,
// while the others initialise as usual. The revision query works for both, as it does not look at
// the token.
TEST_F(AgentIface, AdministratorsCheckOnlyWhereTheRowAsks) {
    winlayer::set_process_token(winlayer::make_logon_token("S-1-5-21-7-7-7-1001", 1));
    for (const RowCase& c : kRows) {
        SCOPED_TRACE(c.name);
        agent::PluginInterface plugin(c.row, [] { return new Counted; });
        int f = 0, s = 0;
        EXPECT_EQ(plugin.GetPluginRevisions(&f, &s), 0);
        EXPECT_EQ(plugin.Initialize(1), c.row.adminCheck ? 6 : 0);
        EXPECT_EQ(plugin.Manager() != nullptr, !c.row.adminCheck);
        // The result is not checked because it differs: a refused row has no reference to drop,
        // the others destroy their manager here. That brings the living count to 0 for the check
        // after the loop.
        plugin.Finalize();
    }
    // The token belongs to the whole process, so it is put back before later tests run.
    winlayer::reset_process_token();
    EXPECT_EQ(Counted::alive, 0);
}

// The unmatched call at the start answers 5 and runs no step. Two initialisations and two
// finalisations then give two steps, the first of them while the manager is still alive.
TEST_F(AgentIface, FinalizeStepRunsOnEveryDroppedReference) {
    int steps = 0;
    agent::PluginInterface plugin(
        agent::kAgentConfRow, [] { return new Counted; }, [&] { ++steps; });
    EXPECT_EQ(plugin.Finalize(), 5);
    EXPECT_EQ(steps, 0);
    plugin.Initialize(1);
    plugin.Initialize(1);
    plugin.Finalize();
    plugin.Finalize();
    EXPECT_EQ(steps, 2);
}

// A family call that holds the manager keeps it past the last finalisation on another thread;
// the holder's release destroys it, and the next initialisation makes a new one.
TEST_F(AgentIface, AHeldManagerOutlivesTheLastFinalisation) {
    agent::PluginInterface plugin(agent::kAgentReportRow, [] { return new Counted; });
    ASSERT_EQ(plugin.Initialize(1), 0);
    // Taken before the finalisation, so two references exist: the interface's and this one.
    std::shared_ptr<Counted> held = plugin.HoldAs<Counted>();
    ASSERT_NE(held, nullptr);
    // Joined at once, so the finalisation has finished before the checks that follow.
    std::thread([&] { EXPECT_EQ(plugin.Finalize(), 0); }).join();
    EXPECT_EQ(plugin.Manager(), nullptr);
    EXPECT_EQ(plugin.Hold(), nullptr) << "a new call finds no manager";
    EXPECT_EQ(Counted::alive, 1) << "the running call's manager is alive";
    // The last reference goes here, so the destructor runs on this thread and not on the
    // finalising one.
    held.reset();
    EXPECT_EQ(Counted::alive, 0);
    ASSERT_EQ(plugin.Initialize(1), 0);
    EXPECT_EQ(Counted::alive, 1);
    EXPECT_EQ(plugin.Finalize(), 0);
    EXPECT_EQ(Counted::alive, 0);
}

// Table of spellings with the lower-case text expected; a null second column means the text must
// give the nil GUID.
TEST(AgentUuid, TextTable) {
    testsupport::TempRoot root;
    const std::string nil = agent::kNilGuidText;
    struct {
        const char* text;
        const char* lower; // the GUID's lower-case text
    } cases[] = {
        {"1B4E28BA-2FA1-11D2-883F-0016D3CCA427", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
        {"{1b4e28ba-2fa1-11d2-883f-0016d3cca427}", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
        {"{1B4e28BA-2fa1-11D2-883f-0016D3CCA427}", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
        {"{{1b4e28ba-2fa1-11d2-883f-0016d3cca427}}", nullptr}, // one pair only
        {"1b4e28ba-2fa1-11d2-883f-0016d3cca42", nullptr},
        {"not a guid", nullptr},
        {"", nullptr},
        {"{}", nullptr},
        {"{", nullptr},
        {nullptr, nullptr},
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        agent::CUuidText id(c.text);
        if (!c.lower) {
            EXPECT_TRUE(id.IsNil());
            EXPECT_EQ(id.Text(), nil);
        } else {
            // Compared through UuidToLowerText because Text() keeps the caller's letter case.
            EXPECT_EQ(agent::UuidToLowerText(*id.Guid()), c.lower);
        }
    }
    GUID g{};
    // CopyGuid writes into g before the temporary is gone, so no pointer into it is left over.
    agent::CUuidText("{1b4e28ba-2fa1-11d2-883f-0016d3cca427}").CopyGuid(&g);
    // Braces and letter case must not matter: both spellings give the same GUID.
    EXPECT_EQ(g, *agent::CUuidText("1B4E28BA-2FA1-11D2-883F-0016D3CCA427").Guid());
    EXPECT_FALSE(agent::NewUuid() == GUID{});
}

// Two objects with one name must share one mutex: while the first holds it a wait through the
// second fails, and after the first closes the wait succeeds.
TEST(AgentNamedMutex, SecondHolderOpensTheSameMutex) {
    testsupport::TempRoot root;
    agent::CNamedMutex a("Global\\AgentTestMutex");
    ASSERT_NE(a.Handle(), nullptr);
    ASSERT_TRUE(a.Wait(1000));
    // A second holder (as another process would) gets the same mutex: owned, so its wait
    // from another thread times out until the first releases.
    agent::CNamedMutex b("Global\\AgentTestMutex");
    ASSERT_NE(b.Handle(), nullptr);
    // Starts as true, so only a wait that really ran and timed out can make it false.
    bool waited = true;
    std::pair<agent::CNamedMutex*, bool*> args(&b, &waited);
    // A second thread is needed because a mutex lets its owning thread wait again without
    // blocking; on this thread the wait through b would succeed.
    HANDLE t = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* args = static_cast<std::pair<agent::CNamedMutex*, bool*>*>(p);
            *args->second = args->first->Wait(50);
            return 0;
        },
        &args, 0, nullptr);
    // args and waited live on this stack, so the thread has to end before they go; its own wait
    // takes about 50 ms of the 5000 allowed.
    WaitForSingleObject(t, 5000);
    CloseHandle(t);
    EXPECT_FALSE(waited);
    // Close releases the mutex as well as the handle, which is what lets b have it.
    a.Close();
    EXPECT_TRUE(b.Wait(1000));
    b.Close();
    agent::CNamedMutex unnamed("");
    // A zero timeout succeeds only if the new mutex has no owner.
    EXPECT_TRUE(unnamed.Wait(0));
}

} // namespace
