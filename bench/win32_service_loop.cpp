#include "win32_service_loop.h"

#include <windows.h>

#include <atomic>
#include <vector>

#include "olmardc_protocol.h"

namespace olmardc::bench {

struct Win32ServiceLoop::State {
    HANDLE device = INVALID_HANDLE_VALUE;
    HANDLE stop = nullptr;
    HANDLE thread = nullptr;
    unsigned pended = 1;
    std::atomic<uint64_t> answered{0};
    DWORD result = ERROR_SUCCESS;
};

namespace {

// A control request on the overlapped handle, waited for: what a synchronous call is there.
DWORD Control(HANDLE device, DWORD code, void* input, DWORD inputLength, HANDLE event)
{
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD bytes = 0;
    if (DeviceIoControl(device, code, input, inputLength, nullptr, 0, &bytes, &overlapped)) {
        return ERROR_SUCCESS;
    }
    if (GetLastError() != ERROR_IO_PENDING) {
        return GetLastError();
    }
    return GetOverlappedResult(device, &overlapped, &bytes, TRUE) ? ERROR_SUCCESS : GetLastError();
}

DWORD WINAPI Loop(LPVOID parameter)
{
    auto& s = *static_cast<Win32ServiceLoop::State*>(parameter);
    struct Slot {
        OVERLAPPED overlapped{};
        uint8_t message[SERVICE_IRP_MIN_OUTPUT] = {};
    };
    std::vector<Slot> slots(s.pended);
    std::vector<HANDLE> events{s.stop};
    HANDLE replyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto pend = [&](Slot& slot) {
        if (DeviceIoControl(s.device, IOCTL_OLMARDC_GET_REQUEST, nullptr, 0, slot.message,
                            sizeof slot.message, nullptr, &slot.overlapped)) {
            SetEvent(slot.overlapped.hEvent);  // complete already: handled at the next wait
            return true;
        }
        return GetLastError() == ERROR_IO_PENDING;
    };
    for (Slot& slot : slots) {
        slot.overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        events.push_back(slot.overlapped.hEvent);
        if (!pend(slot)) {
            s.result = GetLastError();
        }
    }
    while (s.result == ERROR_SUCCESS) {
        DWORD woke = WaitForMultipleObjects(DWORD(events.size()), events.data(), FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) {
            break;
        }
        Slot& slot = slots[woke - WAIT_OBJECT_0 - 1];
        DWORD bytes = 0;
        if (!GetOverlappedResult(s.device, &slot.overlapped, &bytes, FALSE)) {
            s.result = GetLastError();
            break;
        }
        const auto* message = reinterpret_cast<const ServiceMessage*>(slot.message);
        if (bytes >= SERVICE_MESSAGE_HEADER_SIZE && message->RequestType != SVC_REQUEST_REMOVED) {
            ServiceReply reply{};
            reply.EventId = message->EventId;
            if (message->RequestType == SVC_REQUEST_INSTANCE_ID) {
                reply.ReplyType = 3;
                reply.u.SuccessReply.Success = 1;
            } else {
                reply.ReplyType = 1;
                reply.u.ActionReply.Action = USB_ACTION_ALLOW;
                reply.u.ActionReply.PolicyStamp = 1;
            }
            if (Control(s.device, IOCTL_OLMARDC_SET_ACTION, &reply, sizeof reply, replyEvent) ==
                ERROR_SUCCESS) {
                ++s.answered;
            }
        }
        if (!pend(slot)) {
            s.result = GetLastError();
        }
    }
    CancelIoEx(s.device, nullptr);
    for (Slot& slot : slots) {
        DWORD bytes = 0;
        GetOverlappedResult(s.device, &slot.overlapped, &bytes, TRUE);
        CloseHandle(slot.overlapped.hEvent);
    }
    CloseHandle(replyEvent);
    return s.result;
}

}  // namespace

Win32ServiceLoop::Win32ServiceLoop() : state_(std::make_unique<State>()) {}
Win32ServiceLoop::~Win32ServiceLoop() = default;

uint32_t Win32ServiceLoop::Open()
{
    state_->device = CreateFileW(TEXT("\\\\.\\Global\\OlmarDc"), GENERIC_READ | GENERIC_WRITE, 0,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (state_->device == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    LogLevelRequest level{sizeof(LogLevelRequest), 3};
    DWORD error = Control(state_->device, IOCTL_OLMARDC_SERVICE_START, nullptr, 0, event);
    if (error == ERROR_SUCCESS) {
        error = Control(state_->device, IOCTL_OLMARDC_SET_LOG_LEVEL, &level, sizeof level, event);
    }
    CloseHandle(event);
    return error;
}

uint32_t Win32ServiceLoop::Start(unsigned pended)
{
    state_->pended = pended;
    state_->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state_->thread = CreateThread(nullptr, 0, Loop, state_.get(), 0, nullptr);
    return state_->thread == nullptr ? GetLastError() : ERROR_SUCCESS;
}

uint32_t Win32ServiceLoop::Stop()
{
    SetEvent(state_->stop);
    WaitForSingleObject(state_->thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(state_->thread, &code);
    CloseHandle(state_->thread);
    CloseHandle(state_->stop);
    return code;
}

uint32_t Win32ServiceLoop::Close()
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD error = Control(state_->device, IOCTL_OLMARDC_SERVICE_STOP, nullptr, 0, event);
    CloseHandle(event);
    if (!CloseHandle(state_->device) && error == ERROR_SUCCESS) {
        error = GetLastError();
    }
    return error;
}

uint64_t Win32ServiceLoop::Answered() const
{
    return state_->answered;
}

}  // namespace olmardc::bench
