// The control channel through the simulated machine's native user-mode API (winsim::user):
// the driver's suites send their requests this way, so that they see the NTSTATUS the
// driver returned for each, as its interface states them. The policy service's own library
// (tools/service_protocol) is a Win32 program's and sees those statuses mapped to Win32
// errors, several to one; its suites are the service's (policy_service_test.cpp).
//
// Every call is made on behalf of a thread of the service's process: the caller passes its
// winsim::user::Thread, as a call runs on its calling thread. A Channel may be used from any
// thread of the process that opened it, at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nt/ke.h"
#include "ntstatus.h"
#include "olmardc_protocol.h"
#include "service_protocol/service_protocol.h"
#include "winsim/user.h"

namespace olmardc::testing::nt_channel {

// The messages and replies are the library's.
using service_protocol::ActionReply;
using service_protocol::Decode;
using service_protocol::DeviceString;
using service_protocol::kControlDevicePath;
using service_protocol::Message;
using service_protocol::RetryDelay;
using service_protocol::SuccessReply;
using service_protocol::ToUtf8;

// The library's decision on a failed get-request, asked with the Win32 error the status maps
// to (what the service would see).
bool WorthPendingAgain(NTSTATUS status);

// A get-request in progress (an overlapped DeviceIoControl): its output buffer lives here
// until the request completes.
class PendedRequest {
public:
    PendedRequest(winsim::user::Thread& thread, HANDLE handle, uint32_t bufferSize);
    PendedRequest(const PendedRequest&) = delete;
    PendedRequest& operator=(const PendedRequest&) = delete;

    // What the driver's dispatch routine returned (STATUS_PENDING when it pended it).
    NTSTATUS Returned() const { return request_.Returned(); }
    bool Pending() const { return request_.Pending(); }
    // Waits for completion: STATUS_SUCCESS with the decoded message, the request's failure
    // status (STATUS_CANCELLED: it carries nothing), or STATUS_DATA_ERROR
    // for bytes that do not decode.
    NTSTATUS Collect(Message* message);

private:
    std::vector<uint8_t> buffer_;
    winsim::user::Request request_;
};

class Channel {
public:
    // Opens the control device (access GENERIC_READ | GENERIC_WRITE); the process's token
    // must be LocalSystem or an administrator's.
    static NTSTATUS Open(winsim::user::Thread& thread, std::unique_ptr<Channel>* channel,
                         std::u16string_view path = kControlDevicePath);
    // A channel still open when it goes is closed by its process's exit, as a handle is.
    ~Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    NTSTATUS Close(winsim::user::Thread& thread);
    HANDLE Handle() const { return handle_; }

    // IOCTL_OLMARDC_SERVICE_START / _STOP: until the start every query fails at once; the
    // stop ends every request still waiting for an answer.
    NTSTATUS ServiceStart(winsim::user::Thread& thread);
    NTSTATUS ServiceStop(winsim::user::Thread& thread);
    // IOCTL_OLMARDC_SET_LOG_LEVEL: 0 (debug) to 5 (silent).
    NTSTATUS SetLogLevel(winsim::user::Thread& thread, uint32_t level);
    // IOCTL_OLMARDC_SET_POLICY_STAMP: a new stamp has every device asked again; 0 withdraws
    // all policy.
    NTSTATUS SetPolicyStamp(winsim::user::Thread& thread, int32_t stamp);
    // IOCTL_OLMARDC_RESET_DEVICES.
    NTSTATUS ResetDevices(winsim::user::Thread& thread);
    // IOCTL_OLMARDC_SET_ACTION.
    NTSTATUS Reply(winsim::user::Thread& thread, const ServiceReply& reply);

    // IOCTL_OLMARDC_GET_REQUEST, waited for on the calling thread.
    NTSTATUS GetMessage(winsim::user::Thread& thread, Message* message,
                        uint32_t bufferSize = SERVICE_IRP_MIN_OUTPUT);
    // IOCTL_OLMARDC_GET_REQUEST left pending: the driver completes it when it has something
    // to say; thread exit or CancelPended cancels it.
    std::unique_ptr<PendedRequest> Pend(winsim::user::Thread& thread,
                                        uint32_t bufferSize = SERVICE_IRP_MIN_OUTPUT);
    // Cancels every request any thread of the process has pending on the channel.
    NTSTATUS CancelPended(winsim::user::Thread& thread);

private:
    explicit Channel(HANDLE handle) : handle_(handle) {}
    NTSTATUS Control(winsim::user::Thread& thread, uint32_t code, const void* input,
                     uint32_t inputLength);
    HANDLE handle_;
};

// ---------------------------------------------------------------------------------------
// A message pump on the same API: what the driver's suites answer queries with.

// What the handler answers: the reply to send, or nothing (a removal notice, or a message
// the service leaves unanswered).
using Handler = std::function<std::optional<ServiceReply>(const Message&)>;

struct PumpOptions {
    unsigned threads = 1;          // pump threads
    unsigned pendedPerThread = 1;  // get-requests each thread keeps pended
    uint32_t bufferSize = SERVICE_IRP_MIN_OUTPUT;
};

class Pump {
public:
    // Starts the threads; each keeps PendedPerThread get-requests pended and waits for them
    // oldest first (the driver hands pended requests out in that order). A message goes to
    // Handler on the thread that received it, its reply is sent, and a new get-request takes
    // its place. A get-request that fails is pended again after a RetryDelay unless the
    // failure is not WorthPendingAgain, which ends the thread; Stop ends them all.
    Pump(winsim::user::Process& process, Channel& channel, PumpOptions options, Handler handler);
    ~Pump();
    Pump(const Pump&) = delete;
    Pump& operator=(const Pump&) = delete;

    // Cancels the pump's get-requests and joins its threads (from any host thread that is
    // not one of the process's threads, or from one passing itself). Before the process and
    // the channel go.
    void Stop();
    void Stop(winsim::user::Thread& thread);

    uint64_t Messages() const { return messages_; }        // messages handled
    uint64_t Replies() const { return replies_; }          // replies the driver accepted
    uint64_t Retries() const { return retries_; }          // failed get-requests pended again
    NTSTATUS LastFailure() const { return lastFailure_; }  // the failure that ended a thread

private:
    void Run();
    void StopWith(const std::function<void()>& cancel);

    winsim::user::Process& process_;
    Channel& channel_;
    PumpOptions options_;
    Handler handler_;
    std::mutex lock_;  // orders pending a new request against Stop's cancellation
    bool stopping_ = false;
    KEVENT stopped_;  // notification event, set by Stop: ends a wait before a retry
    std::atomic<uint64_t> messages_{0};
    std::atomic<uint64_t> retries_{0};
    std::atomic<uint64_t> replies_{0};
    std::atomic<NTSTATUS> lastFailure_{STATUS_SUCCESS};
    std::vector<std::thread> threads_;
};

}  // namespace olmardc::testing::nt_channel
