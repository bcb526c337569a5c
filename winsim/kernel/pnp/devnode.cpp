// The devnode state machine: which state may follow which, checked at every change, and
// the check that a request is sent in a state it is legal in.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "pnp/manager.h"

namespace winsim::pnp {
namespace {

// Each case lists the states that may follow `from`. No state may follow itself, so setting the
// current state again is refused too, and nothing follows Removed.
bool Allowed(DevnodeState from, DevnodeState to)
{
    using S = DevnodeState;
    switch (from) {
    case S::Initialized:
        return to == S::DriversAdded || to == S::NoDriver || to == S::AddFailed || to == S::Removed;
    // NoDriver can still lead to Started because Install starts a raw-capable device without a
    // function driver.
    case S::DriversAdded:
    case S::NoDriver:
        return to == S::Started || to == S::StartFailed || to == S::Removed;
    case S::Started:
        return to == S::SurpriseRemoved || to == S::Removed;
    // FailedPostStart is reachable only from here: Withdraw surprise-removes the stack before
    // FinishRemoval sets it.
    case S::SurpriseRemoved:
        return to == S::Removed || to == S::FailedPostStart;
    case S::StartFailed:
    case S::AddFailed:
    case S::FailedPostStart:
        return to == S::Removed;
    case S::Removed:
        return false;
    }
    return false;
}

struct ChangeObserver {
    std::mutex lock;  // held while the observer runs, so that removing it waits for the call
    std::function<void(const DevnodeChange&)> observer;
};

ChangeObserver& Observer()
{
    static ChangeObserver* observer = new ChangeObserver;  // outlives every thread
    return *observer;
}

}  // namespace

void NotifyChange(const Devnode& n)
{
    ChangeObserver& o = Observer();
    std::lock_guard observing(o.lock);
    if (!o.observer || n.parent == nullptr) {
        return;
    }
    DevnodeChange change;
    {
        std::lock_guard lock(M().lock);
        change.number = n.number;
        change.instancePath = n.instancePath;
        change.parent = n.parent->instancePath;
        change.description = n.description;
        change.state = n.state;
        change.problem = n.problem;
        change.hidden = n.Hidden();
        change.pdo = n.pdo;
    }
    o.observer(change);
}

void OnDevnodeChange(std::function<void(const DevnodeChange&)> observer)
{
    ChangeObserver& o = Observer();
    std::lock_guard observing(o.lock);
    o.observer = std::move(observer);
}

[[noreturn]] void Misuse(const std::string& what)
{
    std::fprintf(stderr, "\n*** winsim::pnp: %s\n", what.c_str());
    // abort() need not flush streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

void SetState(Devnode& n, DevnodeState to, ULONG problem)
{
    {
        std::lock_guard lock(M().lock);
        if (!Allowed(n.state, to)) {
            Misuse("devnode " + n.instancePath + ": " + StateName(n.state) + " -> " +
                   StateName(to) + " is no devnode transition");
        }
        n.state = to;
        n.problem = problem;
    }
    NotifyChange(n);
}

// Returns at the first match; an empty list matches nothing and aborts.
void RequireState(const Devnode& n, std::initializer_list<DevnodeState> legal, const char* request)
{
    for (DevnodeState s : legal) {
        if (n.state == s) {
            return;
        }
    }
    Misuse(std::string(request) + " to devnode " + n.instancePath + " in state " +
           StateName(n.state) + ", where it is not legal");
}

const char* StateName(DevnodeState state)
{
    switch (state) {
    case DevnodeState::Initialized:
        return "initialized";
    case DevnodeState::DriversAdded:
        return "drivers_added";
    case DevnodeState::Started:
        return "started";
    // The word order differs from the enumerator's, so neither name can be derived from the other.
    case DevnodeState::StartFailed:
        return "failed_start";
    case DevnodeState::AddFailed:
        return "add_failed";
    case DevnodeState::NoDriver:
        return "no_driver";
    case DevnodeState::SurpriseRemoved:
        return "surprise_removed";
    case DevnodeState::FailedPostStart:
        return "failed_post_start";
    case DevnodeState::Removed:
        return "removed";
    }
    return "?";
}

}  // namespace winsim::pnp
