// The policy service's side of the driver's control channel, for a Win32 program: open the
// control device, announce the service, keep get-requests pended, decode each ServiceMessage,
// answer with a ServiceReply, and set the log level and the policy stamp. Built on the
// protocol header the driver shares (olmardc_protocol.h) and the Win32 API alone: the same
// sources build for Windows (mingw-w64) and for the simulated machine's Win32 subset.
//
// This header itself does not include <windows.h>, so that code which cannot (a translation
// unit with kernel headers, a test of the simulated machine) may use it: handles are void*
// (HANDLE), failures are Win32 error codes (what GetLastError returns; 0 is ERROR_SUCCESS).
//
// Every call acts for the calling thread, which must be a thread of the service's process
// (on the simulated machine: a host thread bound to it, or one CreateThread started). A
// Channel may be used from any thread of the process that opened it, at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "olmardc_protocol.h"

namespace olmardc::service_protocol {

// A Win32 error code; 0 (ERROR_SUCCESS) when the call did what was asked.
using Error = uint32_t;

// "error 5 (ERROR_ACCESS_DENIED)"; the name only for the errors this library tells apart.
std::string ErrorText(Error error);
// "ERROR_ACCESS_DENIED", or null for an error ErrorText shows as its number alone.
const char* ErrorName(Error error);

// Where the control device is opened from user mode ("\DosDevices\Global\OlmarDc").
inline constexpr std::u16string_view kControlDevicePath = u"\\\\.\\Global\\OlmarDc";

// ---------------------------------------------------------------------------------------
// Messages and replies.

// A decoded ServiceMessage.
struct Message {
    uint16_t version = 0;
    uint32_t eventId = 0;
    uint32_t requestType = 0;  // ServiceRequestType
    std::u16string guid;       // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    std::vector<uint8_t> payload;

    // Types 1 and 2 wait for an action reply, type 4 for a success reply; type 3 for none.
    bool ExpectsReply() const;
    // The device's description (types 1 to 3), when the payload is one.
    std::optional<UsbDeviceInfo> DeviceInfo() const;
    // The instance ID of a type-4 message, without its terminating NUL.
    std::u16string InstanceId() const;
};

// Decodes the bytes a completed get-request returned. On a malformed message (shorter than
// its header, another version, a payload length that disagrees with the byte count, GUID
// text out of its format) returns nothing and says why in *Error.
std::optional<Message> Decode(std::span<const uint8_t> bytes, std::string* error = nullptr);

// The answer to an action query (types 1 and 2): the action and the policy stamp it was
// decided under. ReplyType 1 (2 means the same to the driver).
ServiceReply ActionReply(uint32_t eventId, uint32_t action, uint32_t policyStamp);
// The answer to an instance-ID update (type 4): done or failed.
ServiceReply SuccessReply(uint32_t eventId, bool success);

// A UsbDeviceInfo string field as UTF-8 (Length code units of Units; unpaired surrogates
// become U+FFFD).
std::string DeviceString(const uint16_t* units, uint16_t length);
std::string ToUtf8(std::u16string_view text);

// ---------------------------------------------------------------------------------------
// The control device.

// A get-request in progress: an overlapped DeviceIoControl with an event of its own. Its
// output buffer and OVERLAPPED live here until the request completes; one still pending when
// this goes is cancelled (CancelIoEx) and waited for first.
class PendedRequest {
public:
    PendedRequest(void* handle, uint32_t bufferSize);
    ~PendedRequest();
    PendedRequest(const PendedRequest&) = delete;
    PendedRequest& operator=(const PendedRequest&) = delete;

    // What DeviceIoControl said when the request was sent: ERROR_IO_PENDING when the driver
    // pended it, 0 when it completed at once, otherwise the failure (nothing to collect).
    Error Sent() const;
    bool Pending() const;
    // Waits for completion (GetOverlappedResult): 0 with the decoded message, the request's
    // failure (ERROR_OPERATION_ABORTED: cancelled, it carries nothing), or ERROR_INVALID_DATA
    // for bytes that do not decode.
    Error Collect(Message* message);

    struct State;

private:
    std::unique_ptr<State> state_;
};

class Channel {
public:
    // Opens the control device (CreateFileW for GENERIC_READ | GENERIC_WRITE, overlapped);
    // the process's token must be LocalSystem or an administrator's.
    static Error Open(std::unique_ptr<Channel>* channel,
                      std::u16string_view path = kControlDevicePath);
    // Closes the handle if it is still open.
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // CloseHandle: the driver completes the get-requests still pending on it (cancelled).
    Error Close();
    void* Handle() const { return handle_; }

