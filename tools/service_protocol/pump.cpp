// The message pump: service threads that keep get-requests pended and answer what comes.
#include <algorithm>
#include <deque>

#include "service_protocol/service_protocol.h"
#include "service_protocol/win32_support.h"

namespace olmardc::service_protocol {

struct Pump::State {
    Lock lock;                   // orders pending a new request against Stop's cancellation
    bool stopping = false;       // under lock: nothing is pended once it is set
    Event stopped{true, false};  // set by Stop: ends a wait before a retry
    std::vector<HANDLE> threads;
};

Pump::Pump(Channel& channel, PumpOptions options, Handler handler)
    : channel_(channel), options_(options), handler_(std::move(handler)),
      state_(std::make_unique<State>())
{
    for (unsigned i = 0; i < std::max(options_.threads, 1u); ++i) {
        HANDLE thread = StartThread([this] { Run(); });
        if (thread == nullptr) {
            lastFailure_ = GetLastError();
            break;
        }
        state_->threads.push_back(thread);
    }
}

Pump::~Pump()
{
    Stop();
}

void Pump::Run()
{
    State& s = *state_;
    // The requests go before the thread ends: each one still out is cancelled and waited for
    // as it goes, so no buffer goes while the driver may still write it.
    std::deque<std::unique_ptr<PendedRequest>> pended;
    RetryDelay delay;
    for (;;) {
        {
            // Stop cancels what is pended once it has set stopping; nothing is pended after.
            Locked locked(s.lock);
            if (s.stopping) {
                break;
            }
            while (pended.size() < std::max(options_.pendedPerThread, 1u)) {
                pended.push_back(channel_.Pend(options_.bufferSize));
            }
        }
        Message message;
        Error error = pended.front()->Collect(&message);
        pended.pop_front();
        if (error == ERROR_INVALID_DATA) {
            continue;  // a message came, if one that does not decode
        }
        if (error != ERROR_SUCCESS) {
            {
                Locked locked(s.lock);
                if (s.stopping) {
                    break;  // Stop's own cancellation
                }
            }
            if (!WorthPendingAgain(error)) {
                lastFailure_ = error;
                break;
            }
            ++retries_;
            WaitBeforeRetry(s.stopped.Get(), delay.Next());  // a Stop meanwhile ends it above
            continue;
        }
        delay.Reset();
        ++messages_;
        if (std::optional<ServiceReply> reply = handler_(message)) {
            if (channel_.Reply(*reply) == ERROR_SUCCESS) {
                ++replies_;
            }
        }
    }
}

void Pump::Stop()
{
    State& s = *state_;
    {
        Locked locked(s.lock);
        if (s.threads.empty()) {
            return;
        }
        s.stopping = true;
    }
    s.stopped.Set();
    channel_.CancelPended();
    for (HANDLE thread : s.threads) {
        JoinThread(thread);
    }
    s.threads.clear();
}

}  // namespace olmardc::service_protocol
