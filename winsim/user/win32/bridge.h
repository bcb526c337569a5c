// Between the Win32 functions (api.cpp, which sees <windows.h>) and the simulated kernel
// (bridge.cpp, which sees the kernel's headers): the two sets of headers define some of the
// same names, so no translation unit includes both, and this interface uses neither.
// Statuses are NTSTATUS values; api.cpp turns them into Win32 results and errors. The Win32
// functions themselves live outside the kernel library (target winsim_win32), whose C exports
// are the kernel's routines only.
#pragma once

#include <cstdint>

#include "winsim/api.h"

namespace winsim::win32::detail {

using Status = int32_t;

inline constexpr Status kSuccess = 0;
inline constexpr Status kPending = 0x103;
inline constexpr Status kTimeout = 0x102;

inline bool Succeeded(Status status)
{
    return status >= 0;
}

// Stops the program with a message when the calling host thread is bound to no process:
// Function is the Win32 function that was called.
WINSIM_API void RequireProcess(const char* function);

WINSIM_API uint32_t ToWin32Error(Status status);

// OVERLAPPED's layout (api.cpp checks it against the real structure).
struct Overlapped {
    uintptr_t internal;
    uintptr_t internalHigh;
    uint32_t offset;
    uint32_t offsetHigh;
    void* event;
};

WINSIM_API Status OpenDevice(const char16_t* path, uint32_t desiredAccess, uint32_t shareMode,
                             bool overlapped, void** handle);
WINSIM_API Status CloseHandle(void* handle);

// A device control request. On a handle opened for synchronous I/O it waits for the
// completion and returns IoStatus.Status; on an overlapped handle it returns kPending when
// the driver pended the request, else the dispatch routine's status. Overlapped (optional
// on a synchronous handle, required on an overlapped one) receives the status and bytes at
// completion, and its event, reset when it is sent, is set then. *Information: the bytes, once
// the request is complete.
WINSIM_API Status DeviceIoControl(void* handle, uint32_t code, void* input, uint32_t inputLength,
                                  void* output, uint32_t outputLength, Overlapped* overlapped,
                                  uintptr_t* information);
// Waits (milliseconds, UINT32_MAX for ever) for the request Overlapped describes to complete,
// on its event when it has one, else on the request: kSuccess or kTimeout.
WINSIM_API Status WaitOverlapped(Overlapped* overlapped, uint32_t milliseconds);
// Cancels the process's requests on Handle (one: Overlapped's, when given): kSuccess, or
// STATUS_NOT_FOUND when none is pending.
WINSIM_API Status CancelIoEx(void* handle, Overlapped* overlapped);
// Cancels the calling thread's requests on Handle and waits for them to complete.
WINSIM_API Status CancelIo(void* handle);

WINSIM_API Status CreateEvent(bool manualReset, bool initialState, void** handle);
WINSIM_API Status SetEvent(void* handle);
WINSIM_API Status ResetEvent(void* handle);

// Waits for any (or all) of the objects; *Index gets the index of the object that ended the
// wait. kTimeout when the time ran out.
WINSIM_API Status Wait(const void* const* handles, uint32_t count, bool all, uint32_t milliseconds,
                       uint32_t* index);

using ThreadStart = uint32_t (*)(void*);
WINSIM_API Status CreateThread(ThreadStart start, void* parameter, void** handle, uint32_t* id);
WINSIM_API Status ExitCodeThread(void* handle, uint32_t* code);  // kPending while it runs
WINSIM_API uint32_t CurrentThreadId();
WINSIM_API uint32_t CurrentProcessId();

WINSIM_API void Sleep(uint32_t milliseconds);
WINSIM_API uint64_t TickCount64();

}  // namespace winsim::win32::detail
