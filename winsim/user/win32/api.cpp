// The Win32 functions of <windows.h>: their parameter checks, return conventions and last
// errors as Microsoft documents each; the work itself is the kernel's (bridge.h).
#include <atomic>
#include <cstddef>

#include "include/windows.h"
#include "bridge.h"

#define WINSIM_WIN32_EXPORT

namespace bridge = winsim::win32::detail;

static_assert(sizeof(WCHAR) == 2, "WCHAR is a UTF-16 unit");
static_assert(sizeof(DWORD) == 4 && sizeof(ULONG_PTR) == sizeof(void*), "the documented sizes");
static_assert(sizeof(OVERLAPPED) == sizeof(bridge::Overlapped) &&
                  offsetof(OVERLAPPED, Internal) == offsetof(bridge::Overlapped, internal) &&
                  offsetof(OVERLAPPED, InternalHigh) ==
                      offsetof(bridge::Overlapped, internalHigh) &&
                  offsetof(OVERLAPPED, Offset) == offsetof(bridge::Overlapped, offset) &&
                  offsetof(OVERLAPPED, hEvent) == offsetof(bridge::Overlapped, event),
              "OVERLAPPED's layout");

namespace {

thread_local DWORD tLastError = ERROR_SUCCESS;

bridge::Overlapped* Bridge(LPOVERLAPPED overlapped)
{
    return reinterpret_cast<bridge::Overlapped*>(overlapped);
}

// Records Status's Win32 error as the thread's last error; returns FALSE for the caller.
BOOL Fail(bridge::Status status)
{
    tLastError = bridge::ToWin32Error(status);
    return FALSE;
}

BOOL FailWith(DWORD error)
{
    tLastError = error;
    return FALSE;
}

// The OVERLAPPED's fields as the completing thread writes them (Internal last).
ULONG_PTR Read(ULONG_PTR& field)
{
    return std::atomic_ref<ULONG_PTR>(field).load();
}

// What GetOverlappedResult(Ex) reports for a completed request.
BOOL OverlappedResult(LPOVERLAPPED overlapped, LPDWORD bytes)
{
    auto status = bridge::Status(uint32_t(Read(overlapped->Internal)));
    *bytes = DWORD(Read(overlapped->InternalHigh));
    return bridge::Succeeded(status) ? TRUE : Fail(status);
}

BOOL OverlappedResultWait(LPOVERLAPPED overlapped, LPDWORD bytes, DWORD milliseconds,
                          DWORD incomplete, DWORD timedOut)
{
    if (overlapped == nullptr || bytes == nullptr) {
        return FailWith(ERROR_INVALID_PARAMETER);
    }
    if (Read(overlapped->Internal) == ULONG_PTR(bridge::kPending)) {
        if (milliseconds == 0) {
            return FailWith(incomplete);
        }
        bridge::Status status = bridge::WaitOverlapped(Bridge(overlapped), milliseconds);
        if (status == bridge::kTimeout) {
            return FailWith(timedOut);
        }
        if (!bridge::Succeeded(status)) {
            return Fail(status);
        }
    }
    return OverlappedResult(overlapped, bytes);
}

}  // namespace

