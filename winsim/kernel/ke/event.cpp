// Events and waits on them. An event's state is its header: Type (notification or
// synchronization), SignalState, and WaitListHead, which links the wait blocks of the
// threads waiting on it. A synchronization event hands itself to its first waiter without
// becoming signalled, so exactly one waiter is released and no bystander can take it.
#include "ke/dispatcher.h"

namespace {

using winsim::ke::FirstWaiter;
using winsim::ke::WaitBlock;
using winsim::verifier::BugCheck;
using winsim::verifier::kDriverVerifierDetectedViolation;
using winsim::verifier::kIrqlNotLessOrEqual;

constexpr UCHAR kEventSize = sizeof(KEVENT) / sizeof(LONG);

void CheckEvent(const KEVENT* event, const void* caller)
{
    if (event->Header.Size != kEventSize || event->Header.Type > SynchronizationEvent) {
        BugCheck(kDriverVerifierDetectedViolation, 0, reinterpret_cast<ULONG_PTR>(event), 0, 0,
                 "wait or signal on an object that is not an initialised event", caller);
    }
}

// A wait may block only below DISPATCH_LEVEL; at DISPATCH_LEVEL it may only test the state.
void CheckWaitIrql(bool zeroTimeout, const void* caller)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL) {
        BugCheck(kIrqlNotLessOrEqual, 0, irql, 0, 0, "wait above DISPATCH_LEVEL", caller);
    }
    if (irql == DISPATCH_LEVEL && !zeroTimeout) {
        BugCheck(kIrqlNotLessOrEqual, 0, irql, 0, 0,
                 "wait at DISPATCH_LEVEL with a non-zero timeout", caller);
    }
}

}  // namespace

// Writes what Windows writes and leaves the header's fourth byte (Reserved1) as it was.
NTKERNELAPI void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    Event->Header.Type = static_cast<UCHAR>(Type);
    Event->Header.Signalling = 0;
    Event->Header.Size = kEventSize;
    Event->Header.SignalState = State ? 1 : 0;
    winsim::ke::InitializeList(&Event->Header.WaitListHead);
}

// Signals the event and returns its previous state. A notification event releases every
// waiter and stays signalled; a synchronization event releases one waiter, if any.
NTKERNELAPI LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        BugCheck(kIrqlNotLessOrEqual, 0, KeGetCurrentIrql(), 0, 0,
                 "KeSetEvent above DISPATCH_LEVEL", WINSIM_CALLER());
    }
    CheckEvent(Event, WINSIM_CALLER());
    winsim::ke::DeferredWakes wakes;  // after the lock below is released
    winsim::tsan::Release(Event);
    auto lock = winsim::ke::LockDispatcher();
    LONG previous = Event->Header.SignalState;
    if (Event->Header.Type == NotificationEvent) {
        Event->Header.SignalState = 1;
        while (WaitBlock* waiter = FirstWaiter(&Event->Header.WaitListHead)) {
            winsim::ke::Satisfy(*waiter);
        }
    } else if (WaitBlock* waiter = FirstWaiter(&Event->Header.WaitListHead)) {
        winsim::ke::Satisfy(*waiter);
    } else {
        Event->Header.SignalState = 1;
    }
    return previous;
}

NTKERNELAPI void KeClearEvent(PRKEVENT Event)
{
    auto lock = winsim::ke::LockDispatcher();
    Event->Header.SignalState = 0;
}

NTKERNELAPI LONG KeResetEvent(PRKEVENT Event)
{
    CheckEvent(Event, WINSIM_CALLER());
    auto lock = winsim::ke::LockDispatcher();
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

// A signalled state read orders the reader after the setter, as a satisfied wait does.
NTKERNELAPI LONG KeReadStateEvent(PRKEVENT Event)
{
    auto lock = winsim::ke::LockDispatcher();
    LONG state = Event->Header.SignalState;
    if (state > 0) {
        winsim::tsan::Acquire(Event);
    }
    return state;
}

NTKERNELAPI NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                           KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                           PLARGE_INTEGER Timeout)
{
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    auto* event = static_cast<PRKEVENT>(Object);
    bool zeroTimeout = Timeout != nullptr && Timeout->QuadPart == 0;
    CheckWaitIrql(zeroTimeout, WINSIM_CALLER());
    CheckEvent(event, WINSIM_CALLER());

    auto lock = winsim::ke::LockDispatcher();
    if (event->Header.SignalState > 0) {
        if (event->Header.Type == SynchronizationEvent) {
            event->Header.SignalState = 0;
        }
        winsim::tsan::Acquire(event);
        return STATUS_SUCCESS;
    }
    if (zeroTimeout) {
        return STATUS_TIMEOUT;
    }
    WaitBlock block;
    if (Timeout != nullptr) {
        block.Deadline = winsim::ke::DeadlineLocked(Timeout->QuadPart);
    }
    winsim::ke::InsertTail(&event->Header.WaitListHead, &block.Link);
    if (!winsim::ke::Block(lock, block)) {
        return STATUS_TIMEOUT;
    }
    winsim::tsan::Acquire(event);
    return STATUS_SUCCESS;
}

// Puts the thread to sleep for Interval (relative when negative, absolute when positive).
NTKERNELAPI NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                            PLARGE_INTEGER Interval)
{
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    bool zeroInterval = Interval == nullptr || Interval->QuadPart == 0;
    CheckWaitIrql(zeroInterval, WINSIM_CALLER());
    if (zeroInterval) {
        return STATUS_SUCCESS;
    }
    auto lock = winsim::ke::LockDispatcher();
    WaitBlock block;
    block.Deadline = winsim::ke::DeadlineLocked(Interval->QuadPart);
    winsim::ke::Block(lock, block);
    return STATUS_SUCCESS;
}
