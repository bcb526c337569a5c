// The Win32 functions against their documented results and errors, on the simulated
// machine's user mode: a test device (win32_fixture.h) stands for a driver.
#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "winsim/clock.h"
#include "winsim/user/win32_fixture.h"
#include "winsim/win32_host.h"

namespace {

using namespace std::chrono_literals;
using winsim::testing::win32::Account;
using winsim::testing::win32::Device;
using winsim::testing::win32::kEcho;
using winsim::testing::win32::kNeedsWrite;
using winsim::testing::win32::kOverflow;
using winsim::testing::win32::kPend;
using winsim::testing::win32::kScripted;
using winsim::testing::win32::NewProcess;
using winsim::win32::ThreadScope;

// NTSTATUS values the tests complete requests with (the kernel's names are not visible here).
constexpr int32_t kStatusSuccess = 0;
constexpr int32_t kStatusCancelled = int32_t(0xC0000120);
constexpr int32_t kStatusBufferTooSmall = int32_t(0xC0000023);
constexpr int32_t kStatusInvalidDeviceRequest = int32_t(0xC0000010);
constexpr int32_t kStatusAccessDenied = int32_t(0xC0000022);
constexpr int32_t kStatusDeviceBusy = int32_t(0x80000011);
constexpr int32_t kStatusBufferOverflow = int32_t(0x80000005);
constexpr ULONG_PTR kStatusPending = 0x103;

std::string Name(const std::u16string& text)
{
    return std::string(text.begin(), text.end());
}

class Win32 : public ::testing::Test {
protected:
    std::shared_ptr<winsim::user::Process> process_ = NewProcess(Account::User, "win32test.exe");
    Device device_{u"Win32Test"};

    HANDLE Open(DWORD flags = 0, DWORD access = GENERIC_READ | GENERIC_WRITE)
    {
        return CreateFileW(device_.Win32Name().c_str(), access, 0, nullptr, OPEN_EXISTING, flags,
                           nullptr);
    }
};

// The documented RtlNtStatusToDosError pairs for the statuses drivers and the I/O manager
// return, an unknown status, and a Win32 error carried in a status.
TEST(Win32Errors, StatusesMapToTheWin32ErrorsWindowsReports)
{
    struct Case {
        uint32_t status;
        uint32_t error;
    };
    const Case cases[] = {
        {0x00000000, ERROR_SUCCESS},
        {0x00000103, ERROR_IO_PENDING},
        {0x80000005, ERROR_MORE_DATA},
        {0x80000011, ERROR_BUSY},
        {0x8000001A, ERROR_NO_MORE_ITEMS},
        {0xC0000001, ERROR_GEN_FAILURE},
        {0xC0000005, ERROR_NOACCESS},
        {0xC0000008, ERROR_INVALID_HANDLE},
        {0xC000000D, ERROR_INVALID_PARAMETER},
        {0xC00000F1, ERROR_INVALID_PARAMETER},  // STATUS_INVALID_PARAMETER_3
        {0xC000000E, ERROR_FILE_NOT_FOUND},     // STATUS_NO_SUCH_DEVICE
        {0xC0000010, ERROR_INVALID_FUNCTION},
        {0xC0000017, ERROR_NOT_ENOUGH_MEMORY},
        {0xC0000022, ERROR_ACCESS_DENIED},
        {0xC0000023, ERROR_INSUFFICIENT_BUFFER},
        {0xC0000024, ERROR_INVALID_HANDLE},  // STATUS_OBJECT_TYPE_MISMATCH
        {0xC0000033, ERROR_INVALID_NAME},
        {0xC0000034, ERROR_FILE_NOT_FOUND},
        {0xC0000035, ERROR_ALREADY_EXISTS},
        {0xC000003A, ERROR_PATH_NOT_FOUND},
        {0xC000003B, ERROR_BAD_PATHNAME},
        {0xC0000056, ERROR_ACCESS_DENIED},  // STATUS_DELETE_PENDING
        {0xC000009A, ERROR_NO_SYSTEM_RESOURCES},
        {0xC00000B5, ERROR_SEM_TIMEOUT},
        {0xC00000BB, ERROR_NOT_SUPPORTED},
        {0xC0000120, ERROR_OPERATION_ABORTED},
        {0xC0000225, ERROR_NOT_FOUND},
        {0xC0070005, ERROR_ACCESS_DENIED},     // FACILITY_NTWIN32
        {0xC0DEC0DE, ERROR_MR_MID_NOT_FOUND},  // no such status
    };
    for (const Case& c : cases) {
        EXPECT_EQ(winsim::win32::NtStatusToWin32Error(int32_t(c.status)), c.error)
            << std::hex << "status 0x" << c.status;
    }
}

TEST(Win32Errors, LastErrorBelongsToTheCallingThread)
{
    SetLastError(1234);
    std::thread([] {
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS)) << "a new thread starts with none";
        SetLastError(ERROR_BUSY);
    }).join();
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(Win32Host, CallsFromAHostThreadBoundToNoProcessStopWithAMessage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the machine has threads running
    EXPECT_DEATH(CloseHandle(reinterpret_cast<HANDLE>(4)),
                 "CloseHandle: called on a host thread bound to no simulated process");
}

