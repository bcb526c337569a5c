// Counting the files open on device stacks (pnp/handles.h), and waking the removals that
// waited for the last one to close.
#include "pnp/handles.h"

#include "pnp/manager.h"

namespace winsim::pnp {
namespace {

// The devnode whose stack Device belongs to: its PDO is the bottom of the stack. Caller
// holds the lock.
Devnode* StackDevnodeLocked(PDEVICE_OBJECT device)
{
    PDEVICE_OBJECT bottom = device;
    while (bottom->DeviceObjectExtension != nullptr &&
           bottom->DeviceObjectExtension->AttachedTo != nullptr) {
        bottom = bottom->DeviceObjectExtension->AttachedTo;
    }
    return DevnodeOf(bottom);
}

}  // namespace

void FileOpened(PDEVICE_OBJECT device)
{
    std::lock_guard lock(M().lock);
    if (Devnode* n = StackDevnodeLocked(device)) {
        ++n->openFiles;
    }
}

void FileClosed(PDEVICE_OBJECT device)
{
    bool resume = false;
    {
        std::lock_guard lock(M().lock);
        Devnode* n = StackDevnodeLocked(device);
        // A file opened before its device was a devnode's was never counted.
        if (n != nullptr && n->openFiles > 0 && --n->openFiles == 0) {
            for (const PendingRemoval& r : M().pendingRemovals) {
                resume = resume || r.order.front() == n;
            }
        }
    }
    if (resume) {
        Post([] { ResumeRemovals(); });
    }
}

void ResumeRemovals()
{
    std::vector<PendingRemoval> ready;
    {
        std::lock_guard lock(M().lock);
        auto& pending = M().pendingRemovals;
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->order.front()->openFiles == 0 || M().resetting) {
                ready.push_back(std::move(*it));
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (PendingRemoval& r : ready) {
        FinishRemoval(std::move(r));
    }
}

}  // namespace winsim::pnp
