// Pause points of the manager's kill tests: QUARANTINE_TEST_PAUSE=<point>[,...] (read once)
// makes the writer set Global\QUARANTINE_TEST_<point> and sleep there.
#pragma once

namespace qelement {

void test_pause(const char* point);

} // namespace qelement
