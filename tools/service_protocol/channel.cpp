// The control device from the service's side.
#include <cstring>

#include "service_protocol/service_protocol.h"

namespace olmardc::service_protocol {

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

}  // namespace olmardc::service_protocol
