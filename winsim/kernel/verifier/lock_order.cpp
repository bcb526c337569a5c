// The lock-order rule: each thread's named locks, in the order it took them, checked
// against the rule's order at every acquisition. Locks the rule does not name are not
// tracked, so a thread's list holds only what the rule can speak about.
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common.h"
#include "tsan.h"

namespace winsim::verifier {
namespace {

struct Held {
    const void* lock;
    int rank;
};

// The rule in force; replaced whole, so a classification in progress keeps its copy.
std::shared_mutex gRuleLock;
std::shared_ptr<const LockOrderRule> gRule;
std::atomic<bool> gRuleSet{false};

// Initial-exec, as the IRQL: consulted at every lock operation.
thread_local std::vector<Held> tHeld __attribute__((tls_model("initial-exec")));
// The rank found by Acquiring, for the Acquired that follows on the same thread.
thread_local const void* tPendingLock __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local int tPendingRank __attribute__((tls_model("initial-exec"))) = -1;

std::shared_ptr<const LockOrderRule> Rule()
{
    std::shared_lock lock(gRuleLock);
    return gRule;
}

}  // namespace

void SetLockOrder(LockOrderRule rule)
{
    auto shared = std::make_shared<const LockOrderRule>(std::move(rule));
    std::unique_lock lock(gRuleLock);
    gRule = std::move(shared);
    gRuleSet = true;
}

void ClearLockOrder()
{
    std::unique_lock lock(gRuleLock);
    gRule.reset();
    gRuleSet = false;
}

void LockAcquiring(const void* lock, const void* caller)
{
    tPendingLock = nullptr;
    if (!gRuleSet.load(std::memory_order_relaxed)) {
        return;
    }
    // Hidden from ThreadSanitizer: every acquisition of a named lock shares the rule, whose
    // lock and reference count would otherwise order all of them after one another.
    tsan::Hidden hidden;
    std::shared_ptr<const LockOrderRule> rule = Rule();
    if (!rule || !rule->classify) {
        return;
    }
    int rank = rule->classify(lock);
    if (rank < 0 || static_cast<size_t>(rank) >= rule->order.size()) {
        return;
    }
    for (const Held& held : tHeld) {
        if (held.rank > rank) {
            std::string order;
            for (const std::string& name : rule->order) {
                order += (order.empty() ? "" : ", ") + name;
            }
            BugCheck(kDriverVerifierDetectedViolation, 0x1001, reinterpret_cast<ULONG_PTR>(lock),
                     reinterpret_cast<ULONG_PTR>(held.lock), 0,
                     "lock order of " + rule->owner + ": " + rule->order[rank] +
                         " acquired while holding " + rule->order[held.rank] +
                         " (the documented order is " + order + ")",
                     caller);
        }
    }
    tPendingLock = lock;
    tPendingRank = rank;
}

void LockAcquired(const void* lock)
{
    if (tPendingLock != lock) {
        return;
    }
    tPendingLock = nullptr;
    tHeld.push_back(Held{lock, tPendingRank});
}

void LockReleasing(const void* lock)
{
    for (auto it = tHeld.rbegin(); it != tHeld.rend(); ++it) {
        if (it->lock == lock) {
            tHeld.erase(std::next(it).base());
            return;
        }
    }
}

}  // namespace winsim::verifier
