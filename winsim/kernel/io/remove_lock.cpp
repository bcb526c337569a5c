// Remove locks. The count and the removal flag live in the driver's IO_REMOVE_LOCK as on
// Windows; the simulation also tracks the holders by tag in a side table, so a release
// without an acquisition, or holds left when the device is deleted, are caught.
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "iomgr.h"
#include "tsan.h"

namespace winsim::io {
namespace {

using verifier::BugCheck;
using verifier::kDriverVerifierDetectedViolation;

// Each lock's holds, one tag per hold, unordered: a lock has few holds at a time, and a
// vector keeps its room between them, so a hold costs no allocation.
using Holds = std::vector<PVOID>;

// Guards the side table. Hidden from ThreadSanitizer: it is shared by every remove lock,
// whose own edges are IoCount's interlocked operations and RemoveEvent.
std::mutex gLock;
std::map<PIO_REMOVE_LOCK, Holds>& Holders()
{
    static auto* holders = new std::map<PIO_REMOVE_LOCK, Holds>;
    return *holders;
}

void Release(PIO_REMOVE_LOCK lock, PVOID tag, const void* caller, const char* routine)
{
    {
        tsan::HiddenLock guard(gLock);
        auto it = Holders().find(lock);
        auto hold = it == Holders().end() ? Holds::iterator()
                                          : std::find(it->second.begin(), it->second.end(), tag);
        if (it == Holders().end() || hold == it->second.end()) {
            BugCheck(kDriverVerifierDetectedViolation, 0x1020, reinterpret_cast<ULONG_PTR>(lock),
                     reinterpret_cast<ULONG_PTR>(tag), 0,
                     std::string(routine) + " releases a remove lock not acquired with this tag",
                     caller);
        }
        *hold = it->second.back();
        it->second.pop_back();
    }
    if (InterlockedDecrement(&lock->Common.IoCount) == 0) {
        KeSetEvent(&lock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
}

}  // namespace

void CheckRemoveLocksReleased(PDEVICE_OBJECT device, size_t extensionSize, const void* caller)
{
    auto* start = static_cast<char*>(device->DeviceExtension);
    if (start == nullptr) {
        return;
    }
    tsan::HiddenLock guard(gLock);
    for (auto& [lockAddress, holders] : Holders()) {
        auto* lock = reinterpret_cast<char*>(lockAddress);
        if (lock >= start && lock < start + extensionSize && !holders.empty()) {
            BugCheck(kDriverVerifierDetectedViolation, 0x1021, reinterpret_cast<ULONG_PTR>(device),
                     reinterpret_cast<ULONG_PTR>(lock), holders.size(),
                     "device deleted while its remove lock still has " +
                         std::to_string(holders.size()) + " hold(s)",
                     caller);
        }
    }
}

// A deleted device's remove lock lives on with its memory: requests that still reach the
// device through an open handle find it removed (STATUS_DELETE_PENDING), as on Windows.
void ForgetRemoveLocks(const void* extension, size_t extensionSize)
{
    auto* start = static_cast<const char*>(extension);
    if (start == nullptr) {
        return;
    }
    tsan::HiddenLock guard(gLock);
    std::erase_if(Holders(), [&](const auto& entry) {
        auto* lock = reinterpret_cast<const char*>(entry.first);
        return lock >= start && lock < start + extensionSize;
    });
}

}  // namespace winsim::io

using namespace winsim::io;

NTKERNELAPI void IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag,
                                          ULONG MaxLockedMinutes, ULONG HighWatermark,
                                          ULONG RemlockSize)
{
    (void)AllocateTag;
    (void)MaxLockedMinutes;
    (void)HighWatermark;
    (void)RemlockSize;
    Lock->Common.Removed = FALSE;
    Lock->Common.IoCount = 1;
    KeInitializeEvent(&Lock->Common.RemoveEvent, SynchronizationEvent, FALSE);
    winsim::tsan::HiddenLock guard(gLock);
    Holders()[Lock].clear();
}

NTKERNELAPI NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File,
                                           ULONG Line, ULONG RemlockSize)
{
    (void)File;
    (void)Line;
    (void)RemlockSize;
    {
        winsim::tsan::HiddenLock guard(gLock);
        auto it = Holders().find(RemoveLock);
        if (it == Holders().end()) {
            BugCheck(kDriverVerifierDetectedViolation, 0x1022,
                     reinterpret_cast<ULONG_PTR>(RemoveLock), 0, 0,
                     "IoAcquireRemoveLock on a lock that was never initialised (or is gone)",
                     WINSIM_CALLER());
        }
        it->second.push_back(Tag);
    }
    InterlockedIncrement(&RemoveLock->Common.IoCount);
    // Removed is read without a lock, as Windows reads it: a holder that slips in before
    // the removal is waited for; the flag's accesses are atomic so that the read is defined.
    if (!__atomic_load_n(&RemoveLock->Common.Removed, __ATOMIC_ACQUIRE)) {
        return STATUS_SUCCESS;
    }
    Release(RemoveLock, Tag, WINSIM_CALLER(), "IoAcquireRemoveLock");
    return STATUS_DELETE_PENDING;
}

NTKERNELAPI void IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
    (void)RemlockSize;
    Release(RemoveLock, Tag, WINSIM_CALLER(), "IoReleaseRemoveLock");
}

// Marks the lock removed, gives up the caller's hold and the lock's own initial count, and
// waits until every other holder has released.
NTKERNELAPI void IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag,
                                              ULONG RemlockSize)
{
    (void)RemlockSize;
    const void* caller = WINSIM_CALLER();
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        BugCheck(winsim::verifier::kIrqlNotLessOrEqual, KeGetCurrentIrql(), 0, 0, 0,
                 "IoReleaseRemoveLockAndWait above PASSIVE_LEVEL", caller);
    }
    __atomic_store_n(&RemoveLock->Common.Removed, TRUE, __ATOMIC_RELEASE);
    Release(RemoveLock, Tag, caller, "IoReleaseRemoveLockAndWait");
    if (InterlockedDecrement(&RemoveLock->Common.IoCount) > 0) {
        KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE,
                              nullptr);
    }
}
