// How the host runs Win32 code (<windows.h>, winsim/user/win32/include) on the simulated
// machine: a host thread is bound to a simulated process for a scope, and every Win32 call
// it makes meanwhile acts as a thread of that process (its token, its handle table, its
// I/O cancelled at the scope's end as at thread exit).
//
// Kept free of the kernel's headers, so that a translation unit may include it together
// with <windows.h>.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "winsim/api.h"

namespace winsim::user {
class Process;
}

namespace winsim::win32 {

// Binds the calling host thread to Process while it lives (a winsim::user::Thread guard,
// and by default a participating simulated thread for the virtual clock, as the threads
// CreateThread starts are). The host thread must not be bound already.
class WINSIM_API ThreadScope {
public:
    explicit ThreadScope(user::Process& process, bool participate = true);
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Runs Body on a new host thread bound to Process and waits for it; Body's result.
WINSIM_API uint32_t RunOnThread(user::Process& process, const std::function<uint32_t()>& body);

// Waits until every thread CreateThread started in Process has ended. Process exit cannot
// end a host thread, so whoever ends a process first lets its threads return (a program's
// own stop), then calls this, then destroys the Process.
WINSIM_API void JoinThreads(user::Process& process);

// The Win32 error a Win32 function reports for an NTSTATUS (what RtlNtStatusToDosError
// returns): ERROR_MR_MID_NOT_FOUND for a status outside the mapping.
WINSIM_API uint32_t NtStatusToWin32Error(int32_t status);

}  // namespace winsim::win32
