// Test pauses of the quarantine code: QUARANTINE_TEST_PAUSE=<point>[,<point>] (read once) makes
// the code at a named point set the event "Global\QUARANTINE_TEST_<point>" and sleep at most
// 60 s, so that a test can kill the process right there. It only pauses.
#pragma once

namespace quarantine {

void test_pause(const char* point);

} // namespace quarantine
