// A host lock for the simulated kernel's own short bookkeeping on hot paths (an IRP's
// dispatch and completion records, remove-lock holds, the live IRPs): one atomic exchange
// to take it where a host mutex costs a call and two. A waiter yields the processor, so a
// holder that was preempted still gets to finish. Held through tsan::HiddenLock like the
// host mutexes it stands beside.
#pragma once

#include <atomic>
#include <thread>

namespace winsim {

class SpinMutex {
public:
    void lock() noexcept
    {
        while (held_.exchange(true, std::memory_order_acquire)) {
            while (held_.load(std::memory_order_relaxed)) {
                std::this_thread::yield();
            }
        }
    }
    bool try_lock() noexcept
    {
        return !held_.load(std::memory_order_relaxed) &&
               !held_.exchange(true, std::memory_order_acquire);
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

}  // namespace winsim
