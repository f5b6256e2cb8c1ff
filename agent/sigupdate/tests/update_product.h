// The product of the signature-road process tests: the characteristics the update plug-in
// builds its type table from (53, and 56 for the shield kinds), the recording DemandScan.dll,
// and the engine access layer without its wind-up delay (the caller unsets
// ENGINEACCESS_TEST_TIMES in its tear-down).
#pragma once

#include "agent_root.h"
#include "chp_fixture.h"
#include "support/tree_path.h"

namespace agenttest {

inline void InstallUpdateProduct(AgentRoot& env, bool shieldKinds) {
    setenv("ENGINEACCESS_TEST_TIMES", "windup=0", 1);
    chptest::File f;
    f.product("Basic", 1, 0);
    f.integer(53, 1);
    f.integer(56, shieldKinds ? 1 : 0);
    chptest::write(env.root, env.install + "Qimra.chp", f.bytes());
    env.Install("DemandScan.dll", env.install, AGENT_TESTLIB_DIR);
}

} // namespace agenttest
