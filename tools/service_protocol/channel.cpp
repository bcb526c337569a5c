// The control device from the service's side: one overlapped handle, every request sent with
// an OVERLAPPED and an event of its own.
#include <algorithm>
#include <cstring>

#include "service_protocol/service_protocol.h"
#include "service_protocol/win32_support.h"

namespace olmardc::service_protocol {

struct PendedRequest::State {
    HANDLE handle;
    std::vector<uint8_t> buffer;
    OVERLAPPED overlapped{};
    Event done{true, false};
    Error sent = ERROR_SUCCESS;
    bool collected = false;
};

PendedRequest::PendedRequest(void* handle, uint32_t bufferSize) : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.handle = handle;
    s.buffer.resize(bufferSize);
    if (!s.done) {
        s.sent = GetLastError();
        return;
    }
    s.overlapped.hEvent = s.done.Get();
    if (!DeviceIoControl(handle, IOCTL_OLMARDC_GET_REQUEST, nullptr, 0, s.buffer.data(), bufferSize,
                         nullptr, &s.overlapped)) {
        s.sent = GetLastError();
    }
}

PendedRequest::~PendedRequest()
{
    State& s = *state_;
    // The driver writes the buffer and the OVERLAPPED until it completes the request: a
    // request still out is cancelled and waited for before either goes. Its event is waited
    // for rather than the handle, which may be closed by now (the close completed it).
    if (!s.collected && (s.sent == ERROR_IO_PENDING || s.sent == ERROR_SUCCESS)) {
        if (s.done.Wait(0) != WAIT_OBJECT_0) {
            CancelIoEx(s.handle, &s.overlapped);
            s.done.Wait();
        }
    }
}

Error PendedRequest::Sent() const
{
    return state_->sent;
}

bool PendedRequest::Pending() const
{
    const State& s = *state_;
    return s.sent == ERROR_IO_PENDING && s.done.Wait(0) != WAIT_OBJECT_0;
}

Error PendedRequest::Collect(Message* message)
{
    State& s = *state_;
    if (s.sent != ERROR_IO_PENDING && s.sent != ERROR_SUCCESS) {
        return s.sent;
    }
    DWORD bytes = 0;
    BOOL done = GetOverlappedResult(s.handle, &s.overlapped, &bytes, TRUE);
    Error error = done ? ERROR_SUCCESS : Error(GetLastError());
    s.collected = true;
    if (error != ERROR_SUCCESS) {
        return error;
    }
    size_t length = std::min<size_t>(bytes, s.buffer.size());
    std::optional<Message> decoded = Decode(std::span(s.buffer.data(), length));
    if (!decoded) {
        return ERROR_INVALID_DATA;
    }
    *message = std::move(*decoded);
    return ERROR_SUCCESS;
}

Error Channel::Open(std::unique_ptr<Channel>* channel, std::u16string_view path)
{
    WideString name = Wide(path);
    HANDLE handle =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    channel->reset(new Channel(handle));
    return ERROR_SUCCESS;
}

Channel::~Channel()
{
    Close();
}

Error Channel::Close()
{
    if (handle_ == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    HANDLE handle = handle_;
    handle_ = nullptr;
    return CloseHandle(handle) ? ERROR_SUCCESS : Error(GetLastError());
}

Error Channel::Control(uint32_t code, const void* input, uint32_t inputLength)
{
    if (handle_ == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    // The handle is overlapped, so even a control waited for at once needs its OVERLAPPED.
    Event done(true, false);
    if (!done) {
        return GetLastError();
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.Get();
    if (DeviceIoControl(handle_, code, const_cast<void*>(input), inputLength, nullptr, 0, nullptr,
                        &overlapped)) {
        return ERROR_SUCCESS;
    }
    Error error = GetLastError();
    if (error != ERROR_IO_PENDING) {
        return error;
    }
    DWORD bytes = 0;
    return GetOverlappedResult(handle_, &overlapped, &bytes, TRUE) ? ERROR_SUCCESS
                                                                   : Error(GetLastError());
}

Error Channel::ServiceStart()
{
    return Control(IOCTL_OLMARDC_SERVICE_START, nullptr, 0);
}

Error Channel::ServiceStop()
{
    return Control(IOCTL_OLMARDC_SERVICE_STOP, nullptr, 0);
}

Error Channel::SetLogLevel(uint32_t level)
{
    LogLevelRequest request{sizeof(LogLevelRequest), level};
    return Control(IOCTL_OLMARDC_SET_LOG_LEVEL, &request, sizeof request);
}

Error Channel::SetPolicyStamp(int32_t stamp)
{
    PolicyStampRequest request{stamp};
    return Control(IOCTL_OLMARDC_SET_POLICY_STAMP, &request, sizeof request);
}

Error Channel::ResetDevices()
{
    return Control(IOCTL_OLMARDC_RESET_DEVICES, nullptr, 0);
}

Error Channel::Reply(const ServiceReply& reply)
{
    return Control(IOCTL_OLMARDC_SET_ACTION, &reply, sizeof reply);
}

Error Channel::Receive(Message* message, uint32_t bufferSize)
{
    if (handle_ == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    PendedRequest request(handle_, bufferSize);
    return request.Collect(message);
}

std::unique_ptr<PendedRequest> Channel::Pend(uint32_t bufferSize)
{
    return std::make_unique<PendedRequest>(handle_, bufferSize);
}

Error Channel::CancelPended()
{
    if (handle_ == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    return CancelIoEx(handle_, nullptr) ? ERROR_SUCCESS : Error(GetLastError());
}

}  // namespace olmardc::service_protocol
