// IRQL. A simulated processor's interrupt level maps onto a thread-local value: each host
// thread stands for a processor running one thread, so raising it blocks nothing; what
// the level forbids (waiting, paged pool, wide formatting) is checked by the verifier.
#include "common.h"

namespace {
// Read on nearly every kernel call: initial-exec spares the look-up a shared library's
// thread-local otherwise costs (the library is loaded with the program, never dlopen'd).
thread_local KIRQL tCurrentIrql __attribute__((tls_model("initial-exec"))) = PASSIVE_LEVEL;
}  // namespace

NTKERNELAPI KIRQL KeGetCurrentIrql(void)
{
    return tCurrentIrql;
}

NTKERNELAPI KIRQL KfRaiseIrql(KIRQL NewIrql)
{
    KIRQL old = tCurrentIrql;
    if (NewIrql < old) {
        winsim::verifier::BugCheck(winsim::verifier::kDriverVerifierDetectedViolation, 0x30, old,
                                   NewIrql, 0,
                                   winsim::verifier::DriverVerifierRule(
                                       "IRQL checking, 0xC4/0x30", "KeRaiseIrql to a lower IRQL"),
                                   WINSIM_CALLER());
    }
    tCurrentIrql = NewIrql;
    return old;
}

NTKERNELAPI void KeLowerIrql(KIRQL NewIrql)
{
    if (NewIrql > tCurrentIrql) {
        winsim::verifier::BugCheck(winsim::verifier::kDriverVerifierDetectedViolation, 0x31,
                                   tCurrentIrql, NewIrql, 0,
                                   winsim::verifier::DriverVerifierRule(
                                       "IRQL checking, 0xC4/0x31", "KeLowerIrql to a higher IRQL"),
                                   WINSIM_CALLER());
    }
    tCurrentIrql = NewIrql;
}

NTKERNELAPI KIRQL KeRaiseIrqlToDpcLevel(void)
{
    KIRQL old = tCurrentIrql;
    if (old > DISPATCH_LEVEL) {
        winsim::verifier::BugCheck(winsim::verifier::kIrqlNotGreaterOrEqual, old, DISPATCH_LEVEL, 0,
                                   0, "KeRaiseIrqlToDpcLevel above DISPATCH_LEVEL",
                                   WINSIM_CALLER());
    }
    tCurrentIrql = DISPATCH_LEVEL;
    return old;
}