    // IOCTL_OLMARDC_SERVICE_START / _STOP: until the start every query fails at once; the
    // stop ends every request still waiting for an answer.
    Error ServiceStart();
    Error ServiceStop();
    // IOCTL_OLMARDC_SET_LOG_LEVEL: 0 (debug) to 5 (silent).
    Error SetLogLevel(uint32_t level);
    // IOCTL_OLMARDC_SET_POLICY_STAMP: a new stamp has every device asked again; 0 withdraws
    // all policy.
    Error SetPolicyStamp(int32_t stamp);
    // IOCTL_OLMARDC_RESET_DEVICES.
    Error ResetDevices();
    // IOCTL_OLMARDC_SET_ACTION.
    Error Reply(const ServiceReply& reply);
    // Any control with an input and no output, sent and waited for on the calling thread.
    Error Control(uint32_t code, const void* input, uint32_t inputLength);

    // IOCTL_OLMARDC_GET_REQUEST, waited for on the calling thread.
    Error Receive(Message* message, uint32_t bufferSize = SERVICE_IRP_MIN_OUTPUT);
    // IOCTL_OLMARDC_GET_REQUEST left pending: the driver completes it when it has something
    // to say; CancelPended, a close, or the end of the thread that sent it cancels it.
    std::unique_ptr<PendedRequest> Pend(uint32_t bufferSize = SERVICE_IRP_MIN_OUTPUT);
    // Cancels every request any thread of the process has pending on the channel
    // (CancelIoEx without an OVERLAPPED; does not wait). ERROR_NOT_FOUND: none was.
    Error CancelPended();

private:
    explicit Channel(void* handle) : handle_(handle) {}
    void* handle_;
};

// ---------------------------------------------------------------------------------------
// Failed get-requests. A service thread pends another after any failure that leaves the
// channel usable, so that one failed delivery (the driver short of memory while it built the
// message) does not leave the service deaf; it waits a little first, so that a failure that
// comes back at once does not spin.

// False when the failure means the channel is gone (handle closed or invalid, control device
// deleted or removed, driver unloading, process ending: ERROR_INVALID_HANDLE,
// ERROR_FILE_NOT_FOUND, ERROR_DEV_NOT_EXIST, ERROR_DEVICE_NOT_CONNECTED, ERROR_BAD_COMMAND,
// ...) or that the driver refuses the request as such (too small a buffer, a code it does not
// serve, access the handle lacks): pending the same request again cannot help. True for
// everything else, an unasked-for cancellation (ERROR_OPERATION_ABORTED) included. A
// cancellation the service asked for (its own stop or close) is for the caller to tell.
bool WorthPendingAgain(Error error);

// The wait before each retry: doubling from kFirst over consecutive failures up to kMax, far
// below the driver's 10-second wait for an answer, so a query that comes meanwhile still finds
// a get-request in time. Reset once a get-request brings a message.
class RetryDelay {
public:
    static constexpr std::chrono::milliseconds kFirst{5};
    static constexpr std::chrono::milliseconds kMax{500};
    std::chrono::milliseconds Next();  // this wait; the next one doubles
    void Reset() { next_ = kFirst; }

private:
    std::chrono::milliseconds next_ = kFirst;
};

// Waits Delay (WaitForSingleObject with a time-out: on the simulated machine, its virtual
// clock), or until Stop (an event handle) is signalled. True when the whole delay passed.
bool WaitBeforeRetry(void* stop, std::chrono::milliseconds delay);

// ---------------------------------------------------------------------------------------
// The message pump: threads of the service's process (CreateThread) that keep get-requests
// pended and hand each message to the service's handler. On the simulated machine each is a
// participating simulated thread, so auto-advanced virtual time waits for its handler.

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
    // Starts the threads (called on a thread of the channel's process); each keeps
    // PendedPerThread get-requests pended and waits for them oldest first (the driver hands
    // pended requests out in that order). A message goes to Handler on the thread that
    // received it, its reply is sent, and a new get-request takes its place. A get-request
    // that fails is pended again after a RetryDelay unless the failure is not
    // WorthPendingAgain, which ends the thread; Stop ends them all.
    Pump(Channel& channel, PumpOptions options, Handler handler);
    ~Pump();
    Pump(const Pump&) = delete;
    Pump& operator=(const Pump&) = delete;

    // Cancels the pump's get-requests (CancelIoEx) and waits for its threads to end. On a
    // thread of the process, not one of the pump's; before the channel goes.
    void Stop();

    uint64_t Messages() const { return messages_; }     // messages handled
    uint64_t Replies() const { return replies_; }       // replies the driver accepted
    uint64_t Retries() const { return retries_; }       // failed get-requests pended again
    Error LastFailure() const { return lastFailure_; }  // the failure that ended a thread

    struct State;

private:
    void Run();

    Channel& channel_;
    PumpOptions options_;
    Handler handler_;
    std::unique_ptr<State> state_;  // threads, the stop event and the lock
    std::atomic<uint64_t> messages_{0};
    std::atomic<uint64_t> retries_{0};
    std::atomic<uint64_t> replies_{0};
    std::atomic<Error> lastFailure_{0};
};

}  // namespace olmardc::service_protocol
