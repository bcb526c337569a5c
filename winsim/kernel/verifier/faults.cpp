// Fault injection for named kernel routines.
#include <map>
#include <mutex>

#include "common.h"
#include "tsan.h"

namespace winsim::faults {
namespace {

struct RoutineFault {
    NTSTATUS status;
    unsigned nth;  // 0: every call
    unsigned calls = 0;
};

std::mutex gLock;  // hidden from ThreadSanitizer: consulted by routines that order nothing
std::map<std::string, RoutineFault, std::less<>> gFaults;

}  // namespace

void FailRoutine(std::string routine, NTSTATUS status, unsigned nth)
{
    tsan::HiddenLock lock(gLock);
    gFaults[std::move(routine)] = RoutineFault{status, nth};
}

void ClearRoutineFaults()
{
    tsan::HiddenLock lock(gLock);
    gFaults.clear();
}

std::optional<NTSTATUS> ShouldFail(std::string_view routine)
{
    tsan::HiddenLock lock(gLock);
    auto it = gFaults.find(routine);
    if (it == gFaults.end()) {
        return std::nullopt;
    }
    RoutineFault& fault = it->second;
    ++fault.calls;
    if (fault.nth == 0 || fault.calls == fault.nth) {
        return fault.status;
    }
    return std::nullopt;
}

}  // namespace winsim::faults
