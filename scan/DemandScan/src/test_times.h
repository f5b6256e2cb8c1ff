// Waits of the library that a test may shorten through DEMANDSCAN_TEST_TIMES
// ("open=<ms>,join=<ms>,follow=<ms>"): the pause between opening tries of another scan's map (1 s)
// and between a joining task's tries (250 ms). They are never lengthened.
#pragma once

#include <cstdint>

namespace demandscan {

uint32_t OpenRetryPauseMs();
uint32_t JoinRetryPauseMs();
// How long the follower of a connection test waits for its master (150 s; "follow=<ms>").
uint32_t FollowerWaitMs();

} // namespace demandscan
