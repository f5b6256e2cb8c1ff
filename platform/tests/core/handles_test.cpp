// Handle table basics shared by every family.
#include "core/handles.h"

#include <gtest/gtest.h>

namespace {

// Follows one handle through the table: insertion, lookup, a typed request of the wrong kind, and
// two closes, of which the second must fail. Dummy reports kind Other, so asking for it as a File
// is refused.
struct Dummy : winlayer::KObject {
    winlayer::ObjKind kind() const override { return winlayer::ObjKind::Other; }
};

TEST(Handles, InsertLookupClose) {
    // Compared as a difference, so handles that are already open do not matter.
    size_t before = winlayer::handle_count();
    HANDLE h = winlayer::handle_insert(std::make_shared<Dummy>());
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 4, 0u);
    EXPECT_NE(winlayer::handle_lookup(h), nullptr);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(winlayer::handle_get<Dummy>(h, winlayer::ObjKind::File), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(winlayer::handle_count(), before);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

} // namespace
