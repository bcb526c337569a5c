// Packets: the checked lifetime of one transfer, and the bus's timeline, on which device
// models answer packets on their own time.
//
// The timeline maps the hardware's notion of "later" onto one host thread that waits with a
// kernel wait for the earliest deadline, so it follows the selected clock: under the virtual
// clock nothing is answered until a test (or auto-advance) moves time that far.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include "hw/hardware.h"
#include "ke/dispatcher.h"
#include "winsim/clock.h"

namespace winsim::usb::hw {
namespace {

bool Allowed(PacketState from, PacketState to)
{
    using S = PacketState;
    switch (from) {
    case S::Setup:
        return to == S::Queued;
    case S::Queued:
        return to == S::Async || to == S::Complete || to == S::Cancelled;
    case S::Async:
        return to == S::Complete || to == S::Cancelled;
    case S::Complete:
    case S::Cancelled:
        return false;
    }
    return false;
}

std::atomic<uint64_t> gNextPacket{1};

struct Scheduled {
    std::chrono::nanoseconds deadline;
    uint64_t order;  // equal deadlines run in the order they were scheduled
    std::function<void()> work;
};

struct Timeline {
    std::mutex lock;  // guards the fields below
    std::vector<Scheduled> pending;
    uint64_t next = 0;
    bool started = false;
    KEVENT changed;  // synchronization event: a deadline was added

    Timeline() { KeInitializeEvent(&changed, SynchronizationEvent, FALSE); }
};

Timeline& T()
{
    static auto* timeline = new Timeline;  // lives to process exit, like the bus
    return *timeline;
}

// Takes the earliest piece of work that is due, or tells the deadline of the next. With
// nothing left the thread ends (a later At starts another), so an idle bus holds no kernel
// wait. Kernel time-outs count in 100 ns units, so work is due once the clock is in its
// deadline's unit: the unit an absolute wait for that deadline ends in.
std::optional<std::function<void()>> TakeDue(std::optional<std::chrono::nanoseconds>& next,
                                             bool& stop)
{
    Timeline& t = T();
    std::lock_guard guard(t.lock);
    next.reset();
    if (t.pending.empty()) {
        t.started = false;
        stop = true;
        return std::nullopt;
    }
    auto first =
        std::min_element(t.pending.begin(), t.pending.end(), [](const auto& a, const auto& b) {
            return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
        });
    if (first->deadline.count() / 100 > clock::Now().count() / 100) {
        next = first->deadline;
        return std::nullopt;
    }
    auto work = std::move(first->work);
    t.pending.erase(first);
    return work;
}

void TimelineMain()
{
    clock::SimThread participant;
    Timeline& t = T();
    for (;;) {
        std::optional<std::chrono::nanoseconds> next;
        bool stop = false;
        if (auto work = TakeDue(next, stop)) {
            (*work)();
            continue;
        }
        if (stop) {
            return;
        }
        // Absolute: the clock may move between TakeDue and this wait (a test's Advance), and
        // a relative time-out would then start late and end past the deadline.
        LARGE_INTEGER timeout;
        timeout.QuadPart = ke::SystemTimeAtBoot() + LONGLONG(next->count() / 100);
        KeWaitForSingleObject(&t.changed, Executive, KernelMode, FALSE, &timeout);
    }
}

}  // namespace

const char* PacketStateName(PacketState state)
{
    switch (state) {
    case PacketState::Setup:
        return "set up";
    case PacketState::Queued:
        return "queued";
    case PacketState::Async:
        return "in progress";
    case PacketState::Complete:
        return "complete";
    case PacketState::Cancelled:
        return "cancelled";
    }
    return "?";
}

Packet::Packet() : id_(gNextPacket++) {}

PacketState Packet::State() const
{
    std::lock_guard guard(lock_);
    return state_;
}

USBD_STATUS Packet::Status() const
{
    std::lock_guard guard(lock_);
    return status_;
}

uint32_t Packet::Actual() const
{
    std::lock_guard guard(lock_);
    return actual_;
}

std::weak_ptr<Device> Packet::Owner() const
{
    std::lock_guard guard(lock_);
    return owner_;
}

void Packet::Move(PacketState to)
{
    if (!Allowed(state_, to)) {
        std::fprintf(stderr,
                     "\n*** winsim::usb: packet %llu for endpoint 0x%02X: %s -> %s is no packet "
                     "transition\n",
                     static_cast<unsigned long long>(id_), endpoint, PacketStateName(state_),
                     PacketStateName(to));
        std::fflush(stderr);
        std::abort();
    }
    state_ = to;
}

void Packet::Queue(std::weak_ptr<Device> owner)
{
    std::lock_guard guard(lock_);
    Move(PacketState::Queued);
    owner_ = std::move(owner);
}

void Packet::Hold()
{
    std::lock_guard guard(lock_);
    Move(PacketState::Async);
}

void Packet::End(PacketState final, USBD_STATUS status, uint32_t actual)
{
    std::lock_guard guard(lock_);
    Move(final == PacketState::Complete ? PacketState::Complete : PacketState::Cancelled);
    status_ = status;
    actual_ = actual;
}

void Packet::Deliver()
{
    std::function<void(Packet&)> callback;
    {
        std::lock_guard guard(lock_);
        if ((state_ != PacketState::Complete && state_ != PacketState::Cancelled) || delivered_) {
            std::fprintf(stderr, "\n*** winsim::usb: packet %llu delivered while %s%s\n",
                         static_cast<unsigned long long>(id_), PacketStateName(state_),
                         delivered_ ? " (again)" : "");
            std::fflush(stderr);
            std::abort();
        }
        delivered_ = true;
        callback = std::move(done);
    }
    if (callback) {
        callback(*this);  // may free the packet: nothing of it is touched after this
    }
}

bool Cancel(Packet& packet, USBD_STATUS status)
{
    if (std::shared_ptr<Device> device = packet.Owner().lock()) {
        return device->Cancel(packet, status);
    }
    return false;  // its device ended every packet it had when it went away
}

void At(std::chrono::nanoseconds deadline, std::function<void()> work)
{
    Timeline& t = T();
    {
        std::lock_guard guard(t.lock);
        t.pending.push_back({deadline, t.next++, std::move(work)});
        if (!t.started) {
            t.started = true;
            std::thread(TimelineMain).detach();
        }
    }
    KeSetEvent(&t.changed, IO_NO_INCREMENT, FALSE);
}

void ForgetScheduled()
{
    Timeline& t = T();
    std::lock_guard guard(t.lock);
    t.pending.clear();
}

}  // namespace winsim::usb::hw
