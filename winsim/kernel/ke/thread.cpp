// Thread identity and critical regions. Each host thread is one simulated thread; its
// record is thread_local, so it needs no creation call and dies with the host thread.
#include <atomic>

#include "ke/dispatcher.h"

namespace winsim::ke {
namespace {

// Initial-exec, as the IRQL: read on nearly every kernel call.
thread_local _ETHREAD tThread __attribute__((tls_model("initial-exec")));
std::atomic<ULONG> gLastThreadId{0};

}  // namespace

PKTHREAD CurrentThread()
{
    if (tThread.Tcb.Id == 0) {
        tThread.Tcb.Id = gLastThreadId.fetch_add(4) + 4;  // multiples of 4, as on Windows
        InitializeList(&tThread.IrpList);
    }
    return &tThread.Tcb;
}

}  // namespace winsim::ke

NTKERNELAPI PKTHREAD KeGetCurrentThread(void)
{
    return winsim::ke::CurrentThread();
}

NTKERNELAPI PETHREAD PsGetCurrentThread(void)
{
    return CONTAINING_RECORD(winsim::ke::CurrentThread(), _ETHREAD, Tcb);
}

NTKERNELAPI HANDLE PsGetCurrentThreadId(void)
{
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(winsim::ke::CurrentThread()->Id));
}

// Critical regions disable normal kernel APCs, guarded regions all APCs. The simulation
// delivers no APCs, so the depths only feed the rules that need APCs disabled (executive
// resources) and the routines that report them.
NTKERNELAPI void KeEnterCriticalRegion(void)
{
    ++winsim::ke::CurrentThread()->CriticalRegions;
}

NTKERNELAPI void KeLeaveCriticalRegion(void)
{
    auto* thread = winsim::ke::CurrentThread();
    if (thread->CriticalRegions == 0) {
        winsim::verifier::BugCheck(
            winsim::verifier::kDriverVerifierDetectedViolation, 0x3E, 0, 0, 0,
            "KeLeaveCriticalRegion without a matching KeEnterCriticalRegion", WINSIM_CALLER());
    }
    --thread->CriticalRegions;
}

NTKERNELAPI void KeEnterGuardedRegion(void)
{
    ++winsim::ke::CurrentThread()->GuardedRegions;
}

NTKERNELAPI void KeLeaveGuardedRegion(void)
{
    auto* thread = winsim::ke::CurrentThread();
    if (thread->GuardedRegions == 0) {
        winsim::verifier::BugCheck(winsim::verifier::kDriverVerifierDetectedViolation, 0,
                                   reinterpret_cast<ULONG_PTR>(thread), 0, 0,
                                   "KeLeaveGuardedRegion without a matching KeEnterGuardedRegion",
                                   WINSIM_CALLER());
    }
    --thread->GuardedRegions;
}

// Only the regions count: a thread at APC_LEVEL outside any region answers FALSE here
// (KeAreAllApcsDisabled is the question that includes the IRQL).
NTKERNELAPI BOOLEAN KeAreApcsDisabled(void)
{
    auto* thread = winsim::ke::CurrentThread();
    return thread->CriticalRegions > 0 || thread->GuardedRegions > 0;
}

NTKERNELAPI BOOLEAN KeAreAllApcsDisabled(void)
{
    return winsim::ke::CurrentThread()->GuardedRegions > 0 || KeGetCurrentIrql() >= APC_LEVEL;
}
