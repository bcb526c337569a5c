// Host view of the simulated pool: outstanding blocks, allocation counts, fault injection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "winsim/api.h"
#include "ntdef.h"

namespace winsim::pool {

// A pool tag from its four characters in memory order: Tag("A3kd").
constexpr ULONG Tag(const char (&s)[5])
{
    return ULONG(UCHAR(s[0])) | ULONG(UCHAR(s[1])) << 8 | ULONG(UCHAR(s[2])) << 16 |
           ULONG(UCHAR(s[3])) << 24;
}
WINSIM_API std::string TagText(ULONG tag);

struct Block {
    const void* address;
    size_t size;
    ULONG tag;
    POOL_TYPE type;
    std::string owner;  // image file name of the allocating caller; "" for the kernel/host
    const void* caller;
};

// Outstanding blocks, all or those owned by one image (by file name, "olmardc.so").
WINSIM_API std::vector<Block> Outstanding();
WINSIM_API std::vector<Block> OutstandingFor(const std::string& owner);

// What one owner (an image's file name; "" for the kernel/host) holds now, and the most it
// has held at once since its first allocation or the last ResetPeak: kept at every
// allocation and free, so no transient high is missed.
struct Usage {
    size_t bytes = 0;
    size_t blocks = 0;
    size_t peakBytes = 0;
};
WINSIM_API Usage UsageOf(const std::string& owner);
WINSIM_API void ResetPeak(const std::string& owner);  // the peak starts again from now

// The outstanding block that holds Address (anywhere inside it), if any.
WINSIM_API std::optional<Block> BlockContaining(const void* address);

// Allocations made with Tag since the last ResetCounters (failed ones included).
WINSIM_API size_t AllocationCount(ULONG tag);
WINSIM_API void ResetCounters();

// The nth allocation (1-based, counted from now) with Tag fails; or every one of them.
WINSIM_API void FailNthAllocation(ULONG tag, unsigned nth);
WINSIM_API void FailAllAllocations(ULONG tag);
WINSIM_API void ClearFaults();

// Allocations that the driver image Image (file name) asked the pool routines for
// (ExAllocatePoolWithTag, ExAllocatePool) since the last ResetCounters, failed ones included.
// Blocks the kernel allocates on the image's behalf (an IRP's buffer) are not among them.
WINSIM_API size_t AllocationCountOf(const std::string& image);

// The nth of those allocations (1-based, counted from now) fails, once: the routine returns
// NULL. ClearFaults disarms it.
WINSIM_API void FailNthAllocationOf(const std::string& image, unsigned nth);

// The allocation that FailNthAllocationOf made fail.
struct FailedAllocation {
    size_t number;  // among the image's allocations since the last ResetCounters
    size_t size;
    ULONG tag;
    POOL_TYPE type;
    std::string site;  // the calling code, "olmardc.so!OlmarDcAllocateChildEntry+0x3c"
};
WINSIM_API std::optional<FailedAllocation> InjectedAllocationFailure();

}  // namespace winsim::pool
