// Every internal header compiles on its own.
#include "config/config.h"
#include "core/errors.h"
#include "core/text.h"
#include "core/thread.h"
#include "engine/engine.h"
#include "enumerators/enumerator.h"
#include "items/items.h"
#include "malware/malware.h"
#include "notify/notifier.h"
#include "objects/analizable.h"
#include "runenv/runenv.h"
#include "session/session.h"

#include <gtest/gtest.h>

TEST(ScanCoreHeaders, RecordSizes) {
    // The size 614 is not a multiple of 4, so the record must be packed; a changed field or
    // packing shows up here.
    EXPECT_EQ(sizeof(scancore::AnalysisSystemInitData), 614u);
    EXPECT_EQ(sizeof(scancore::MalwareInfo), 88u);
}
