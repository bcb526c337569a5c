// The verifier's lock-order rule: a documented order checked at every acquisition of a
// fast mutex, spin lock or executive resource, whether or not the reverse was seen before.
#include <gtest/gtest.h>

#include <ntddk.h>

#include "winsim/verifier.h"

namespace {

// Four locks of four kinds, named in this order.
struct Locks {
    ERESOURCE tree;
    FAST_MUTEX first;
    FAST_MUTEX second;
    KSPIN_LOCK spin;
    FAST_MUTEX unnamed;
    Locks()
    {
        ExInitializeResourceLite(&tree);
        ExInitializeFastMutex(&first);
        ExInitializeFastMutex(&second);
        KeInitializeSpinLock(&spin);
        ExInitializeFastMutex(&unnamed);
    }
    ~Locks() { ExDeleteResourceLite(&tree); }
    winsim::verifier::LockOrderRule Rule()
    {
        return {"test", {"Tree", "First", "Second", "Spin"}, [this](const void* lock) {
                    return lock == &tree ? 0
                           : lock == &first ? 1
                           : lock == &second ? 2
                           : lock == &spin ? 3
                                             : -1;
                }};
    }
};

class LockOrder : public ::testing::Test {
protected:
    void SetUp() override { winsim::verifier::SetLockOrder(locks_.Rule()); }
    void TearDown() override { winsim::verifier::ClearLockOrder(); }
    Locks locks_;
};

TEST_F(LockOrder, TheDocumentedOrderAndUnnamedLocksPass)
{
    KeEnterCriticalRegion();
    ExAcquireResourceSharedLite(&locks_.tree, TRUE);
    ExAcquireFastMutex(&locks_.first);
    ExAcquireFastMutex(&locks_.unnamed);  // not in the rule: any place
    ExAcquireFastMutex(&locks_.second);
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&locks_.spin);
    KeReleaseSpinLock(&locks_.spin, irql);
    ExReleaseFastMutex(&locks_.second);
    ExReleaseFastMutex(&locks_.unnamed);
    ExReleaseFastMutex(&locks_.first);
    // Released locks no longer count: a lower one may follow a higher one taken earlier.
    ExAcquireFastMutex(&locks_.second);
    ExReleaseFastMutex(&locks_.second);
    ExAcquireFastMutex(&locks_.first);
    ExReleaseFastMutex(&locks_.first);
    ExReleaseResourceLite(&locks_.tree);
    KeLeaveCriticalRegion();
}

using LockOrderDeathTest = LockOrder;

TEST_F(LockOrderDeathTest, AReversalStopsTheFirstTimeItHappens)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ExAcquireFastMutex(&locks_.second);
            ExAcquireFastMutex(&locks_.first);
        },
        "lock order of test: First acquired while holding Second \\(the documented order is "
        "Tree, First, Second, Spin\\)");
    EXPECT_DEATH(
        {
            ExAcquireFastMutex(&locks_.first);
            KeEnterCriticalRegion();
            ExAcquireResourceExclusiveLite(&locks_.tree, TRUE);
        },
        "Tree acquired while holding First");
}

TEST(LockOrderRule, WithoutARuleNothingIsChecked)
{
    Locks locks;
    ExAcquireFastMutex(&locks.second);
    ExAcquireFastMutex(&locks.first);
    ExReleaseFastMutex(&locks.first);
    ExReleaseFastMutex(&locks.second);
}

}  // namespace
