// Bug checks and verifier warnings.
#include <dlfcn.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common.h"

namespace winsim::verifier {
namespace {

std::mutex gWarningsLock;
std::vector<std::string> gWarnings;
std::atomic<StopObserver> gStopObserver{nullptr};
std::atomic<WarningObserver> gWarningObserver{nullptr};

[[noreturn]] void Stop(StopReport& stop, const std::string& detail)
{
    if (StopObserver observer = gStopObserver.load()) {
        observer(stop);
    }
    std::fprintf(stderr,
                 "\n*** STOP 0x%08X (%.*s)\n*** rule: %.*s%s\n"
                 "*** parameters: 0x%" PRIxPTR ", 0x%" PRIxPTR ", 0x%" PRIxPTR ", 0x%" PRIxPTR
                 "\n*** call site: %s\n",
                 stop.code, int(stop.name.size()), stop.name.data(), int(stop.rule.size()),
                 stop.rule.data(), detail.c_str(), stop.parameters[0], stop.parameters[1],
                 stop.parameters[2], stop.parameters[3], stop.callSite.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

void SetStopObserver(StopObserver observer)
{
    gStopObserver.store(observer);
}

void SetWarningObserver(WarningObserver observer)
{
    gWarningObserver.store(observer);
}

std::string_view BugCheckName(ULONG code)
{
    switch (code) {
    case kIrqlNotGreaterOrEqual: return "IRQL_NOT_GREATER_OR_EQUAL";
    case kIrqlNotLessOrEqual: return "IRQL_NOT_LESS_OR_EQUAL";
    case kSpinLockAlreadyOwned: return "SPIN_LOCK_ALREADY_OWNED";
    case kSpinLockNotOwned: return "SPIN_LOCK_NOT_OWNED";
    case kNoMoreIrpStackLocations: return "NO_MORE_IRP_STACK_LOCATIONS";
    case kKmodeExceptionNotHandled: return "KMODE_EXCEPTION_NOT_HANDLED";
    case kMultipleIrpCompleteRequests: return "MULTIPLE_IRP_COMPLETE_REQUESTS";
    case kPnpDetectedFatalError: return "PNP_DETECTED_FATAL_ERROR";
    case kInvalidKernelHandle: return "INVALID_KERNEL_HANDLE";
    case kBadPoolCaller: return "BAD_POOL_CALLER";
    case kDriverVerifierDetectedViolation: return "DRIVER_VERIFIER_DETECTED_VIOLATION";
    case kDriverVerifierIoManagerViolation: return "DRIVER_VERIFIER_IOMANAGER_VIOLATION";
    case kDriverUnloadedWithoutCancellingPendingOperations:
        return "DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS";
    case kResourceNotOwned: return "RESOURCE_NOT_OWNED";
    case kDriverOverranStackBuffer: return "DRIVER_OVERRAN_STACK_BUFFER";
    case kKernelSecurityCheckFailure: return "KERNEL_SECURITY_CHECK_FAILURE";
    case kBugcodeUsbDriver: return "BUGCODE_USB_DRIVER";
    default: return "UNKNOWN_BUGCHECK";
    }
}

std::string DescribeAddress(const void* address)
{
    char text[64];
    std::snprintf(text, sizeof text, "%p", address);
    if (address == nullptr) {
        return text;
    }
    if (auto inImage = ldr::DescribeImageAddress(address); !inImage.empty()) {
        return inImage;
    }
    if (auto inHost = ldr::DescribeHostAddress(address); !inHost.empty()) {
        return inHost;
    }
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return text;
    }
    std::string image = info.dli_fname;
    if (auto slash = image.rfind('/'); slash != std::string::npos) {
        image = image.substr(slash + 1);
    }
    std::string out = image + "!";
    if (info.dli_sname != nullptr) {
        auto offset = static_cast<const char*>(address) - static_cast<const char*>(info.dli_saddr);
        std::snprintf(text, sizeof text, "+0x%tx", offset);
        out += info.dli_sname;
        out += text;
    } else {
        auto offset = static_cast<const char*>(address) - static_cast<const char*>(info.dli_fbase);
        std::snprintf(text, sizeof text, "0x%tx", offset);
        out += text;
    }
    return out;
}

void BugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4,
              std::string_view rule, const void* callSite)
{
    StopReport stop;
    stop.code = code;
    stop.name = BugCheckName(code);
    stop.parameters[0] = p1;
    stop.parameters[1] = p2;
    stop.parameters[2] = p3;
    stop.parameters[3] = p4;
    stop.rule = rule;
    stop.callSite = callSite ? DescribeAddress(callSite) : std::string("unknown");
    Stop(stop, "");
}

void BugCheckLeaks(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4,
                   std::string_view rule, LeakCheck check, std::vector<LeakedBlock> leaks)
{
    std::string detail;
    for (const LeakedBlock& block : leaks) {
        detail += "\n***   leaked block " + std::to_string(block.bytes) + " bytes, tag '" +
                  block.tag + "', ";
        if (check == LeakCheck::MachineEnd) {
            detail += "charged to " + block.chargedTo + ", ";
        }
        detail += "allocated at " + block.allocatedAt;
    }
    StopReport stop;
    stop.code = code;
    stop.name = BugCheckName(code);
    stop.parameters[0] = p1;
    stop.parameters[1] = p2;
    stop.parameters[2] = p3;
    stop.parameters[3] = p4;
    stop.rule = rule;
    stop.callSite = "unknown";
    stop.leakCheck = check;
    stop.leaks = std::move(leaks);
    Stop(stop, detail);
}

void Warn(std::string_view rule, std::string_view detail, const void* callSite)
{
    std::string text = std::string(rule) + ": " + std::string(detail);
    if (callSite != nullptr) {
        text += " (at " + DescribeAddress(callSite) + ")";
    }
    if (WarningObserver observer = gWarningObserver.load()) {
        observer(text);
    }
    std::fprintf(stderr, "*** verifier warning: %s\n", text.c_str());
    std::lock_guard lock(gWarningsLock);
    gWarnings.push_back(std::move(text));
}

std::vector<std::string> Warnings()
{
    std::lock_guard lock(gWarningsLock);
    return gWarnings;
}

void ClearWarnings()
{
    std::lock_guard lock(gWarningsLock);
    gWarnings.clear();
}

}  // namespace winsim::verifier

NTKERNELAPI void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3,
                              ULONG_PTR P4)
{
    winsim::verifier::BugCheck(BugCheckCode, P1, P2, P3, P4, "KeBugCheckEx called by a driver",
                               WINSIM_CALLER());
}

NTKERNELAPI void KeBugCheck(ULONG BugCheckCode)
{
    winsim::verifier::BugCheck(BugCheckCode, 0, 0, 0, 0, "KeBugCheck called by a driver",
                               WINSIM_CALLER());
}
