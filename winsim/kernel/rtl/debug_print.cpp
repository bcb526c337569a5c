// Debug output. The kernel debugger maps onto a host-side capture that tests read
// (winsim::debug::Output), echoed to stderr when WINSIM_DEBUG_PRINT=1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "rtl/format.h"
#include "tsan.h"
#include "winsim/debug.h"

namespace winsim::debug {
namespace {

// The real DbgPrint sends at most 512 bytes a message, terminator included.
constexpr size_t kMessageLimit = 512;

std::mutex gLock;  // hidden from ThreadSanitizer: printing orders nothing on Windows
std::vector<std::string> gMessages;

bool Echo()
{
    const char* setting = std::getenv("WINSIM_DEBUG_PRINT");
    return setting != nullptr && std::strcmp(setting, "1") == 0;
}

void Print(const char* format, va_list args, const void* caller)
{
    char text[kMessageLimit];
    int length = rtl::FormatNarrow(text, sizeof text - 1, format, args, caller);
    std::string message(text, length < 0 ? sizeof text - 1 : size_t(length));
    if (Echo()) {
        std::fputs(message.c_str(), stderr);
    }
    tsan::HiddenLock lock(gLock);
    gMessages.push_back(std::move(message));
}

}  // namespace

std::vector<std::string> Output()
{
    tsan::HiddenLock lock(gLock);
    return gMessages;
}

void Clear()
{
    tsan::HiddenLock lock(gLock);
    gMessages.clear();
}

}  // namespace winsim::debug

NTKERNELAPI NTSTATUS DbgPrint(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    winsim::debug::Print(Format, args, WINSIM_CALLER());
    va_end(args);
    return STATUS_SUCCESS;
}

// Every message is captured: the debugger's component and level filter is not modelled.
NTKERNELAPI NTSTATUS DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    UNREFERENCED_PARAMETER(ComponentId);
    UNREFERENCED_PARAMETER(Level);
    va_list args;
    va_start(args, Format);
    winsim::debug::Print(Format, args, WINSIM_CALLER());
    va_end(args);
    return STATUS_SUCCESS;
}

// A checked build's failed ASSERT. With a kernel debugger Windows would break in and ask;
// with none the breakpoint is an unhandled kernel-mode exception, which stops the machine.
NTKERNELAPI void RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber,
                           PSTR MutableMessage)
{
    std::string rule = "assertion failed: ";
    rule += VoidFailedAssertion != nullptr ? static_cast<const char*>(VoidFailedAssertion) : "?";
    if (MutableMessage != nullptr) {
        rule += std::string(" (") + MutableMessage + ")";
    }
    rule += std::string(" at ") +
            (VoidFileName != nullptr ? static_cast<const char*>(VoidFileName) : "?") + ":" +
            std::to_string(LineNumber);
    winsim::verifier::BugCheck(winsim::verifier::kKmodeExceptionNotHandled,
                               ULONG_PTR(ULONG(STATUS_BREAKPOINT)), 0, 0, 0, rule, WINSIM_CALLER());
}
