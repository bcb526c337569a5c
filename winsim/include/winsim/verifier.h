// The verifier: rule checks of the simulated kernel. A broken rule is a bug check that
// prints a report and ends the process, as the real kernel stops the machine; tests
// expect one with a death test. Warnings are recorded and printed but do not stop.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/api.h"
#include "ntdef.h"

namespace winsim::verifier {

// Bug-check codes the simulated kernel raises.
inline constexpr ULONG kIrqlNotGreaterOrEqual = 0x09;
inline constexpr ULONG kIrqlNotLessOrEqual = 0x0A;
inline constexpr ULONG kSpinLockAlreadyOwned = 0x0F;
inline constexpr ULONG kSpinLockNotOwned = 0x10;
inline constexpr ULONG kMultipleIrpCompleteRequests = 0x44;
inline constexpr ULONG kNoMoreIrpStackLocations = 0x35;
inline constexpr ULONG kKmodeExceptionNotHandled = 0x1E;
inline constexpr ULONG kPnpDetectedFatalError = 0xCA;
inline constexpr ULONG kInvalidKernelHandle = 0x93;
inline constexpr ULONG kBadPoolCaller = 0xC2;
inline constexpr ULONG kDriverVerifierDetectedViolation = 0xC4;
inline constexpr ULONG kDriverVerifierIoManagerViolation = 0xC9;
inline constexpr ULONG kDriverUnloadedWithoutCancellingPendingOperations = 0xCE;
inline constexpr ULONG kResourceNotOwned = 0xE3;
inline constexpr ULONG kDriverOverranStackBuffer = 0xF7;
inline constexpr ULONG kKernelSecurityCheckFailure = 0x139;
inline constexpr ULONG kBugcodeUsbDriver = 0xFE;

// Name of a bug-check code as the debugger prints it ("BAD_POOL_CALLER").
WINSIM_API std::string_view BugCheckName(ULONG code);

// Prints the report ("*** STOP 0x000000C4 (...)", the rule, the parameters, the call
// site resolved to image!symbol+offset when known) to stderr and aborts the process.
[[noreturn]] WINSIM_API void BugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3,
                                      ULONG_PTR p4, std::string_view rule,
                                      const void* callSite = nullptr);

// A pool block a leak check found still allocated.
struct LeakedBlock {
    size_t bytes = 0;
    std::string tag;          // four characters
    std::string chargedTo;    // the image that should have freed it, or "the kernel"
    std::string allocatedAt;  // image!symbol+0xoff, or "the kernel"
};
// Where a leak check runs: when an image unloads (its own blocks), or at the machine's end
// (every block left, named by whom it is charged to).
enum class LeakCheck { Unload, MachineEnd };

// A bug check as an observer sees it, before the report is printed and the process ends.
struct StopReport {
    ULONG code = 0;
    std::string_view name;  // BugCheckName(code)
    ULONG_PTR parameters[4] = {};
    std::string_view rule;  // the rule's one line
    std::string callSite;   // DescribeAddress, or "unknown"
    LeakCheck leakCheck = LeakCheck::Unload;
    std::vector<LeakedBlock> leaks;  // for a leak check's stop
};
// A program that reports a stop in its own form (a structured record, say) sets an observer:
// it runs on the thread that stops the machine, after nothing else of the machine will, and
// must not return to kernel code. nullptr removes it. Likewise for warnings, with their text.
using StopObserver = void (*)(const StopReport& stop);
using WarningObserver = void (*)(std::string_view text);
WINSIM_API void SetStopObserver(StopObserver observer);
WINSIM_API void SetWarningObserver(WarningObserver observer);

// A leak check's bug check: the report lists each block after the rule, one line each.
[[noreturn]] WINSIM_API void BugCheckLeaks(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3,
                                           ULONG_PTR p4, std::string_view rule, LeakCheck check,
                                           std::vector<LeakedBlock> leaks);

// The rule text of a check that stands for Driver Verifier (a free build of Windows does
// not make it): "Driver Verifier (<which check>): <rule>", so a reader knows who speaks.
inline std::string DriverVerifierRule(std::string_view which, std::string_view rule)
{
    return "Driver Verifier (" + std::string(which) + "): " + std::string(rule);
}

// A driver's documented lock order. Once set, every acquisition of a fast mutex, spin lock
// or executive resource asks Classify which of the rule's locks it is: an index into Order,
// or -1 for a lock the rule does not name. A thread that takes a named lock while it holds
// one that comes later in the order is stopped (DRIVER_VERIFIER_DETECTED_VIOLATION 0x1001,
// the parameter Driver Verifier's deadlock detection uses), before it blocks, whether or
// not the reverse order has been seen yet. Locks of one class may nest. Classify runs on
// the acquiring thread, at its IRQL: it may look at host records (winsim::pool,
// winsim::io::DeviceHolding) but must not take a kernel lock or wait.
struct LockOrderRule {
    std::string owner;               // who documents the order: "olmardc"
    std::vector<std::string> order;  // class names, in the order they are taken
    std::function<int(const void* lock)> classify;
};
// Replaces the rule in force (one at a time); ClearLockOrder removes it. Threads keep
// their held locks across a change, so a rule may be set while locks are held.
WINSIM_API void SetLockOrder(LockOrderRule rule);
WINSIM_API void ClearLockOrder();

// Records a warning (and prints it to stderr) without stopping.
WINSIM_API void Warn(std::string_view rule, std::string_view detail,
                     const void* callSite = nullptr);
WINSIM_API std::vector<std::string> Warnings();
WINSIM_API void ClearWarnings();

// image!symbol+0xoff for an address inside a loaded image or the host, or its hex value.
WINSIM_API std::string DescribeAddress(const void* address);

}  // namespace winsim::verifier
