// The dispatcher: the lock that guards every dispatcher object, the waits in progress and
// the clock their time-outs run on. Shared by the kernel's waitable objects (events, fast
// mutexes, executive resources).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common.h"
#include "tsan.h"

// The simulated thread: one per host thread (a thread_local record, so its address is
// stable for the thread's life). Drivers only compare and pass the pointer.
struct _KTHREAD {
    ULONG Id;               // PsGetCurrentThreadId; assigned on first use, never reused
    ULONG CriticalRegions;  // KeEnterCriticalRegion depth; written by the thread itself
    ULONG GuardedRegions;   // KeEnterGuardedRegion depth; written by the thread itself
    ULONG SimThreadGuards;  // winsim::clock::SimThread guards alive; under the dispatcher lock
};
struct _ETHREAD {
    _KTHREAD Tcb;  // first, so PETHREAD and PKTHREAD of a thread are the same address
    // The process the thread belongs to: null for the System process, else a simulated
    // user-mode process while a winsim::user::Thread guard lives on the host thread.
    // Written by the thread itself; read by it (PsGetCurrentProcess) and the I/O manager.
    struct _EPROCESS* Process;
    // IRPs this thread issued that have not completed (IRP.ThreadListEntry), as the I/O
    // manager keeps them for cancellation at thread exit; guarded by io's thread-IRP lock.
    LIST_ENTRY IrpList;
};

namespace winsim::ke {

using Nanoseconds = std::chrono::nanoseconds;

// The calling host thread's simulated thread.
PKTHREAD CurrentThread();

// Doubly linked lists with a head, the kernel's own shape (LIST_ENTRY in the object).
inline void InitializeList(PLIST_ENTRY head)
{
    head->Flink = head->Blink = head;
}
inline bool ListEmpty(const LIST_ENTRY* head)
{
    return head->Flink == head;
}
inline void InsertTail(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    entry->Flink = head;
    entry->Blink = head->Blink;
    head->Blink->Flink = entry;
    head->Blink = entry;
}
// Unlinks Entry and leaves it self-linked, so unlinking it again does nothing.
inline void Unlink(PLIST_ENTRY entry)
{
    entry->Blink->Flink = entry->Flink;
    entry->Flink->Blink = entry->Blink;
    InitializeList(entry);
}

// Where a waiting thread sleeps: a token that a grant or a clock change posts. Shared, so
// that a signaller may post to it after releasing the dispatcher lock, when the wait may
// be over.
struct Waker;

// One thread's wait in progress. Lives on the waiting thread's stack; linked into the
// awaited object's wait list (FIFO) while the thread blocks. A signaller that grants the
// wait (hands over the event, the mutex, the resource) sets Satisfied and unlinks it, all
// under the dispatcher lock, so a grant and a time-out never both happen.
struct WaitBlock {
    LIST_ENTRY Link;                      // in the object's wait list; self-linked when none
    PKTHREAD Thread = CurrentThread();    // the waiter; granted ownership goes to it
    ULONG Kind = 0;                       // object-specific (a resource: shared or exclusive)
    bool Satisfied = false;               // set by the signaller
    std::optional<Nanoseconds> Deadline;  // interrupt time at which the wait times out
    std::shared_ptr<ke::Waker> Waker;     // the thread's, set by Block

    WaitBlock() { InitializeList(&Link); }
    WaitBlock(const WaitBlock&) = delete;
    WaitBlock& operator=(const WaitBlock&) = delete;
};

inline WaitBlock* FirstWaiter(PLIST_ENTRY waitList)
{
    return ListEmpty(waitList) ? nullptr : CONTAINING_RECORD(waitList->Flink, WaitBlock, Link);
}

// The dispatcher lock, held. Hidden from ThreadSanitizer (tsan.h): every object shares it,
// so each object gives its own edges (tsan::Release where it publishes, tsan::Acquire where
// a thread learns of it).
using DispatcherLock = tsan::HiddenLock<std::mutex>;

// Takes the dispatcher lock, which guards the fields of every dispatcher object.
DispatcherLock LockDispatcher();

// Blocks the caller (holding the dispatcher lock) until Block is satisfied or its deadline
// passes; Block is already linked into its object's wait list, or into none for a plain
// delay. Returns whether it was satisfied; on return Block is unlinked.
bool Block(DispatcherLock& lock, WaitBlock& block);

// Grants Block's wait: unlinks it and wakes its thread. Caller holds the dispatcher lock.
// While the calling thread holds wake-ups back (below), the wake-up waits for that.
void Satisfy(WaitBlock& block);

// Holds back the wake-ups of the grants the calling thread makes while it lives, and posts
// them when the outermost hold ends: declared before LockDispatcher, it ends after the lock
// is released, so a woken thread does not run only to find that lock still held by its
// signaller. Block posts what its thread holds back before it sleeps, so a held-back
// wake-up never stalls anybody.
class DeferredWakes {
public:
    DeferredWakes();
    ~DeferredWakes();
    DeferredWakes(const DeferredWakes&) = delete;
    DeferredWakes& operator=(const DeferredWakes&) = delete;
};

// The same hold across a fast mutex's ownership: begun once it is taken, ended at its
// release, so that a thread woken by the owner does not run straight into the mutex.
void HoldWakes();
void EndHoldWakes();

// Interrupt time (since the simulated boot) on the selected clock. Caller holds the lock.
Nanoseconds NowLocked();
// The deadline of a kernel time-out argument: negative is relative, positive absolute
// system time, both in 100 ns units. Caller holds the lock.
Nanoseconds DeadlineLocked(LONGLONG timeout);

// System time at the simulated boot, in 100 ns units since 1601.
LONGLONG SystemTimeAtBoot();

}  // namespace winsim::ke
