// The message pump: service threads that keep get-requests pended and answer what comes.
#include <deque>

#include "service_protocol/service_protocol.h"

namespace olmardc::service_protocol {

Pump::Pump(winsim::user::Process& process, Channel& channel, PumpOptions options, Handler handler)
    : process_(process), channel_(channel), options_(options), handler_(std::move(handler))
{
    for (unsigned i = 0; i < std::max(options_.threads, 1u); ++i) {
        threads_.emplace_back([this] { Run(); });
    }
}

Pump::~Pump()
{
    Stop();
}

void Pump::Run()
{
    // Declared first so that it goes last: the thread's exit below cancels what is still
    // pended and waits for it, and only then may the buffers go.
    std::deque<std::unique_ptr<PendedRequest>> pended;
    winsim::user::Thread thread(process_);
    for (;;) {
        {
            // Stop cancels what is pended once it has set stopping_; nothing is pended after.
            std::lock_guard lock(lock_);
            if (stopping_) {
                break;
            }
            while (pended.size() < std::max(options_.pendedPerThread, 1u)) {
                pended.push_back(channel_.Pend(thread, options_.bufferSize));
            }
        }
        Message message;
        NTSTATUS status = pended.front()->Collect(&message);
        pended.pop_front();
        if (status == STATUS_CANCELLED || status == STATUS_DATA_ERROR) {
            continue;
        }
        if (!NT_SUCCESS(status)) {
            lastFailure_ = status;
            break;
        }
        ++messages_;
        if (std::optional<ServiceReply> reply = handler_(message)) {
            if (NT_SUCCESS(channel_.Reply(thread, *reply))) {
                ++replies_;
            }
        }
    }
}

void Pump::Stop()
{
    StopWith([this] {
        std::thread([this] {
            winsim::user::Thread thread(process_);
            channel_.CancelPended(thread);
        }).join();
    });
}

void Pump::Stop(winsim::user::Thread& thread)
{
    StopWith([&] { channel_.CancelPended(thread); });
}

void Pump::StopWith(const std::function<void()>& cancel)
{
    {
        std::lock_guard lock(lock_);
        if (threads_.empty()) {
            return;
        }
        stopping_ = true;
    }
    cancel();
    for (std::thread& t : threads_) {
        t.join();
    }
    threads_.clear();
}

}  // namespace olmardc::service_protocol
