#include "driver/win32_control_calls.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "olmardc_protocol.h"

namespace olmardc::testing::win32calls {
namespace {

constexpr LPCWSTR kControlDevice = TEXT("\\\\.\\Global\\OlmarDc");

HANDLE OpenOverlapped(DWORD access = GENERIC_READ | GENERIC_WRITE)
{
    return CreateFileW(kControlDevice, access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                       nullptr);
}

// A request on an overlapped handle waited for: its Win32 error (0: it succeeded).
DWORD Control(HANDLE device, DWORD code, void* input = nullptr, DWORD inputLength = 0,
              void* output = nullptr, DWORD outputLength = 0)
{
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    DWORD error = ERROR_SUCCESS;
    if (!DeviceIoControl(device, code, input, inputLength, output, outputLength, &bytes,
                         &overlapped)) {
        error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            error = GetOverlappedResult(device, &overlapped, &bytes, TRUE) ? ERROR_SUCCESS
                                                                           : GetLastError();
        }
    }
    CloseHandle(overlapped.hEvent);
    return error;
}

}  // namespace

uint32_t OpenControlDevice(winsim::user::Process& process)
{
    return winsim::win32::RunOnThread(process, [] {
        HANDLE device = CreateFileW(kControlDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        if (device == INVALID_HANDLE_VALUE) {
            return GetLastError();
        }
        CloseHandle(device);
        return DWORD(ERROR_SUCCESS);
    });
}

void ServiceRequestsThroughWin32(winsim::user::Process& service, winsim::user::Process& other)
{
    winsim::win32::ThreadScope scope(service);
    HANDLE readOnly = OpenOverlapped(GENERIC_READ);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(Control(readOnly, IOCTL_OLMARDC_SERVICE_START), DWORD(ERROR_ACCESS_DENIED))
        << "SERVICE_START needs a handle opened for reading and writing";
    CloseHandle(readOnly);

    HANDLE device = OpenOverlapped();
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_EQ(Control(device, IOCTL_OLMARDC_SERVICE_START), DWORD(ERROR_SUCCESS));

    // Another open while the service is connected.
    DWORD otherStart = 0, otherGet = 0;
    winsim::win32::RunOnThread(other, [&] {
        HANDLE second = OpenOverlapped();
        uint8_t message[SERVICE_IRP_MIN_OUTPUT];
        otherStart = Control(second, IOCTL_OLMARDC_SERVICE_START);
        otherGet = Control(second, IOCTL_OLMARDC_GET_REQUEST, nullptr, 0, message, sizeof message);
        CloseHandle(second);
        return DWORD(0);
    });
    EXPECT_EQ(otherStart, DWORD(ERROR_BUSY));
    EXPECT_EQ(otherGet, DWORD(ERROR_ACCESS_DENIED));

    uint8_t small[SERVICE_MESSAGE_HEADER_SIZE];
    EXPECT_EQ(Control(device, IOCTL_OLMARDC_GET_REQUEST, nullptr, 0, small, sizeof small),
              DWORD(ERROR_INSUFFICIENT_BUFFER));

    // A get-request the driver keeps until a message comes: pending, then cancelled by
    // another thread of the service.
    uint8_t message[SERVICE_IRP_MIN_OUTPUT];
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_OLMARDC_GET_REQUEST, nullptr, 0, message,
                                 sizeof message, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
    DWORD cancelled = winsim::win32::RunOnThread(service, [device] {
        return CancelIoEx(device, nullptr) ? DWORD(ERROR_SUCCESS) : GetLastError();
    });
    EXPECT_EQ(cancelled, DWORD(ERROR_SUCCESS));
    EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    CloseHandle(overlapped.hEvent);

    EXPECT_EQ(Control(device, IOCTL_OLMARDC_SERVICE_STOP), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(CloseHandle(device));
}

}  // namespace olmardc::testing::win32calls
