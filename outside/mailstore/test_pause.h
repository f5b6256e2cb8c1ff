// Test pauses of the mail stores' writes: MAILSTORE_TEST_PAUSE=<point>[,<point>] (read once)
// makes the code at a named point set the event "Global\MAILSTORE_TEST_<point>" and sleep at
// most 60 s, so that a test in another process can kill the writer right there. It only
// pauses; without the variable it costs one look at a cached empty list.
#pragma once

namespace mailstore {

// Points: "temp-opened", "temp-half", "temp-flushed" and "renamed" of every atomic write,
// each also with the written file's extension appended (".eml", ".pst", ...), e.g.
// "temp-half.pst".
void TestPause(const char* point, const char* path);

} // namespace mailstore
