// Fast mutexes. The state is the record's own fields, guarded by the dispatcher lock:
// Count has FM_LOCK_BIT set while the mutex is free and counts waiters in steps of
// kWaiterIncrement; Owner is the holder's thread; Contention counts acquisitions that had
// to wait; Event's wait list queues the waiters. A release with waiters hands the mutex
// straight to the first one (Owner becomes that thread), so no newcomer can overtake it.
#include "ke/dispatcher.h"

namespace {

using winsim::ke::CurrentThread;
using winsim::ke::WaitBlock;
using winsim::verifier::BugCheck;
using winsim::verifier::kDriverVerifierDetectedViolation;
using winsim::verifier::kIrqlNotLessOrEqual;

constexpr LONG kWaiterIncrement = 2;

ULONG_PTR Address(const void* p)
{
    return reinterpret_cast<ULONG_PTR>(p);
}

void CheckAcquire(PFAST_MUTEX mutex, const char* routine, const void* caller)
{
    if (KeGetCurrentIrql() > APC_LEVEL) {
        BugCheck(kIrqlNotLessOrEqual, Address(mutex), KeGetCurrentIrql(), 0, 0,
                 std::string(routine) + " above APC_LEVEL", caller);
    }
    if (mutex->Event.Header.Size != sizeof(KEVENT) / sizeof(LONG)) {
        BugCheck(kDriverVerifierDetectedViolation, Address(mutex), 0, 0, 0,
                 "fast mutex used before ExInitializeFastMutex", caller);
    }
}

void TakeLocked(PFAST_MUTEX mutex, KIRQL oldIrql)
{
    mutex->Count &= ~FM_LOCK_BIT;
    mutex->Owner = CurrentThread();
    mutex->OldIrql = oldIrql;
}

}  // namespace

// Acquires the mutex, waiting for it if held, and raises to APC_LEVEL until the release.
NTKERNELAPI void ExAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    CheckAcquire(FastMutex, "ExAcquireFastMutex", WINSIM_CALLER());
    winsim::verifier::LockAcquiring(FastMutex, WINSIM_CALLER());
    auto lock = winsim::ke::LockDispatcher();
    if (FastMutex->Owner == CurrentThread()) {
        BugCheck(kDriverVerifierDetectedViolation, Address(FastMutex), Address(FastMutex->Owner), 0,
                 0, "fast mutex acquired recursively", WINSIM_CALLER());
    }
    KIRQL oldIrql = KfRaiseIrql(APC_LEVEL);
    if (FastMutex->Count & FM_LOCK_BIT) {
        TakeLocked(FastMutex, oldIrql);
        winsim::ke::HoldWakes();
        winsim::tsan::Acquire(FastMutex);
        winsim::verifier::LockAcquired(FastMutex);
        return;
    }
    FastMutex->Count += kWaiterIncrement;
    ++FastMutex->Contention;
    WaitBlock block;
    winsim::ke::InsertTail(&FastMutex->Event.Header.WaitListHead, &block.Link);
    winsim::ke::Block(lock, block);  // no deadline: returns once the releaser hands it over
    FastMutex->OldIrql = oldIrql;
    winsim::ke::HoldWakes();
    winsim::tsan::Acquire(FastMutex);
    winsim::verifier::LockAcquired(FastMutex);
}

// Acquires the mutex if it is free (raising to APC_LEVEL); returns FALSE at once if not.
NTKERNELAPI BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    CheckAcquire(FastMutex, "ExTryToAcquireFastMutex", WINSIM_CALLER());
    auto lock = winsim::ke::LockDispatcher();
    if (!(FastMutex->Count & FM_LOCK_BIT)) {
        return FALSE;
    }
    TakeLocked(FastMutex, KfRaiseIrql(APC_LEVEL));
    winsim::ke::HoldWakes();
    winsim::tsan::Acquire(FastMutex);
    return TRUE;
}

// Releases the mutex (handing it to the first waiter) and returns to the IRQL of the
// acquisition.
NTKERNELAPI void ExReleaseFastMutex(PFAST_MUTEX FastMutex)
{
    winsim::verifier::LockReleasing(FastMutex);
    KIRQL oldIrql;
    {
        auto lock = winsim::ke::LockDispatcher();
        if (FastMutex->Owner != CurrentThread()) {
            BugCheck(kDriverVerifierDetectedViolation, Address(FastMutex),
                     Address(FastMutex->Owner), Address(CurrentThread()), 0,
                     "fast mutex released by a thread that does not own it", WINSIM_CALLER());
        }
        if (KeGetCurrentIrql() != APC_LEVEL) {
            BugCheck(kDriverVerifierDetectedViolation, Address(FastMutex), KeGetCurrentIrql(), 0, 0,
                     "ExReleaseFastMutex not at APC_LEVEL", WINSIM_CALLER());
        }
        oldIrql = static_cast<KIRQL>(FastMutex->OldIrql);
        winsim::tsan::Release(FastMutex);
        winsim::ke::EndHoldWakes();  // what the owner granted goes with the wakes above
        if (WaitBlock* next = winsim::ke::FirstWaiter(&FastMutex->Event.Header.WaitListHead)) {
            FastMutex->Count -= kWaiterIncrement;
            FastMutex->Owner = next->Thread;
            winsim::ke::Satisfy(*next);
        } else {
            FastMutex->Owner = nullptr;
            FastMutex->Count |= FM_LOCK_BIT;
        }
    }
    KeLowerIrql(oldIrql);
}
