// Host controls a fuzz target needs of the simulated machine.
#pragma once

#include "winsim/api.h"

namespace winsim::pool {
// The byte new blocks are filled with (0xA5 unless changed): two runs with different fills
// tell a field a driver never wrote from one it wrote.
WINSIM_API void SetFreshFill(unsigned char fill);
}  // namespace winsim::pool

namespace winsim::ldr {
// Unloaded images stay mapped (still retired: no symbol look-up finds them) until the process
// ends: a coverage-guided fuzzer keeps pointers into the counters of every image it saw.
WINSIM_API void KeepImagesMapped(bool on);
}  // namespace winsim::ldr