extern "C" {

WINSIM_WIN32_EXPORT DWORD WINAPI GetLastError(void)
{
    return tLastError;
}

WINSIM_WIN32_EXPORT void WINAPI SetLastError(DWORD dwErrCode)
{
    tLastError = dwErrCode;
}

WINSIM_WIN32_EXPORT HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess,
                                              DWORD dwShareMode,
                                              LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                              DWORD dwCreationDisposition,
                                              DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    (void)lpSecurityAttributes;  // the device's own security decides; nothing is inherited
    (void)hTemplateFile;         // ignored when an existing object is opened
    bridge::RequireProcess("CreateFileW");
    if (lpFileName == nullptr || dwCreationDisposition < CREATE_NEW ||
        dwCreationDisposition > TRUNCATE_EXISTING) {
        FailWith(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    void* handle = nullptr;
    bridge::Status status =
        bridge::OpenDevice(lpFileName, dwDesiredAccess, dwShareMode,
                           (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, &handle);
    if (!bridge::Succeeded(status)) {
        Fail(status);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

WINSIM_WIN32_EXPORT BOOL WINAPI CloseHandle(HANDLE hObject)
{
    bridge::RequireProcess("CloseHandle");
    bridge::Status status = bridge::CloseHandle(hObject);
    return bridge::Succeeded(status) ? TRUE : Fail(status);
}

WINSIM_WIN32_EXPORT BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode,
                                                LPVOID lpInBuffer, DWORD nInBufferSize,
                                                LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                                LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    bridge::RequireProcess("DeviceIoControl");
    if (lpOverlapped == nullptr && lpBytesReturned == nullptr) {
        // Documented as required without an OVERLAPPED.
        return FailWith(ERROR_INVALID_PARAMETER);
    }
    uintptr_t information = 0;
    bridge::Status status =
        bridge::DeviceIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                nOutBufferSize, Bridge(lpOverlapped), &information);
    if (status == bridge::kPending) {
        return FailWith(ERROR_IO_PENDING);
    }
    // Also on failure: a buffer too small for all of the data returns what fit.
    if (lpBytesReturned != nullptr) {
        *lpBytesReturned = DWORD(information);
    }
    return bridge::Succeeded(status) && status != bridge::kPending ? TRUE : Fail(status);
}

WINSIM_WIN32_EXPORT BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                                    LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    (void)hFile;  // the request is the OVERLAPPED's, waited on through its event
    bridge::RequireProcess("GetOverlappedResult");
    return OverlappedResultWait(lpOverlapped, lpNumberOfBytesTransferred, bWait ? INFINITE : 0,
                                ERROR_IO_INCOMPLETE, ERROR_IO_INCOMPLETE);
}

WINSIM_WIN32_EXPORT BOOL WINAPI GetOverlappedResultEx(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                                      LPDWORD lpNumberOfBytesTransferred,
                                                      DWORD dwMilliseconds, BOOL bAlertable)
{
    (void)hFile;
    (void)bAlertable;  // no APCs or completion routines: nothing ends the wait early
    bridge::RequireProcess("GetOverlappedResultEx");
    return OverlappedResultWait(lpOverlapped, lpNumberOfBytesTransferred, dwMilliseconds,
                                ERROR_IO_INCOMPLETE, WAIT_TIMEOUT);
}

WINSIM_WIN32_EXPORT BOOL WINAPI CancelIo(HANDLE hFile)
{
    bridge::RequireProcess("CancelIo");
    bridge::Status status = bridge::CancelIo(hFile);
    return bridge::Succeeded(status) ? TRUE : Fail(status);
}

WINSIM_WIN32_EXPORT BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    bridge::RequireProcess("CancelIoEx");
    bridge::Status status = bridge::CancelIoEx(hFile, Bridge(lpOverlapped));
    return bridge::Succeeded(status) ? TRUE : Fail(status);
}

WINSIM_WIN32_EXPORT HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes,
                                               BOOL bManualReset, BOOL bInitialState,
                                               LPCWSTR lpName)
{
    (void)lpEventAttributes;  // no inheritance: one process per program here
    bridge::RequireProcess("CreateEventW");
    if (lpName != nullptr) {
        // Named events (shared between processes) are not modelled.
        FailWith(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    void* handle = nullptr;
    bridge::Status status =
        bridge::CreateEvent(bManualReset != FALSE, bInitialState != FALSE, &handle);
    if (!bridge::Succeeded(status)) {
        Fail(status);
        return nullptr;
    }
    return handle;
}

WINSIM_WIN32_EXPORT BOOL WINAPI SetEvent(HANDLE hEvent)
{
    bridge::RequireProcess("SetEvent");
    bridge::Status status = bridge::SetEvent(hEvent);
    return bridge::Succeeded(status) ? TRUE : Fail(status);
}

WINSIM_WIN32_EXPORT BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    bridge::RequireProcess("ResetEvent");
    bridge::Status status = bridge::ResetEvent(hEvent);
    return bridge::Succeeded(status) ? TRUE : Fail(status);
}

WINSIM_WIN32_EXPORT DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles,
                                                        BOOL bWaitAll, DWORD dwMilliseconds)
{
    bridge::RequireProcess("WaitForMultipleObjects");
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS) {
        FailWith(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (lpHandles == nullptr) {
        FailWith(ERROR_NOACCESS);
        return WAIT_FAILED;
    }
    uint32_t index = 0;
    bridge::Status status =
        bridge::Wait(lpHandles, nCount, bWaitAll != FALSE, dwMilliseconds, &index);
    if (status == bridge::kTimeout) {
        return WAIT_TIMEOUT;
    }
    if (!bridge::Succeeded(status)) {
        Fail(status);
        return WAIT_FAILED;
    }
    return WAIT_OBJECT_0 + index;
}

WINSIM_WIN32_EXPORT DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    bridge::RequireProcess("WaitForSingleObject");
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

WINSIM_WIN32_EXPORT HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes,
                                               SIZE_T dwStackSize,
                                               LPTHREAD_START_ROUTINE lpStartAddress,
                                               LPVOID lpParameter, DWORD dwCreationFlags,
                                               LPDWORD lpThreadId)
{
    (void)lpThreadAttributes;
    (void)dwStackSize;  // the host's default stack
    bridge::RequireProcess("CreateThread");
    if (lpStartAddress == nullptr) {
        FailWith(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if ((dwCreationFlags & CREATE_SUSPENDED) != 0) {
        // No ResumeThread here: a suspended thread could never run.
        FailWith(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    void* handle = nullptr;
    uint32_t id = 0;
    bridge::Status status = bridge::CreateThread(lpStartAddress, lpParameter, &handle, &id);
    if (!bridge::Succeeded(status)) {
        Fail(status);
        return nullptr;
    }
    if (lpThreadId != nullptr) {
        *lpThreadId = id;
    }
    return handle;
}

WINSIM_WIN32_EXPORT BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    bridge::RequireProcess("GetExitCodeThread");
    if (lpExitCode == nullptr) {
        return FailWith(ERROR_NOACCESS);
    }
    uint32_t code = 0;
    bridge::Status status = bridge::ExitCodeThread(hThread, &code);
    if (!bridge::Succeeded(status)) {
        return Fail(status);
    }
    *lpExitCode = code;
    return TRUE;
}

WINSIM_WIN32_EXPORT DWORD WINAPI GetCurrentThreadId(void)
{
    return bridge::CurrentThreadId();
}

WINSIM_WIN32_EXPORT DWORD WINAPI GetCurrentProcessId(void)
{
    bridge::RequireProcess("GetCurrentProcessId");
    return bridge::CurrentProcessId();
}

WINSIM_WIN32_EXPORT void WINAPI Sleep(DWORD dwMilliseconds)
{
    bridge::Sleep(dwMilliseconds);
}

WINSIM_WIN32_EXPORT ULONGLONG WINAPI GetTickCount64(void)
{
    return bridge::TickCount64();
}

WINSIM_WIN32_EXPORT DWORD WINAPI GetTickCount(void)
{
    return DWORD(bridge::TickCount64());  // wraps after 49.7 days, as documented
}

}  // extern "C"
