#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "winsim/io/stack_fixture.h"

namespace {

struct LockedDevice {
    winsim::io::DriverHolder driver{"locktest"};
    PDEVICE_OBJECT device = nullptr;
    PIO_REMOVE_LOCK lock = nullptr;

    LockedDevice()
    {
        IoCreateDevice(driver.Object(), sizeof(IO_REMOVE_LOCK), nullptr, FILE_DEVICE_UNKNOWN, 0,
                       FALSE, &device);
        lock = static_cast<PIO_REMOVE_LOCK>(device->DeviceExtension);
        IoInitializeRemoveLock(lock, 0, 0, 0);
    }
};

TEST(RemoveLock, RemovalWaitsForHoldersAndRefusesNewOnes)
{
    LockedDevice d;
    int request = 0, removal = 0;
    ASSERT_EQ(IoAcquireRemoveLock(d.lock, &request), STATUS_SUCCESS);
    ASSERT_EQ(IoAcquireRemoveLock(d.lock, &removal), STATUS_SUCCESS);
    std::atomic<bool> drained = false;
    std::thread remover([&] {
        IoReleaseRemoveLockAndWait(d.lock, &removal);
        drained = true;
    });
    while (!__atomic_load_n(&d.lock->Common.Removed, __ATOMIC_ACQUIRE)) {
        std::this_thread::yield();
    }
    int late = 0;
    EXPECT_EQ(IoAcquireRemoveLock(d.lock, &late), STATUS_DELETE_PENDING);
    EXPECT_FALSE(drained);
    IoReleaseRemoveLock(d.lock, &request);
    remover.join();
    EXPECT_TRUE(drained);
    IoDeleteDevice(d.device);
}

TEST(RemoveLockDeathTest, ReleaseWithoutAcquireIsCaught)
{
    EXPECT_DEATH(
        {
            LockedDevice d;
            int tag = 0;
            IoReleaseRemoveLock(d.lock, &tag);
        },
        "releases a remove lock not acquired with this tag");
}

TEST(RemoveLockDeathTest, DeletingADeviceWithHoldsIsCaught)
{
    EXPECT_DEATH(
        {
            LockedDevice d;
            int tag = 0;
            IoAcquireRemoveLock(d.lock, &tag);
            IoDeleteDevice(d.device);
        },
        "device deleted while its remove lock still has 1 hold");
}

}  // namespace