TEST_F(Win32, CloseHandleClosesOnceAndRejectsWhatIsNoHandle)
{
    ThreadScope scope(*process_);
    HANDLE file = Open();
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_TRUE(CloseHandle(event));
    for (HANDLE bad : {file, event, HANDLE(nullptr), INVALID_HANDLE_VALUE}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(bad)) << bad;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE)) << bad;
    }
}

TEST(Win32Files, CreateFileFailsWithTheDocumentedErrors)
{
    Device open(u"Win32Open");
    Device admins(u"Win32Admins", true);
    Device busy(u"Win32Busy");
    busy.FailCreates(kStatusDeviceBusy);
    struct Case {
        const char* what;
        Account account;
        std::u16string name;
        DWORD disposition;
        DWORD error;  // ERROR_SUCCESS: opens
    };
    const Case cases[] = {
        {"a plain device", Account::User, open.Win32Name(), OPEN_EXISTING, ERROR_SUCCESS},
        {"\\\\?\\ names it too", Account::User, u"\\\\?\\Win32Open", OPEN_EXISTING, ERROR_SUCCESS},
        {"names compare case-insensitively", Account::User, u"\\\\.\\WIN32OPEN", OPEN_EXISTING,
         ERROR_SUCCESS},
        {"no such device", Account::User, u"\\\\.\\Win32Missing", OPEN_EXISTING,
         ERROR_FILE_NOT_FOUND},
        {"no such directory", Account::User, u"\\\\.\\Win32Missing\\x", OPEN_EXISTING,
         ERROR_PATH_NOT_FOUND},
        {"no drive letters here", Account::User, u"C:\\file.txt", OPEN_EXISTING,
         ERROR_PATH_NOT_FOUND},
        {"an administrators' device, a user", Account::User, admins.Win32Name(), OPEN_EXISTING,
         ERROR_ACCESS_DENIED},
        {"an administrators' device, an administrator", Account::Administrator, admins.Win32Name(),
         OPEN_EXISTING, ERROR_SUCCESS},
        {"an administrators' device, LocalSystem", Account::LocalSystem, admins.Win32Name(),
         OPEN_EXISTING, ERROR_SUCCESS},
        {"the driver refuses the open", Account::User, busy.Win32Name(), OPEN_EXISTING, ERROR_BUSY},
        {"no disposition", Account::User, open.Win32Name(), 0, ERROR_INVALID_PARAMETER},
        {"past the last disposition", Account::User, open.Win32Name(), TRUNCATE_EXISTING + 1,
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        auto process = NewProcess(c.account, "open.exe");
        ThreadScope scope(*process);
        SetLastError(0xDEAD);
        HANDLE handle = CreateFileW(c.name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (c.error == ERROR_SUCCESS) {
            EXPECT_NE(handle, INVALID_HANDLE_VALUE) << c.what << ": " << GetLastError();
            EXPECT_TRUE(CloseHandle(handle)) << c.what;
        } else {
            EXPECT_EQ(handle, INVALID_HANDLE_VALUE) << c.what;
            EXPECT_EQ(GetLastError(), c.error) << c.what << " (" << Name(c.name) << ")";
        }
    }
}

// Synchronous device control: the documented result, last error and bytes returned for
// what the driver answers.
TEST_F(Win32, DeviceIoControlOnASynchronousHandleReportsTheDriversAnswer)
{
    struct Case {
        const char* what;
        DWORD code;
        int32_t scripted;  // kScripted's status
        ULONG_PTR scriptedBytes;
        BOOL result;
        DWORD error;
        DWORD bytes;
    };
    const Case cases[] = {
        {"echo", kEcho, 0, 0, TRUE, 0, 6},
        {"part of the data: ERROR_MORE_DATA with what fit", kOverflow, 0, 0, FALSE, ERROR_MORE_DATA,
         16},
        {"no room at all", kScripted, kStatusBufferTooSmall, 0, FALSE, ERROR_INSUFFICIENT_BUFFER,
         0},
        {"an unknown code", kScripted, kStatusInvalidDeviceRequest, 0, FALSE,
         ERROR_INVALID_FUNCTION, 0},
        {"the driver refuses the caller", kScripted, kStatusAccessDenied, 0, FALSE,
         ERROR_ACCESS_DENIED, 0},
        {"success with bytes", kScripted, kStatusSuccess, 3, TRUE, 0, 3},
    };
    ThreadScope scope(*process_);
    HANDLE file = Open();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    for (const Case& c : cases) {
        device_.Script(c.scripted, c.scriptedBytes);
        char input[] = "hello";
        char output[16] = {};
        DWORD bytes = 0xFFFF;
        SetLastError(0);
        EXPECT_EQ(DeviceIoControl(file, c.code, input, sizeof input, output, sizeof output, &bytes,
                                  nullptr),
                  c.result)
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        EXPECT_EQ(bytes, c.bytes) << c.what;
        if (c.code == kEcho) {
            EXPECT_STREQ(output, "hello");
        }
        if (c.code == kOverflow) {
            EXPECT_EQ(std::string(output, sizeof output), std::string(16, 'o'));
        }
    }
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(Win32, DeviceIoControlRejectsBadHandlesAccessAndParameters)
{
    ThreadScope scope(*process_);
    HANDLE readOnly = Open(0, GENERIC_READ);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    HANDLE overlapped = Open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(overlapped, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char buffer[8] = {};
    DWORD bytes = 0;
    struct Case {
        const char* what;
        HANDLE handle;
        DWORD code;
        LPDWORD bytes;
        DWORD error;
    };
    const Case cases[] = {
        {"a code that needs write access, a read-only handle", readOnly, kNeedsWrite, &bytes,
         ERROR_ACCESS_DENIED},
        {"no handle", nullptr, kEcho, &bytes, ERROR_INVALID_HANDLE},
        {"an event is no device", event, kEcho, &bytes, ERROR_INVALID_HANDLE},
        {"no OVERLAPPED and no byte count", readOnly, kEcho, nullptr, ERROR_INVALID_PARAMETER},
        {"an overlapped handle without an OVERLAPPED", overlapped, kEcho, &bytes,
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(c.handle, c.code, buffer, sizeof buffer, buffer, sizeof buffer,
                                     c.bytes, nullptr))
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(device_.Pended(), 0u);
    CloseHandle(readOnly);
    CloseHandle(overlapped);
    CloseHandle(event);
}

TEST_F(Win32, DeviceIoControlOnASynchronousHandleWaitsForAPendedRequest)
{
    ThreadScope scope(*process_);
    HANDLE file = Open();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::thread completer([this] {
        while (device_.Pended() == 0) {
            std::this_thread::sleep_for(1ms);
        }
        device_.CompletePended(kStatusSuccess, 4);
    });
    char output[8] = {};
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(file, kPend, nullptr, 0, output, sizeof output, &bytes, nullptr));
    EXPECT_EQ(bytes, 4u);
    completer.join();
    CloseHandle(file);
}

// An overlapped request the driver pends: FALSE with ERROR_IO_PENDING, the event reset on
// sending and set at completion, the status and bytes in the OVERLAPPED, and
// GetOverlappedResult reporting the completion as documented.
TEST_F(Win32, OverlappedRequestPendsAndCompletesThroughItsEvent)
{
    struct Case {
        int32_t status;
        ULONG_PTR bytes;
        BOOL result;
        DWORD error;
    };
    const Case cases[] = {
        {kStatusSuccess, 5, TRUE, ERROR_SUCCESS},
        {kStatusBufferOverflow, 8, FALSE, ERROR_MORE_DATA},
        {kStatusBufferTooSmall, 0, FALSE, ERROR_INSUFFICIENT_BUFFER},
        {kStatusCancelled, 0, FALSE, ERROR_OPERATION_ABORTED},
    };
    ThreadScope scope(*process_);
    HANDLE file = Open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status));
        HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // signalled: sending resets it
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        char output[8] = {};
        SetLastError(0);
        EXPECT_FALSE(
            DeviceIoControl(file, kPend, nullptr, 0, output, sizeof output, nullptr, &overlapped));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
        EXPECT_EQ(overlapped.Internal, kStatusPending);
        EXPECT_EQ(WaitForSingleObject(event, 0), DWORD(WAIT_TIMEOUT)) << "reset when sent";
        DWORD bytes = 0xFFFF;
        EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
        SetLastError(0);
        EXPECT_FALSE(GetOverlappedResultEx(file, &overlapped, &bytes, 0, FALSE));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));

        ASSERT_TRUE(device_.CompletePended(c.status, c.bytes));
        EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(overlapped.Internal, ULONG_PTR(uint32_t(c.status)));
        EXPECT_EQ(overlapped.InternalHigh, c.bytes);
        SetLastError(0);
        EXPECT_EQ(GetOverlappedResult(file, &overlapped, &bytes, TRUE), c.result);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(bytes, DWORD(c.bytes));
        CloseHandle(event);
    }
    CloseHandle(file);
}

