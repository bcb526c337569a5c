#include "policy_service/policy_service.h"

#include <algorithm>
#include <atomic>

#include "service_protocol/win32_support.h"

namespace olmardc::policy_service {
namespace {

namespace sp = olmardc::service_protocol;
using sp::ErrorText;
using sp::Event;
using sp::Lock;
using sp::Locked;

}  // namespace

// One service thread and the get-request it has pending.
struct Worker {
    HANDLE thread = nullptr;
    sp::PendedRequest* pended = nullptr;  // its get-request in progress (under State::lock)
    bool ended = false;                   // its thread has left its loop (under State::lock)
};

struct PolicyService::State {
    State(Settings s, Observer o)
        : settings(std::move(s)), observer(std::move(o)), rules(settings.rules),
          stamp(settings.policyStamp), stampShown(settings.policyStamp)
    {
    }

    void Log(const std::string& line);
    // Logs a failed call as "What failed: error N (NAME)"; the error unchanged.
    Error Check(const char* what, Error error);
    void Serve(Worker& worker);
    void Handle(const sp::Message& message);
    void SetBusyLocked(int change);  // lock held
    bool MessageWaiting();           // lock held

    // Set up by the constructor, read by every thread.
    const Settings settings;
    const Observer observer;

    // The control thread's alone.
    std::unique_ptr<sp::Channel> channel;
    bool started = false;  // service-start sent since the last stop
    std::vector<std::unique_ptr<Worker>> workers;

    Lock lock;  // guards what follows
    Rules rules;
    int32_t stamp;
    std::atomic<int32_t> stampShown;  // stamp, for Stamp() on any thread without the lock
    bool stopping = false;            // Close is ending the workers: they pend nothing more
    int busy = 0;                     // messages being handled
    size_t firstPends = 0;            // workers that have pended their first get-request
    size_t starting = 0;              // workers Start waits for
    // Manual-reset events: allPended is set once every worker Start started has pended its
    // first get-request; idle while busy is 0 (WaitIdle); closing while Close ends the workers
    // (a delayed answer waits for it, as a service thread waits for its stop event, and is
    // abandoned).
    Event allPended{true, false};
    Event idle{true, true};
    Event closing{true, false};

