// The control channel through the machine's native user-mode API, for the driver's suites.
#include "driver/nt_channel.h"

#include <deque>

#include "winsim/clock.h"
#include "winsim/win32_host.h"

namespace olmardc::testing::nt_channel {
namespace {

// Waits Delay on the machine's clock (a kernel wait: virtual time moves meanwhile), or until
// Stop (a notification event) is signalled.
void WaitBeforeRetry(KEVENT* stop, std::chrono::milliseconds delay)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count() / 100;
    KeWaitForSingleObject(stop, UserRequest, UserMode, FALSE, &timeout);
}

}  // namespace

bool WorthPendingAgain(NTSTATUS status)
{
    return service_protocol::WorthPendingAgain(winsim::win32::NtStatusToWin32Error(status));
}

PendedRequest::PendedRequest(winsim::user::Thread& thread, HANDLE handle, uint32_t bufferSize)
    : buffer_(bufferSize),
      request_(thread.DeviceIoControlAsync(handle, IOCTL_OLMARDC_GET_REQUEST, nullptr, 0,
                                           buffer_.data(), bufferSize))
{
}

NTSTATUS PendedRequest::Collect(Message* message)
{
    NTSTATUS status = request_.Wait();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    size_t length = std::min<size_t>(request_.Information(), buffer_.size());
    std::optional<Message> decoded = Decode(std::span(buffer_.data(), length));
    if (!decoded) {
        return STATUS_DATA_ERROR;
    }
    *message = std::move(*decoded);
    return STATUS_SUCCESS;
}

NTSTATUS Channel::Open(winsim::user::Thread& thread, std::unique_ptr<Channel>* channel,
                       std::u16string_view path)
{
    HANDLE handle = nullptr;
    NTSTATUS status = thread.Open(path, GENERIC_READ | GENERIC_WRITE, &handle);
    if (NT_SUCCESS(status)) {
        channel->reset(new Channel(handle));
    }
    return status;
}

NTSTATUS Channel::Close(winsim::user::Thread& thread)
{
    if (handle_ == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = thread.CloseHandle(handle_);
    handle_ = nullptr;
    return status;
}

NTSTATUS Channel::Control(winsim::user::Thread& thread, uint32_t code, const void* input,
                          uint32_t inputLength)
{
    return thread.DeviceIoControl(handle_, code, input, inputLength, nullptr, 0, nullptr);
}

NTSTATUS Channel::ServiceStart(winsim::user::Thread& thread)
{
    return Control(thread, IOCTL_OLMARDC_SERVICE_START, nullptr, 0);
}

NTSTATUS Channel::ServiceStop(winsim::user::Thread& thread)
{
    return Control(thread, IOCTL_OLMARDC_SERVICE_STOP, nullptr, 0);
}

NTSTATUS Channel::SetLogLevel(winsim::user::Thread& thread, uint32_t level)
{
    LogLevelRequest request{sizeof(LogLevelRequest), level};
    return Control(thread, IOCTL_OLMARDC_SET_LOG_LEVEL, &request, sizeof request);
}

NTSTATUS Channel::SetPolicyStamp(winsim::user::Thread& thread, int32_t stamp)
{
    PolicyStampRequest request{stamp};
    return Control(thread, IOCTL_OLMARDC_SET_POLICY_STAMP, &request, sizeof request);
}

NTSTATUS Channel::ResetDevices(winsim::user::Thread& thread)
{
    return Control(thread, IOCTL_OLMARDC_RESET_DEVICES, nullptr, 0);
}

NTSTATUS Channel::Reply(winsim::user::Thread& thread, const ServiceReply& reply)
{
    return Control(thread, IOCTL_OLMARDC_SET_ACTION, &reply, sizeof reply);
}

NTSTATUS Channel::GetMessage(winsim::user::Thread& thread, Message* message, uint32_t bufferSize)
{
    PendedRequest request(thread, handle_, bufferSize);
    return request.Collect(message);
}

std::unique_ptr<PendedRequest> Channel::Pend(winsim::user::Thread& thread, uint32_t bufferSize)
{
    return std::make_unique<PendedRequest>(thread, handle_, bufferSize);
}

NTSTATUS Channel::CancelPended(winsim::user::Thread& thread)
{
    return thread.CancelIoEx(handle_);
}

Pump::Pump(winsim::user::Process& process, Channel& channel, PumpOptions options, Handler handler)
    : process_(process), channel_(channel), options_(options), handler_(std::move(handler))
{
    KeInitializeEvent(&stopped_, NotificationEvent, FALSE);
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
    // A participating simulated thread, as a service thread is: virtual time stands still
    // while it handles a message and moves on while it waits (for a message, or to retry).
    winsim::clock::SimThread simulated;
    // Declared first so that it goes last: the thread's exit below cancels what is still
    // pended and waits for it, and only then may the buffers go.
    std::deque<std::unique_ptr<PendedRequest>> pended;
    winsim::user::Thread thread(process_);
    RetryDelay delay;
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
        if (status == STATUS_DATA_ERROR) {
            continue;  // a message came, if one that does not decode
        }
        if (!NT_SUCCESS(status)) {
            {
                std::lock_guard lock(lock_);
                if (stopping_) {
                    break;  // Stop's own cancellation
                }
            }
            if (!WorthPendingAgain(status)) {
                lastFailure_ = status;
                break;
            }
            ++retries_;
            WaitBeforeRetry(&stopped_, delay.Next());  // a Stop meanwhile ends it at the top
            continue;
        }
        delay.Reset();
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
    KeSetEvent(&stopped_, IO_NO_INCREMENT, FALSE);
    cancel();
    for (std::thread& t : threads_) {
        t.join();
    }
    threads_.clear();
}

}  // namespace olmardc::testing::nt_channel
