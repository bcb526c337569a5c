// The dispatcher and the clock. The kernel's dispatcher lock maps onto one host mutex, and
// its wait queues onto one condition variable that every waiter sleeps on: a signaller
// records the grant in the waiter's wait block under the lock and wakes everyone, and each
// waiter re-checks its own block. Clock changes wake everyone the same way.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ke/dispatcher.h"
#include "winsim/clock.h"

namespace winsim::ke {
namespace {

using std::chrono::steady_clock;

// 1601-01-01 to 1970-01-01, in seconds: system time counts from 1601.
constexpr std::chrono::seconds kEpoch1601To1970{11644473600LL};
// A waiter that waits this long for a state it was promised has hit a test bug.
constexpr std::chrono::seconds kHostPatience{30};

using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, 10'000'000>>;  // 100 ns

struct Dispatcher {
    std::mutex lock;
    std::condition_variable changed;  // notified on every grant, departure and clock change
    std::vector<WaitBlock*> waits;    // every wait in progress, in arrival order
    size_t simThreads = 0;            // threads holding a SimThread guard
    bool virtualClock = false;
    bool autoAdvance = false;
    Nanoseconds virtualNow{0};  // the virtual clock's interrupt time
    Nanoseconds realOffset{0};  // the real clock's lead over host time since boot
    steady_clock::time_point bootSteady = steady_clock::now();
    LONGLONG bootSystem =  // 100 ns since 1601; in nanoseconds that would overflow
        std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        Ticks(kEpoch1601To1970).count();
};

Dispatcher& D()
{
    static Dispatcher* dispatcher = new Dispatcher;  // lives to process exit, like the kernel
    return *dispatcher;
}

bool Due(const WaitBlock& block, Nanoseconds now)
{
    return block.Deadline && *block.Deadline <= now;
}

bool Blocked(const WaitBlock& block, Nanoseconds now)
{
    return !block.Satisfied && !Due(block, now);
}

size_t BlockedCountLocked()
{
    auto now = NowLocked();
    return std::count_if(D().waits.begin(), D().waits.end(),
                         [now](const WaitBlock* b) { return Blocked(*b, now); });
}

// The auto-advance rule: when every participating thread is blocked and no wait is due
// yet, jump the virtual clock to the earliest deadline. A wait that is already due or
// granted belongs to a thread about to run, so time stays put until it blocks again.
// Returns whether the clock jumped.
bool MaybeAutoAdvanceLocked()
{
    auto& d = D();
    if (!d.autoAdvance || !d.virtualClock || d.simThreads == 0) {
        return false;
    }
    size_t blockedParticipants = 0;
    std::optional<Nanoseconds> earliest;
    for (const WaitBlock* block : d.waits) {
        if (block->Satisfied) {
            continue;
        }
        if (Due(*block, d.virtualNow)) {
            return false;
        }
        if (block->Deadline && (!earliest || *block->Deadline < *earliest)) {
            earliest = block->Deadline;
        }
        if (block->Thread->SimThreadGuards > 0) {
            ++blockedParticipants;
        }
    }
    if (blockedParticipants < d.simThreads || !earliest) {
        return false;
    }
    d.virtualNow = *earliest;
    d.changed.notify_all();
    return true;
}

[[noreturn]] void HostMisuse(const char* what)
{
    std::fprintf(stderr, "\n*** winsim::clock: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

DispatcherLock LockDispatcher()
{
    return DispatcherLock(D().lock);
}

Nanoseconds NowLocked()
{
    auto& d = D();
    if (d.virtualClock) {
        return d.virtualNow;
    }
    return std::chrono::duration_cast<Nanoseconds>(steady_clock::now() - d.bootSteady) +
           d.realOffset;
}

Nanoseconds DeadlineLocked(LONGLONG timeout)
{
    // Clamp to a century so the sums below cannot overflow; no wait outlives that.
    constexpr LONGLONG kCentury = 100LL * 365 * 24 * 3600 * 10'000'000;
    auto now = NowLocked();
    if (timeout < 0) {
        return now + Ticks(-std::max(timeout, -kCentury));
    }
    LONGLONG sinceBoot = std::clamp(timeout - D().bootSystem, LONGLONG{0}, kCentury);
    return Ticks(sinceBoot);
}

LONGLONG SystemTimeAtBoot()
{
    return D().bootSystem;
}

bool Block(DispatcherLock& lock, WaitBlock& block)
{
    auto& d = D();
    // A test that has seen this thread block (WaitUntilBlocked) knows what it did before.
    tsan::Release(&d.waits);
    d.waits.push_back(&block);
    d.changed.notify_all();  // WaitUntilBlocked watches the count
    while (!block.Satisfied) {
        if (Due(block, NowLocked())) {
            break;
        }
        if (MaybeAutoAdvanceLocked()) {
            continue;
        }
        if (block.Deadline && !d.virtualClock) {
            d.changed.wait_until(lock.Host(), d.bootSteady + (*block.Deadline - d.realOffset));
        } else {
            d.changed.wait(lock.Host());
        }
    }
    Unlink(&block.Link);
    std::erase(d.waits, &block);
    if (!block.Satisfied) {
        tsan::Acquire(&d.virtualNow);  // timed out: after the Advance that made it due
    }
    d.changed.notify_all();  // Advance waits for due waits to leave
    return block.Satisfied;
}

void Satisfy(WaitBlock& block)
{
    block.Satisfied = true;
    Unlink(&block.Link);
    D().changed.notify_all();
}

}  // namespace winsim::ke

namespace winsim::clock {

using ke::D;
using ke::Nanoseconds;

void UseVirtualClock()
{
    auto lock = ke::LockDispatcher();
    if (!D().virtualClock) {
        D().virtualNow = ke::NowLocked();
        D().virtualClock = true;
        D().changed.notify_all();
    }
}

void UseRealClock()
{
    auto lock = ke::LockDispatcher();
    auto& d = D();
    if (d.virtualClock) {
        auto hostSinceBoot = std::chrono::duration_cast<Nanoseconds>(
            std::chrono::steady_clock::now() - d.bootSteady);
        d.realOffset = d.virtualNow - hostSinceBoot;
        d.virtualClock = false;
        d.changed.notify_all();
    }
}

bool IsVirtual()
{
    auto lock = ke::LockDispatcher();
    return D().virtualClock;
}

std::chrono::nanoseconds Now()
{
    auto lock = ke::LockDispatcher();
    return ke::NowLocked();
}

void Advance(std::chrono::nanoseconds step)
{
    if (step.count() < 0) {
        ke::HostMisuse("Advance by a negative step: time only moves forward");
    }
    auto lock = ke::LockDispatcher();
    auto& d = D();
    if (d.virtualClock) {
        d.virtualNow += step;
    } else {
        d.realOffset += step;
    }
    tsan::Release(&d.virtualNow);  // the waits it makes due time out after it
    d.changed.notify_all();
    d.changed.wait(lock.Host(), [&d] {
        auto now = ke::NowLocked();
        return std::none_of(d.waits.begin(), d.waits.end(),
                            [now](const ke::WaitBlock* b) { return ke::Due(*b, now); });
    });
}

size_t BlockedWaits()
{
    auto lock = ke::LockDispatcher();
    tsan::Acquire(&D().waits);
    return ke::BlockedCountLocked();
}

void WaitUntilBlocked(size_t n)
{
    auto lock = ke::LockDispatcher();
    if (!D().changed.wait_for(lock.Host(), ke::kHostPatience,
                              [n] { return ke::BlockedCountLocked() >= n; })) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "WaitUntilBlocked(%zu): only %zu kernel waits blocked after %lld s", n,
                      ke::BlockedCountLocked(), static_cast<long long>(ke::kHostPatience.count()));
        ke::HostMisuse(text);
    }
    tsan::Acquire(&D().waits);  // after what the blocked threads did before they blocked
}

void SetAutoAdvance(bool on)
{
    auto lock = ke::LockDispatcher();
    D().autoAdvance = on;
    ke::MaybeAutoAdvanceLocked();
}

SimThread::SimThread()
{
    auto lock = ke::LockDispatcher();
    if (ke::CurrentThread()->SimThreadGuards++ == 0) {
        ++D().simThreads;
    }
}

SimThread::~SimThread()
{
    auto lock = ke::LockDispatcher();
    if (--ke::CurrentThread()->SimThreadGuards == 0) {
        --D().simThreads;
        ke::MaybeAutoAdvanceLocked();
    }
}

}  // namespace winsim::clock
