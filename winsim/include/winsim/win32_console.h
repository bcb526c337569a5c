// Host control of the simulated console events (<wincon.h>): what Ctrl+C, Ctrl+Break or
// closing the window does to a console program.
#pragma once

#include <cstdint>

#include "winsim/api.h"

namespace winsim::user {
class Process;
}

namespace winsim::win32 {

// Raises console event Event (CTRL_C_EVENT 0, CTRL_BREAK_EVENT 1, CTRL_CLOSE_EVENT 2, ...)
// in Process: its handlers run on a new thread of the process, the last registered first,
// until one returns TRUE. Returns whether one did. The calling host thread must not be bound
// to a process.
WINSIM_API bool SendConsoleControl(user::Process& process, uint32_t event);

}  // namespace winsim::win32
