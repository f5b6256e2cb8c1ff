// Waits that a test may shorten through QUARMANAGER_TEST_TIMES ("timer=<ms>,connect=<ms>"),
// read once; a value is never lengthened past the built-in one.
#pragma once

#include <cstdint>

namespace qnotify {

// `name`'s value in milliseconds when set and below `builtin`, else `builtin`.
uint64_t TestTime(const char* name, uint64_t builtin);

} // namespace qnotify
