// The write-back operation a mail attachment's reported result calls for.
#include "objects/mail_message.h"

#include <gtest/gtest.h>

namespace scancore {
namespace {

// Runs ten result states through WriteBackOperation, which must give 6 for deleted and removed, 5
// for renamed, 4 for disinfected, quarantined and kNotAnalysable2, and 7 for the other four. A
// failed case prints its result word, as no trace names it.
TEST(MailMessageTest, WriteBackOperationByResult) {
    struct Case {
        uint32_t result;
        int operation;
    } cases[] = {
        {uint32_t(state::kDeleted), 6},     {uint32_t(state::kRemoved), 6},
        {uint32_t(state::kRenamed), 5},     {uint32_t(state::kNotAnalysed), 7},
        {uint32_t(state::kClean), 7},       {uint32_t(state::kInfected), 7},
        {uint32_t(state::kSuspicious), 7},  {uint32_t(state::kDisinfected), 4},
        {uint32_t(state::kQuarantined), 4}, {uint32_t(state::kNotAnalysable2), 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WriteBackOperation(c.result), c.operation) << c.result;
}

} // namespace
} // namespace scancore