TEST_F(Win32, OverlappedRequestTheDriverCompletesAtOnceReturnsItsResult)
{
    ThreadScope scope(*process_);
    HANDLE file = Open(FILE_FLAG_OVERLAPPED);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    char input[] = "abc";
    char output[8] = {};
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(file, kEcho, input, sizeof input, output, sizeof output, &bytes,
                                &overlapped));
    EXPECT_EQ(bytes, 4u);
    EXPECT_STREQ(output, "abc");
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "set at completion";
    DWORD transferred = 0;
    EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &transferred, FALSE));
    EXPECT_EQ(transferred, 4u);
    CloseHandle(event);
    CloseHandle(file);
}

TEST_F(Win32, GetOverlappedResultWithoutAnEventWaitsForTheRequest)
{
    ThreadScope scope(*process_);
    HANDLE file = Open(FILE_FLAG_OVERLAPPED);
    OVERLAPPED overlapped{};
    char output[8] = {};
    EXPECT_FALSE(
        DeviceIoControl(file, kPend, nullptr, 0, output, sizeof output, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    std::thread completer([this] {
        winsim::clock::WaitUntilBlocked(1);
        device_.CompletePended(kStatusSuccess, 2);
    });
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
    EXPECT_EQ(bytes, 2u);
    completer.join();
    CloseHandle(file);
}

// CancelIoEx without an OVERLAPPED cancels every request of the process on the handle,
// whichever thread calls it; with one, only that request; ERROR_NOT_FOUND when none is left.
TEST_F(Win32, CancelIoExCancelsTheProcesssRequestsOnTheHandle)
{
    ThreadScope scope(*process_);
    HANDLE file = Open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    OVERLAPPED first{}, second{}, third{};
    HANDLE events[3];
    OVERLAPPED* all[] = {&first, &second, &third};
    char output[3][8] = {};
    for (int i = 0; i < 3; ++i) {
        events[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        all[i]->hEvent = events[i];
        EXPECT_FALSE(
            DeviceIoControl(file, kPend, nullptr, 0, output[i], sizeof output[i], nullptr, all[i]));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    }
    EXPECT_TRUE(CancelIoEx(file, &first));
    EXPECT_EQ(WaitForSingleObject(events[0], INFINITE), WAIT_OBJECT_0);
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(file, &first, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(second.Internal, kStatusPending) << "only the one asked for";
    EXPECT_EQ(device_.Pended(), 2u);
    SetLastError(0);
    EXPECT_FALSE(CancelIoEx(file, &first)) << "complete already";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));

    // The rest, from another thread of the process.
    DWORD fromOtherThread = winsim::win32::RunOnThread(*process_, [file] {
        return CancelIoEx(file, nullptr) ? DWORD(ERROR_SUCCESS) : GetLastError();
    });
    EXPECT_EQ(fromOtherThread, DWORD(ERROR_SUCCESS));
    EXPECT_EQ(WaitForMultipleObjects(2, events + 1, TRUE, INFINITE), WAIT_OBJECT_0);
    for (OVERLAPPED* o : {&second, &third}) {
        EXPECT_FALSE(GetOverlappedResult(file, o, &bytes, FALSE));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    }
    SetLastError(0);
    EXPECT_FALSE(CancelIoEx(file, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
    SetLastError(0);
    EXPECT_FALSE(CancelIoEx(events[0], nullptr)) << "an event has no I/O";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    for (HANDLE event : events) {
        CloseHandle(event);
    }
    CloseHandle(file);
}

TEST_F(Win32, ThreadExitCancelsTheRequestsTheThreadSent)
{
    ThreadScope scope(*process_);
    HANDLE file = Open(FILE_FLAG_OVERLAPPED);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char output[8] = {};
    winsim::win32::RunOnThread(*process_, [&] {
        DeviceIoControl(file, kPend, nullptr, 0, output, sizeof output, nullptr, &overlapped);
        return GetLastError();
    });
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    CloseHandle(overlapped.hEvent);
    CloseHandle(file);
}

TEST_F(Win32, EventsSignalResetAndAutoResetAsDocumented)
{
    ThreadScope scope(*process_);
    struct Case {
        BOOL manual;
        BOOL initial;
    };
    for (Case c : {Case{TRUE, TRUE}, Case{TRUE, FALSE}, Case{FALSE, TRUE}, Case{FALSE, FALSE}}) {
        SCOPED_TRACE(std::string(c.manual ? "manual" : "auto") + (c.initial ? ", set" : ""));
        HANDLE event = CreateEventW(nullptr, c.manual, c.initial, nullptr);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(WaitForSingleObject(event, 0), c.initial ? WAIT_OBJECT_0 : DWORD(WAIT_TIMEOUT));
        EXPECT_TRUE(SetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        // A satisfied wait resets an auto-reset event; a manual one stays set.
        EXPECT_EQ(WaitForSingleObject(event, 0), c.manual ? WAIT_OBJECT_0 : DWORD(WAIT_TIMEOUT));
        EXPECT_TRUE(ResetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), DWORD(WAIT_TIMEOUT));
        CloseHandle(event);
    }
    HANDLE file = Open();
    for (HANDLE bad : {HANDLE(nullptr), file}) {
        SetLastError(0);
        EXPECT_FALSE(SetEvent(bad));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(ResetEvent(bad));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
    CloseHandle(file);
    SetLastError(0);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, TEXT("Global\\Named")), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
}

TEST_F(Win32, WaitForMultipleObjectsAnyAllAndItsErrors)
{
    ThreadScope scope(*process_);
    HANDLE events[3];
    for (HANDLE& event : events) {
        event = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset
    }
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), DWORD(WAIT_TIMEOUT));
    SetEvent(events[2]);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1)
        << "the lowest index of those signalled";
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), DWORD(WAIT_TIMEOUT))
        << "each wait reset the event it took";

    SetEvent(events[0]);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0)
        << "a wait for all that was not satisfied took nothing";
    SetEvent(events[0]);
    SetEvent(events[2]);
    EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), DWORD(WAIT_TIMEOUT));

    HANDLE file = Open();
    HANDLE twice[] = {events[0], events[0]};
    HANDLE withBad[] = {events[0], reinterpret_cast<HANDLE>(0x7ffc)};
    HANDLE withFile[] = {events[0], file};
    struct Case {
        const char* what;
        DWORD count;
        const HANDLE* handles;
        BOOL all;
        DWORD error;
    };
    const Case cases[] = {
        {"no handles", 0, events, FALSE, ERROR_INVALID_PARAMETER},
        {"more than MAXIMUM_WAIT_OBJECTS", MAXIMUM_WAIT_OBJECTS + 1, events, FALSE,
         ERROR_INVALID_PARAMETER},
        {"an invalid handle", 2, withBad, FALSE, ERROR_INVALID_HANDLE},
        {"a handle this layer cannot wait on", 2, withFile, FALSE, ERROR_INVALID_HANDLE},
        {"one object twice, waiting for all", 2, twice, TRUE, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    SetEvent(events[0]);
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0)
        << "the same object twice is fine for a wait for any";
    CloseHandle(file);
    for (HANDLE event : events) {
        CloseHandle(event);
    }
}

