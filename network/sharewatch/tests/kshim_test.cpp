// The kernel shim's own rules: nothing that may block runs under a spin lock, pool blocks are
// counted per tag and can be made to fail, names need their parent directory.
#include "kshim/shim.h"

#include <gtest/gtest.h>

namespace {

// Each forbidden call runs inside EXPECT_DEATH, so the lock is taken and the bug check raised in a
// child process. The test process never holds those locks, and the level checks at the end still
// start from PASSIVE_LEVEL.
TEST(SwKernelShim, BlockingUnderASpinLockStopsTheProcess) {
    // The threadsafe style runs the test binary anew for each death test instead of continuing in
    // a bare fork, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KeAcquireSpinLockRaiseToDpc(&lock);
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"\\Registry\\Machine\\SYSTEM");
            OBJECT_ATTRIBUTES attr;
            InitializeObjectAttributes(&attr, &name, 0, nullptr, nullptr);
            HANDLE key;
            ZwOpenKey(&key, KEY_READ, &attr);
        },
        "bug check: ZwOpenKey");
    // The pool type alone is at fault here: 16 bytes of PagedPool are refused because touching
    // paged memory may block.
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KeAcquireSpinLockRaiseToDpc(&lock);
            ExAllocatePoolWithTag(PagedPool, 16, KsTag("TEST"));
        },
        "bug check: paged pool");
    // The pointer lies 32 bytes into a zeroed array of 64, so there is readable memory on both
    // sides of it and the shim has to reject the block by its own check, not by a stray access.
    EXPECT_DEATH(ExFreePoolWithTag(reinterpret_cast<void*>(new char[64]() + 32), 0),
                 "bug check: ExFreePoolWithTag of a block not from the pool");
    // Under the lock the level is DISPATCH_LEVEL, after it PASSIVE_LEVEL.
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The returned level must be handed back on release, which restores it.
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SwKernelShim, PoolBlocksAreCountedPerTagAndFailOnRequest) {
    const ULONG tag = KsTag("TST1");
    // Counts are compared with this starting value, so blocks still held under the tag do not
    // disturb the test.
    LONG before = KsPoolBlocks(tag);
    void* a = ExAllocatePoolWithTag(NonPagedPool, 10, tag);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(KsPoolBlocks(tag), before + 1);
    KsFailAllocations(tag, 1, 2); // one more succeeds, two fail
    void* b = ExAllocatePoolWithTag(NonPagedPool, 10, tag);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 10, tag), nullptr);
    // Placed between the two failures on purpose: another tag neither fails nor uses up one of the
    // failures still due.
    void* other = ExAllocatePoolWithTag(NonPagedPool, 10, KsTag("TST2"));
    EXPECT_NE(other, nullptr) << "another tag";
    ExFreePoolWithTag(other, KsTag("TST2"));
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 10, tag), nullptr);
    // Both failures are spent by now, so allocation works again without the request being
    // cancelled.
    void* c = ExAllocatePoolWithTag(NonPagedPool, 10, tag);
    EXPECT_NE(c, nullptr);
    ExFreePoolWithTag(a, tag);
    ExFreePoolWithTag(b, tag);
    ExFreePoolWithTag(c, tag);
    // Only a, b and c were real blocks; the two failed allocations must not have changed the
    // count.
    EXPECT_EQ(KsPoolBlocks(tag), before);
}

TEST(SwKernelShim, NamesNeedTheirDirectoryAndAreUnique) {
    KsResetObjects();
    PDRIVER_OBJECT driver = KsCreateDriverObject();
    UNICODE_STRING device;
    RtlInitUnicodeString(&device, u"\\Device\\Dir\\Dev");
    PDEVICE_OBJECT dev = nullptr;
    // The parent \Device\Dir does not exist yet. The same call succeeds further down, once the
    // directory is there.
    EXPECT_EQ(IoCreateDevice(driver, 0, &device, 0, 0, FALSE, &dev), STATUS_OBJECT_PATH_NOT_FOUND);
    UNICODE_STRING dir;
    RtlInitUnicodeString(&dir, u"\\Device\\Dir");
    OBJECT_ATTRIBUTES attr;
    InitializeObjectAttributes(&attr, &dir, OBJ_EXCLUSIVE, nullptr, nullptr);
    HANDLE h = nullptr;
    ASSERT_EQ(ZwCreateDirectoryObject(&h, DIRECTORY_ALL_ACCESS, &attr), STATUS_SUCCESS);
    HANDLE again = nullptr;
    // The first handle is still open, so the name is taken.
    EXPECT_EQ(ZwCreateDirectoryObject(&again, DIRECTORY_ALL_ACCESS, &attr),
              STATUS_OBJECT_NAME_COLLISION);
    ASSERT_EQ(IoCreateDevice(driver, 0, &device, 0, 0, FALSE, &dev), STATUS_SUCCESS);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\Dev");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &device), STATUS_SUCCESS);
    EXPECT_TRUE(KsObjectExists(u"\\DOSDEVICES\\dev")); // names ignore case
    IoDeleteDevice(dev);
    EXPECT_FALSE(KsObjectExists(u"\\Device\\Dir\\Dev"));
    // A temporary directory goes with its last handle.
    ZwMakeTemporaryObject(h);
    // h is the only handle, since the second create failed, so this close removes the directory.
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_FALSE(KsObjectExists(u"\\Device\\Dir"));
    // A closed handle value must be refused, not accepted twice.
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
    IoDeleteSymbolicLink(&link);
    KsDeleteDriverObject(driver);
}

} // namespace
