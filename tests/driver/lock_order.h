// The driver's documented lock order (include/olmardc.h) as a verifier rule: every driver
// test runs with it, so a path that takes the driver's locks in reverse stops the test.
#pragma once

#include "olmardc.h"
#include "winsim/io.h"
#include "winsim/pool.h"
#include "winsim/verifier.h"

namespace olmardc::testing {

// Ranks in the documented order.
enum DriverLockRank { kChildListLock = 0, kUnsentLock, kSentLock, kPendingIrpLock };

// Which of the driver's ordered locks Lock is, from where it lives: a FilterContext's
// ChildListLock (a pool record of the driver), or a lock in a control device's extension.
// Only host records are consulted before the lock's container is known to be the driver's.
inline int ClassifyDriverLock(const void* lock)
{
    std::optional<winsim::pool::Block> block = winsim::pool::BlockContaining(lock);
    if (!block) {
        return -1;
    }
    auto* start = static_cast<const char*>(block->address);
    if (block->tag == winsim::pool::Tag("A3kd") && block->size == sizeof(FilterContext) &&
        lock == &reinterpret_cast<const FilterContext*>(start)->ChildListLock) {
        return kChildListLock;
    }
    PDEVICE_OBJECT device = winsim::io::DeviceHolding(lock);
    if (device == nullptr || device->DeviceExtension == nullptr) {
        return -1;
    }
    auto* extension = static_cast<const DeviceExtension*>(device->DeviceExtension);
    auto* at = static_cast<const char*>(lock);
    auto* from = reinterpret_cast<const char*>(extension);
    if (at < from || at >= from + sizeof(DeviceExtension) ||
        extension->Signature != OLMARDC_SIGNATURE_CONTROL) {
        return -1;
    }
    if (lock == &extension->UnsentLock) {
        return kUnsentLock;
    }
    if (lock == &extension->SentLock) {
        return kSentLock;
    }
    if (lock == &extension->PendingIrpLock) {
        return kPendingIrpLock;
    }
    return -1;
}

inline winsim::verifier::LockOrderRule DriverLockOrder()
{
    return {"olmardc",
            {"ChildListLock", "UnsentLock", "SentLock", "PendingIrpLock"},
            ClassifyDriverLock};
}

}  // namespace olmardc::testing