TEST_F(Win32, ASignalFromAnotherThreadEndsAnInfiniteWait)
{
    ThreadScope scope(*process_);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::thread setter([&] {
        winsim::clock::WaitUntilBlocked(1);
        ThreadScope other(*process_);
        SetEvent(event);
    });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    setter.join();
    CloseHandle(event);
}

// Threads: the same process, a handle that is signalled at the thread's end, its exit code.
TEST_F(Win32, CreateThreadRunsAThreadOfTheProcessWhoseHandleSignalsItsEnd)
{
    ThreadScope scope(*process_);
    struct Shared {
        HANDLE go;
        DWORD processId = 0;
        DWORD threadId = 0;
    } shared{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    DWORD id = 0;
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            auto* s = static_cast<Shared*>(parameter);
            s->processId = GetCurrentProcessId();
            s->threadId = GetCurrentThreadId();
            // The process's handles are the thread's too.
            return WaitForSingleObject(s->go, INFINITE) == WAIT_OBJECT_0 ? 42 : 1;
        },
        &shared, 0, &id);
    ASSERT_NE(thread, nullptr);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, DWORD(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(thread, 0), DWORD(WAIT_TIMEOUT));
    SetEvent(shared.go);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(shared.processId, GetCurrentProcessId());
    EXPECT_EQ(shared.threadId, id);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_TRUE(CloseHandle(thread));
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeThread(shared.go, &code)) << "an event is no thread";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    CloseHandle(shared.go);
    winsim::win32::JoinThreads(*process_);
}

