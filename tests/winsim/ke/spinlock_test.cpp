#include <gtest/gtest.h>

#include <thread>

#include <ntddk.h>

#include "winsim/ke/agent.h"

namespace {

using winsim::test::Agent;

TEST(SpinLock, RaisesToDispatchLevelAndRecordsItsOwner)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_EQ(lock, 0u);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(lock, reinterpret_cast<KSPIN_LOCK>(KeGetCurrentThread()));
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock, 0u);

    KIRQL dpc = KeRaiseIrqlToDpcLevel();
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL) << "at DPC level the IRQL does not change";
    KeReleaseSpinLockFromDpcLevel(&lock);
    KeLowerIrql(dpc);
}

TEST(SpinLock, ExcludesOtherThreads)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LONG counter = 0;  // guarded by lock; plain increments would lose updates without it
    auto work = [&] {
        for (int i = 0; i < 10'000; ++i) {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            LONG seen = counter;
            counter = seen + 1;
            KeReleaseSpinLock(&lock, old);
        }
    };
    std::thread first(work), second(work);
    first.join();
    second.join();
    EXPECT_EQ(counter, 20'000);
}

// KeAreApcsDisabled asks about the regions only (normal kernel APCs); KeAreAllApcsDisabled
// about every APC: a guarded region or IRQL >= APC_LEVEL. Regions nest.
TEST(CriticalRegion, TheTwoApcQueriesAnswerAsDocumented)
{
    struct Case {
        const char* state;
        int critical;  // KeEnterCriticalRegion depth
        int guarded;   // KeEnterGuardedRegion depth
        KIRQL irql;
        bool apcsDisabled;
        bool allApcsDisabled;
    } cases[] = {
        {"nothing", 0, 0, PASSIVE_LEVEL, false, false},
        {"a critical region", 1, 0, PASSIVE_LEVEL, true, false},
        {"two nested critical regions", 2, 0, PASSIVE_LEVEL, true, false},
        {"a guarded region", 0, 1, PASSIVE_LEVEL, true, true},
        {"APC_LEVEL", 0, 0, APC_LEVEL, false, true},
        {"APC_LEVEL in a critical region", 1, 0, APC_LEVEL, true, true},
        {"DISPATCH_LEVEL", 0, 0, DISPATCH_LEVEL, false, true},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < c.critical; ++i) {
            KeEnterCriticalRegion();
        }
        for (int i = 0; i < c.guarded; ++i) {
            KeEnterGuardedRegion();
        }
        KIRQL old;
        KeRaiseIrql(c.irql, &old);
        EXPECT_EQ(bool(KeAreApcsDisabled()), c.apcsDisabled) << "KeAreApcsDisabled in " << c.state;
        EXPECT_EQ(bool(KeAreAllApcsDisabled()), c.allApcsDisabled)
            << "KeAreAllApcsDisabled in " << c.state;
        KeLowerIrql(old);
        for (int i = 0; i < c.guarded; ++i) {
            KeLeaveGuardedRegion();
        }
        for (int i = 0; i < c.critical; ++i) {
            KeLeaveCriticalRegion();
        }
    }
    EXPECT_FALSE(KeAreApcsDisabled()) << "every region left";
}

TEST(Thread, IdentityIsStablePerThreadAndDistinctAcrossThreads)
{
    PKTHREAD self = KeGetCurrentThread();
    EXPECT_EQ(KeGetCurrentThread(), self);
    EXPECT_EQ(static_cast<void*>(PsGetCurrentThread()), static_cast<void*>(self));
    HANDLE id = PsGetCurrentThreadId();
    EXPECT_NE(id, nullptr);
    Agent other;
    auto [otherThread, otherId] =
        other.Run([] { return std::make_pair(KeGetCurrentThread(), PsGetCurrentThreadId()); });
    EXPECT_NE(otherThread, self);
    EXPECT_NE(otherId, id);
    EXPECT_EQ(other.Run([] { return PsGetCurrentThreadId(); }), otherId);
}

class SpinLockDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SpinLockDeathTest, AcquiringALockTheCallerHoldsIsABugCheck)
{
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KIRQL old;
            KIRQL again;
            KeAcquireSpinLock(&lock, &old);
            KeAcquireSpinLock(&lock, &again);
        },
        "SPIN_LOCK_ALREADY_OWNED");
}

TEST_F(SpinLockDeathTest, ReleasingTwiceIsABugCheck)
{
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeReleaseSpinLock(&lock, old);
            KeReleaseSpinLock(&lock, old);
        },
        "SPIN_LOCK_NOT_OWNED.*\n.*released by a thread that does not hold it");
}

TEST_F(SpinLockDeathTest, ReleasingAnotherThreadsLockIsABugCheck)
{
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            std::thread([&] {
                KIRQL dpc = KeRaiseIrqlToDpcLevel();
                KeReleaseSpinLock(&lock, dpc);
            }).join();
        },
        "SPIN_LOCK_NOT_OWNED");
}

TEST_F(SpinLockDeathTest, AcquiringAtDpcLevelBelowDispatchLevelIsABugCheck)
{
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KeAcquireSpinLockAtDpcLevel(&lock);
        },
        "IRQL_NOT_GREATER_OR_EQUAL.*\n.*below DISPATCH_LEVEL");
}

TEST_F(SpinLockDeathTest, LeavingACriticalRegionNotEnteredIsABugCheck)
{
    EXPECT_DEATH(KeLeaveCriticalRegion(), "without a matching KeEnterCriticalRegion");
}

}  // namespace
