// The simulated user mode: processes that run as a token, with their own handle table,
// and threads that open devices and send them requests the way a Win32 program does
// (CreateFile, DeviceIoControl, ReadFile, WriteFile, CancelIo, CloseHandle).
//
// A Thread guard makes the calling host thread a thread of a Process for its lifetime:
// driver code called on it sees that process (PsGetCurrentProcess), and the requests it
// issues are queued on it, so CancelIo and the end of the guard (thread exit) cancel them.
// Every call returns the NTSTATUS the kernel returned (for a request the driver did not
// pend, its dispatch routine's return value, as on Windows); nothing done from here can
// stop the simulated kernel (a bad handle is STATUS_INVALID_HANDLE). Misusing the host API
// itself (a Thread's calls from another host thread) stops the test with a message.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "winsim/api.h"
#include "winsim/se.h"
#include "ntdef.h"
#include "nt/io.h"

namespace winsim::user {

using se::TokenKind;

// An asynchronous request (what an OVERLAPPED stands for): the I/O manager's record of it
// stays valid as long as this object or the request itself does.
class WINSIM_API Request {
public:
    struct State;
    explicit Request(std::shared_ptr<State> state);

    bool Pending() const;
    // What the overlapped call itself returned: the dispatch routine's return value, so
    // STATUS_PENDING whenever the driver pended the request, however soon it completed.
    NTSTATUS Returned() const;
    // STATUS_PENDING until the request completes, then IoStatus.Status (what
    // GetOverlappedResult reports).
    NTSTATUS Status() const;
    // Bytes transferred (IoStatus.Information); 0 while pending.
    ULONG_PTR Information() const;
    // Blocks in a kernel wait until the request completes; IoStatus.Status.
    NTSTATUS Wait() const;

private:
    friend class Thread;
    std::shared_ptr<State> state_;
};

class WINSIM_API Process {
public:
    Process(TokenKind token, std::string imageName);
    // Process exit: cancels the I/O of threads still running in it (as thread exit does),
    // then closes every handle it holds.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    PEPROCESS Object() const;  // what PsGetCurrentProcess returns on its threads
    ULONG_PTR Id() const;
    TokenKind Token() const;
    size_t HandleCount() const;
    // The access a handle was granted at its open; nothing for a handle not open.
    std::optional<ACCESS_MASK> GrantedAccess(HANDLE handle) const;

    struct State;
    // The record a thread of the process keeps alive while it runs.
    std::shared_ptr<State> Shared() const { return state_; }

private:
    friend class Thread;
    std::shared_ptr<State> state_;
};

// The process record of the calling host thread's Thread guard; null on a host thread that
// has none.
WINSIM_API std::shared_ptr<Process::State> CurrentProcessRecord();

class WINSIM_API Thread {
public:
    // The calling host thread becomes a thread of Process (it must not be one already).
    explicit Thread(Process& process);
    // The same, for a process known by its shared record (a thread the process itself starts
    // keeps the record alive: see Process::Shared).
    explicit Thread(std::shared_ptr<Process::State> process);
    // Thread exit: cancels the requests this thread still has pending and waits for them
    // (see SetCancelWaitLimit), then the host thread is a kernel thread again.
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // CreateFile on "\\.\Name" or "\\.\Global\Name" (also "\\?\"): \??\Name resolved in the
    // object namespace to a device, the access checked against the device's descriptor
    // with the process's token, then IRP_MJ_CREATE. On failure no handle is created.
    NTSTATUS Open(std::u16string_view path, ACCESS_MASK desiredAccess, HANDLE* handle);
    // Synchronous device I/O control: the dispatch routine's return value, or IoStatus.Status
    // when the driver pended the request; *BytesReturned (optional) gets
    // IoStatus.Information. METHOD_BUFFERED output comes back on success and on warnings
    // (STATUS_BUFFER_OVERFLOW).
    NTSTATUS DeviceIoControl(HANDLE handle, ULONG code, const void* input, ULONG inputLength,
                             void* output, ULONG outputLength, ULONG* bytesReturned);
    // The same, without waiting: Output must stay valid until the request completes.
    Request DeviceIoControlAsync(HANDLE handle, ULONG code, const void* input, ULONG inputLength,
                                 void* output, ULONG outputLength);
    // Read and write, buffered, direct or neither as the device's flags say.
    NTSTATUS Read(HANDLE handle, void* buffer, ULONG length, ULONG* bytesRead);
    NTSTATUS Write(HANDLE handle, const void* buffer, ULONG length, ULONG* bytesWritten);
    Request ReadAsync(HANDLE handle, void* buffer, ULONG length);
    Request WriteAsync(HANDLE handle, const void* buffer, ULONG length);
    // Cancels the requests this thread issued on the handle's file object and returns once
    // they have completed (NtCancelIoFile waits for them, as thread exit does; see
    // SetCancelWaitLimit), so their buffers may go at once.
    NTSTATUS CancelIo(HANDLE handle);
    // Cancels the requests every thread of the process issued on the handle's file object
    // (CancelIoEx without an OVERLAPPED; not waiting): how one thread ends the requests
    // others wait in.
    NTSTATUS CancelIoEx(HANDLE handle);
    // DuplicateHandle into the same process (NtDuplicateObject without DUPLICATE_SAME_ACCESS):
    // a second handle to the handle's file object, granted DesiredAccess (generic rights
    // mapped), which may not ask for more than the source was granted
    // (STATUS_ACCESS_DENIED). The file object's IRP_MJ_CLEANUP waits for both handles.
    NTSTATUS DuplicateHandle(HANDLE source, ACCESS_MASK desiredAccess, HANDLE* target);
    // Closes a handle: IRP_MJ_CLEANUP when it was the file object's last handle, and
    // IRP_MJ_CLOSE once no request holds the file object either.
    NTSTATUS CloseHandle(HANDLE handle);

private:
    NTSTATUS Enter() const;  // checks the caller and the process
    std::shared_ptr<Process::State> process_;
    std::thread::id owner_;
};

// How long CancelIo, thread exit and process exit wait (real time) for cancelled requests to
// complete before reporting the driver loudly. 5 s unless changed.
WINSIM_API void SetCancelWaitLimit(std::chrono::milliseconds limit);

}  // namespace winsim::user