// Timed waits run on the machine's virtual clock: with auto-advance, each ends exactly when
// its time has passed on that clock, at no real cost.
class Win32VirtualTime : public Win32 {
protected:
    void SetUp() override
    {
        winsim::clock::UseVirtualClock();
        winsim::clock::SetAutoAdvance(true);
    }
    void TearDown() override
    {
        winsim::clock::SetAutoAdvance(false);
        winsim::clock::UseRealClock();
    }
};

TEST_F(Win32VirtualTime, SleepAndTimedWaitsLastTheirTimeOnTheMachinesClock)
{
    ThreadScope scope(*process_);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE file = Open(FILE_FLAG_OVERLAPPED);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char output[8] = {};
    DeviceIoControl(file, kPend, nullptr, 0, output, sizeof output, nullptr, &overlapped);
    struct Case {
        const char* what;
        DWORD milliseconds;
        std::function<void()> wait;
    };
    const Case cases[] = {
        {"Sleep", 250, [] { Sleep(250); }},
        {"WaitForSingleObject", 10000,
         [&] { EXPECT_EQ(WaitForSingleObject(event, 10000), DWORD(WAIT_TIMEOUT)); }},
        {"WaitForMultipleObjects", 1500,
         [&] {
             HANDLE both[] = {event, overlapped.hEvent};
             EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 1500), DWORD(WAIT_TIMEOUT));
         }},
        {"GetOverlappedResultEx", 5000,
         [&] {
             DWORD bytes = 0;
             SetLastError(0);
             EXPECT_FALSE(GetOverlappedResultEx(file, &overlapped, &bytes, 5000, FALSE));
             EXPECT_EQ(GetLastError(), DWORD(WAIT_TIMEOUT));
         }},
    };
    for (const Case& c : cases) {
        ULONGLONG before = GetTickCount64();
        c.wait();
        EXPECT_EQ(GetTickCount64() - before, c.milliseconds) << c.what;
    }
    EXPECT_TRUE(CancelIoEx(file, &overlapped));
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    CloseHandle(overlapped.hEvent);
    CloseHandle(file);
    CloseHandle(event);
}

// A thread CreateThread starts takes part in the virtual clock: time does not jump past a
// sleeper's deadline while that thread still runs.
TEST_F(Win32VirtualTime, TimeWaitsForTheThreadsCreateThreadStarted)
{
    ThreadScope scope(*process_);
    static std::atomic<bool> done;
    done = false;
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            std::this_thread::sleep_for(50ms);  // busy on the host: not a simulated wait
            done = true;
            return 0;
        },
        nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    Sleep(1);
    EXPECT_TRUE(done) << "the clock moved while a thread of the process was running";
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    winsim::win32::JoinThreads(*process_);
}

}  // namespace
