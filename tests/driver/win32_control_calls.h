// The control device driven through the Win32 API (win32_control_calls.cpp, which sees
// <windows.h> and the shared protocol header, not the kernel's headers): each function runs
// its calls on a thread of the given process and checks them with the test's assertions.
#pragma once

#include <cstdint>

#include "winsim/win32_host.h"

namespace olmardc::testing::win32calls {

// CreateFileW of "\\.\Global\OlmarDc" for reading and writing: 0 when it opened (the handle
// is closed again), else GetLastError.
uint32_t OpenControlDevice(winsim::user::Process& process);

// The service's requests as a Win32 service makes them, their documented errors, and a
// pended get-request cancelled from another thread. Other: a second process that tries to
// use the control device meanwhile.
void ServiceRequestsThroughWin32(winsim::user::Process& service, winsim::user::Process& other);

}  // namespace olmardc::testing::win32calls
