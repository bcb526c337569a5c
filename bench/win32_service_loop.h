// A policy service's loop written against the Win32 API only (<windows.h>): the control
// device opened overlapped, get-requests kept pended with an event each, every action query
// answered "allow". Its interface is free of Windows and kernel types, so that the bench,
// which sees the kernel's headers, can drive it.
#pragma once

#include <cstdint>
#include <memory>

namespace olmardc::bench {

class Win32ServiceLoop {
public:
    Win32ServiceLoop();
    ~Win32ServiceLoop();
    // Each call runs on a host thread bound to the service's process; 0 or a Win32 error.
    uint32_t Open();                  // CreateFileW, SERVICE_START, SET_LOG_LEVEL
    uint32_t Start(unsigned pended);  // CreateThread: the loop, Pended get-requests at a time
    uint32_t Stop();                  // ends the loop and waits for its thread
    uint32_t Close();                 // SERVICE_STOP, CloseHandle
    uint64_t Answered() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace olmardc::bench