    Lock logLock;  // one observer call at a time
};

void PolicyService::State::Log(const std::string& line)
{
    if (observer.log) {
        Locked locked(logLock);
        observer.log(line);
    }
}

Error PolicyService::State::Check(const char* what, Error error)
{
    if (error != ERROR_SUCCESS) {
        Log(std::string(what) + " failed: " + ErrorText(error));
    }
    return error;
}

PolicyService::PolicyService(Settings settings, Observer observer)
    : state_(std::make_unique<State>(std::move(settings), std::move(observer)))
{
}

PolicyService::~PolicyService()
{
    Shutdown();
}

int32_t PolicyService::Stamp() const
{
    return state_->stampShown;
}

bool PolicyService::IsOpen() const
{
    return state_->channel != nullptr;
}

Error PolicyService::Start()
{
    State& s = *state_;
    if (!s.idle || !s.closing || !s.allPended) {
        return s.Check("Creating the service's events", ERROR_NO_SYSTEM_RESOURCES);
    }
    Error error;
    if (!s.channel) {
        error = s.Check("Opening the control device",
                        sp::Channel::Open(&s.channel, s.settings.devicePath));
        if (error != ERROR_SUCCESS) {
            return error;
        }
        s.Log("Control device open");
    }
    error = s.Check("Service start", s.channel->ServiceStart());
    if (error != ERROR_SUCCESS) {
        return error;
    }
    s.started = true;
    s.Log("Service started");

    // A thread whose get-request was refused for good has ended (another open held the
    // service while this one was stopped, say): started again, or this service would be
    // connected with nothing pended and every message would wait in the driver.
    std::vector<std::unique_ptr<Worker>> ended;
    {
        Locked locked(s.lock);
        for (auto& w : s.workers) {
            if (w->ended) {
                ended.push_back(std::move(w));
            }
        }
        std::erase(s.workers, nullptr);
    }
    for (auto& w : ended) {
        sp::JoinThread(w->thread);  // the record goes only once its thread has
    }
    ended.clear();
    // The get-requests are pended before the stamp goes out, so that the queries the stamp
    // causes find them waiting.
    uint32_t missing = s.settings.getRequests -
                       std::min<uint32_t>(uint32_t(s.workers.size()), s.settings.getRequests);
    if (missing > 0) {
        {
            Locked locked(s.lock);
            s.stopping = false;
            s.firstPends = 0;
            s.starting = missing;
            s.allPended.Reset();
        }
        for (uint32_t i = 0; i < missing; ++i) {
            auto worker = std::make_unique<Worker>();
            Worker* w = worker.get();
            w->thread = sp::StartThread([&s, w] { s.Serve(*w); });
            if (w->thread == nullptr) {
                s.Check("Starting a service thread", GetLastError());
                Locked locked(s.lock);
                if (--s.starting == s.firstPends) {
                    s.allPended.Set();
                }
                continue;
            }
            s.workers.push_back(std::move(worker));
        }
        s.allPended.Wait();
        s.Log(std::to_string(s.workers.size()) + " get-request(s) of " +
              std::to_string(s.settings.outputBuffer) + " bytes pended");
    }

    int32_t stamp = Stamp();
    if (stamp == 0) {
        return ERROR_SUCCESS;
    }
    // Logged first: the queries the stamp causes may be answered before the call returns.
    s.Log("Sending policy stamp " + std::to_string(stamp));
    return s.Check("Sending the policy stamp", s.channel->SetPolicyStamp(stamp));
}

Error PolicyService::Stop()
{
    State& s = *state_;
    if (!s.channel) {
        s.Log("Service stop: the control device is not open");
        return ERROR_INVALID_HANDLE;
    }
    Error error = s.Check("Service stop", s.channel->ServiceStop());
    if (error == ERROR_SUCCESS) {
        s.started = false;
        s.Log("Service stopped");
    }
    return error;
}

Error PolicyService::Close()
{
    State& s = *state_;
    if (!s.channel) {
        s.Log("Close: the control device is not open");
        return ERROR_INVALID_HANDLE;
    }
    {
        Locked locked(s.lock);
        s.stopping = true;
    }
    s.closing.Set();
    if (!s.workers.empty()) {
        s.Check("Cancelling the get-requests", s.channel->CancelPended());
    }
    for (auto& worker : s.workers) {
        sp::JoinThread(worker->thread);
    }
    s.workers.clear();
    s.closing.Reset();
    Error error = s.Check("Closing the control device", s.channel->Close());
    s.channel.reset();
    s.started = false;
    s.Log("Control device closed");
    return error;
}

Error PolicyService::Shutdown()
{
    Error error = ERROR_SUCCESS;
    if (state_->started) {
        error = Stop();
    }
    if (state_->channel) {
        Error closed = Close();
        error = error == ERROR_SUCCESS ? closed : error;
    }
    return error;
}

Error PolicyService::ChangePolicy(std::optional<int32_t> stamp,
                                  std::optional<uint32_t> defaultAction,
                                  std::optional<std::vector<Rule>> rules)
{
    State& s = *state_;
    int32_t inForce;
    {
        // In force for answers from here on: the queries the new stamp causes get it.
        Locked locked(s.lock);
        if (defaultAction) {
            s.rules.defaultAction = *defaultAction;
        }
        if (rules) {
            s.rules.rules = std::move(*rules);
        }
        s.stamp = stamp.value_or(s.stamp < INT32_MAX ? s.stamp + 1 : 1);
        s.stampShown = s.stamp;
        inForce = s.stamp;
    }
    if (!s.channel) {
        s.Log("Policy changed: stamp " + std::to_string(inForce) +
              " is sent at the next start (the control device is not open)");
        return ERROR_SUCCESS;
    }
    s.Log("Policy changed: sending stamp " + std::to_string(inForce));
    return s.Check("Sending the policy stamp", s.channel->SetPolicyStamp(inForce));
}

Error PolicyService::Reload(Rules rules, std::optional<int32_t> stamp)
{
    return ChangePolicy(stamp, rules.defaultAction, std::move(rules.rules));
}

Error PolicyService::SetLogLevel(uint32_t level)
{
    State& s = *state_;
    if (!s.channel) {
        s.Log("Setting the log level: the control device is not open");
        return ERROR_INVALID_HANDLE;
    }
    Error error = s.Check("Setting the log level", s.channel->SetLogLevel(level));
    if (error == ERROR_SUCCESS) {
        s.Log("Driver log level set to " + std::to_string(level));
    }
    return error;
}

Error PolicyService::ResetDevices()
{
    State& s = *state_;
    if (!s.channel) {
        s.Log("Resetting devices: the control device is not open");
        return ERROR_INVALID_HANDLE;
    }
    s.Log("Resetting devices");
    return s.Check("Resetting devices", s.channel->ResetDevices());
}

void PolicyService::State::SetBusyLocked(int change)
{
    busy += change;
    if (busy == 0) {
        idle.Set();
    } else if (change > 0 && busy == change) {
        idle.Reset();
    }
}

bool PolicyService::State::MessageWaiting()
{
    for (const auto& worker : workers) {
        if (worker->pended != nullptr && !worker->pended->Pending()) {
            return true;
        }
    }
    return false;
}

void PolicyService::WaitIdle()
{
    State& s = *state_;
    for (;;) {
        s.idle.Wait();
        {
            Locked locked(s.lock);
            if (s.busy > 0) {
                continue;
            }
            if (!s.MessageWaiting()) {
                return;
            }
        }
        // A get-request completed and its thread is about to take the message: it needs no
        // time to pass, only to run.
        Sleep(0);
    }
}

// One service thread: keeps one get-request pended and handles what it brings. It counts as
// busy from the completion of its request until the next one is pended, so that an idle
// service has all its get-requests pended.
void PolicyService::State::Serve(Worker& worker)
{
    std::unique_ptr<sp::PendedRequest> pended;
    sp::RetryDelay delay;
    bool first = true;
    bool busyNow = false;
    for (;;) {
        {
            Locked locked(lock);
            if (!stopping) {
                pended = channel->Pend(settings.outputBuffer);
                worker.pended = pended.get();
            }
            if (first) {
                first = false;
                if (++firstPends == starting) {
                    allPended.Set();
                }
            }
            if (busyNow) {
                SetBusyLocked(-1);
                busyNow = false;
            }
            if (stopping) {
                break;
            }
        }
        sp::Message message;
        Error error = pended->Collect(&message);
        {
            Locked locked(lock);
            SetBusyLocked(+1);
            busyNow = true;
            worker.pended = nullptr;
        }
        if (error == ERROR_SUCCESS) {
            delay.Reset();
            Handle(message);
            continue;
        }
        if (error == ERROR_INVALID_DATA) {
            Log("A get-request brought a message that does not decode");
            continue;
        }
        {
            Locked locked(lock);
            if (stopping) {
                continue;  // Close's own cancellation: the top of the loop ends the thread
            }
        }
        if (!sp::WorthPendingAgain(error)) {
            Log("Get-request failed: " + ErrorText(error) + "; this service thread ends");
            break;
        }
        // Still busy while it waits, so that an idle service has all its requests pended.
        std::chrono::milliseconds wait = delay.Next();
        Log("Get-request failed: " + ErrorText(error) + "; pending another in " +
            std::to_string(wait.count()) + " ms");
        sp::WaitBeforeRetry(closing.Get(), wait);
    }
    pended.reset();  // cancelled and waited for, if still out
    Locked locked(lock);
    worker.pended = nullptr;
    worker.ended = true;
    if (busyNow) {
        SetBusyLocked(-1);
    }
}

void PolicyService::State::Handle(const sp::Message& message)
{
    if (observer.received) {
        Locked locked(logLock);
        observer.received(message);
    }
    if (message.requestType == SVC_REQUEST_REMOVED) {
        std::string line = "Device removed: " + sp::ToUtf8(message.guid);
        if (std::optional<UsbDeviceInfo> device = message.DeviceInfo()) {
            line += ' ';
            line += Describe(*device);
        }
        Log(line);
        return;
    }
    if (!message.ExpectsReply()) {
        Log("Event " + std::to_string(message.eventId) + " has unknown type " +
            std::to_string(message.requestType) + "; not answered");
        return;
    }
    if (settings.replies == Settings::Replies::Ignore) {
        return;
    }
    if (settings.replies == Settings::Replies::Delay && settings.replyDelay.count() > 0) {
        // Waits as a service thread waits for its stop event with a time-out: a close
        // abandons the answer.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(settings.replyDelay);
        if (closing.Wait(DWORD(wait.count())) != WAIT_TIMEOUT) {
            Log("Answer to event " + std::to_string(message.eventId) +
                " abandoned: the service is closing");
            return;
        }
    }
    // Decided when the answer goes out, with the rules and stamp then in force.
    ServiceReply reply;
    if (message.requestType == SVC_REQUEST_INSTANCE_ID) {
        reply = sp::SuccessReply(message.eventId, settings.instanceIdSuccess);
    } else {
        std::optional<UsbDeviceInfo> device = message.DeviceInfo();
        Decision decision;
        std::optional<Rule> rule;
        {
            Locked locked(lock);
            decision = device ? Decide(rules, *device) : Decision{rules.defaultAction, {}};
            if (decision.rule) {
                rule = rules.rules[*decision.rule];
            }
            reply = sp::ActionReply(message.eventId, decision.action, uint32_t(stamp));
        }
        if (device && observer.decided) {
            Locked locked(logLock);
            observer.decided(message, *device, decision, rule ? &*rule : nullptr);
        }
    }
    Error error = channel->Reply(reply);
    if (observer.replied) {
        Locked locked(logLock);
        observer.replied(message, reply, error);
    }
    if (error != ERROR_SUCCESS) {
        Log("Reply to event " + std::to_string(message.eventId) + " refused: " + ErrorText(error));
    }
}

}  // namespace olmardc::policy_service
