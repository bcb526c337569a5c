// Spin locks. The KSPIN_LOCK word holds its owner's thread pointer (0 when free), set and
// cleared with atomic operations; a waiter spins with a host yield, since the owner is
// another host thread that needs the processor to get to its release.
#include <thread>

#include "ke/dispatcher.h"

namespace {

using winsim::verifier::BugCheck;

ULONG_PTR Self()
{
    return reinterpret_cast<ULONG_PTR>(winsim::ke::CurrentThread());
}

void Acquire(PKSPIN_LOCK lock, const void* caller)
{
    ULONG_PTR self = Self();
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == self) {
        BugCheck(winsim::verifier::kSpinLockAlreadyOwned, reinterpret_cast<ULONG_PTR>(lock), 0, 0,
                 0, "spin lock acquired by the thread that already holds it", caller);
    }
    winsim::verifier::LockAcquiring(lock, caller);
    for (;;) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            winsim::verifier::LockAcquired(lock);
            return;
        }
        std::this_thread::yield();
    }
}

void Release(PKSPIN_LOCK lock, const void* caller)
{
    ULONG_PTR owner = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (owner != Self()) {
        BugCheck(winsim::verifier::kSpinLockNotOwned, reinterpret_cast<ULONG_PTR>(lock), owner, 0,
                 0, "spin lock released by a thread that does not hold it", caller);
    }
    winsim::verifier::LockReleasing(lock);
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

void RequireDispatchLevel(const char* rule, const void* caller)
{
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        BugCheck(winsim::verifier::kIrqlNotGreaterOrEqual, 0, KeGetCurrentIrql(), 0, 0, rule,
                 caller);
    }
}

}  // namespace

NTKERNELAPI void KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    *SpinLock = 0;
}

NTKERNELAPI KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        BugCheck(winsim::verifier::kIrqlNotLessOrEqual, reinterpret_cast<ULONG_PTR>(SpinLock),
                 KeGetCurrentIrql(), 0, 0, "KeAcquireSpinLock above DISPATCH_LEVEL",
                 WINSIM_CALLER());
    }
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    Acquire(SpinLock, WINSIM_CALLER());
    return old;
}

// Releases the lock and returns to NewIrql, the level KeAcquireSpinLock saved.
NTKERNELAPI void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    Release(SpinLock, WINSIM_CALLER());
    if (NewIrql > KeGetCurrentIrql()) {
        BugCheck(winsim::verifier::kIrqlNotLessOrEqual, reinterpret_cast<ULONG_PTR>(SpinLock),
                 KeGetCurrentIrql(), NewIrql, 0,
                 "KeReleaseSpinLock to an IRQL above the current one", WINSIM_CALLER());
    }
    KeLowerIrql(NewIrql);
}

NTKERNELAPI void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    RequireDispatchLevel("KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL", WINSIM_CALLER());
    Acquire(SpinLock, WINSIM_CALLER());
}

NTKERNELAPI void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    RequireDispatchLevel("KeReleaseSpinLockFromDpcLevel below DISPATCH_LEVEL", WINSIM_CALLER());
    Release(SpinLock, WINSIM_CALLER());
}
