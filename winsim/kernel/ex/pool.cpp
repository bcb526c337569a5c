// Pool. Blocks come from the host heap (so AddressSanitizer sees overruns) and are
// recorded in a side table with tag, size, type and owning image; freed addresses are
// remembered for a while so that a second free is told apart from a wild one.
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "common.h"
#include "winsim/fuzzing.h"
#include "winsim/pool.h"

namespace winsim::pool {
namespace {

using verifier::kBadPoolCaller;
using verifier::kDriverVerifierDetectedViolation;

// New pool is not zeroed on Windows; a fill pattern makes reads of unset fields visible.
constexpr unsigned char kFreshFill = 0xA5;
std::atomic<unsigned char> gFreshFill{kFreshFill};
constexpr size_t kFreedMemory = 8192;

struct Record {
    size_t size;
    ULONG tag;
    POOL_TYPE type;
    std::string owner;
    const void* caller;
};

struct TagFault {
    size_t failAt = 0;  // allocation number (per tag) that fails; 0: none
    bool failAll = false;
};

struct State {
    std::mutex lock;
    std::map<const void*, Record, std::less<>> blocks;  // ordered: BlockContaining
    // Addresses freed lately, oldest first, and where each stands in that order: a reused
    // address leaves both at once, however long the list.
    std::list<const void*> freedOrder;
    std::unordered_map<const void*, std::list<const void*>::iterator> freed;
    std::map<ULONG, size_t> counts;
    std::map<ULONG, TagFault> faults;
};

State& S()
{
    static State* state = new State;  // lives to process exit; never destroyed under a user
    return *state;
}

bool IsPaged(POOL_TYPE type)
{
    return (type & 1) != 0;
}

}  // namespace

void SetFreshFill(unsigned char fill)
{
    gFreshFill.store(fill, std::memory_order_relaxed);
}

std::string TagText(ULONG tag)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = char((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}

void* Allocate(POOL_TYPE type, SIZE_T size, ULONG tag, const void* caller)
{
    KIRQL irql = KeGetCurrentIrql();
    if (IsPaged(type) ? irql > APC_LEVEL : irql > DISPATCH_LEVEL) {
        verifier::BugCheck(kDriverVerifierDetectedViolation, 0x00, irql, type, size,
                           IsPaged(type) ? "paged pool allocated above APC_LEVEL"
                                         : "pool allocated above DISPATCH_LEVEL",
                           caller);
    }
    if (type == NonPagedPool) {
        verifier::Warn("executable NonPagedPool",
                       "allocation of " + std::to_string(size) + " bytes with tag '" +
                           TagText(tag) + "' asks for executable memory; use NonPagedPoolNx",
                       caller);
    }
    State& s = S();
    {
        std::lock_guard lock(s.lock);
        size_t number = ++s.counts[tag];
        if (auto it = s.faults.find(tag); it != s.faults.end()) {
            if (it->second.failAll || it->second.failAt == number) {
                return nullptr;
            }
        }
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        return nullptr;
    }
    std::memset(p, gFreshFill.load(std::memory_order_relaxed), size);
    std::string owner = ldr::ImageNameForAddress(caller);
    std::lock_guard lock(s.lock);
    if (auto it = s.freed.find(p); it != s.freed.end()) {
        s.freedOrder.erase(it->second);
        s.freed.erase(it);
    }
    s.blocks[p] = Record{size, tag, type, std::move(owner), caller};
    return p;
}

void Free(void* p, ULONG tag, const void* caller)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        verifier::BugCheck(kDriverVerifierDetectedViolation, 0x00, KeGetCurrentIrql(), 0,
                           reinterpret_cast<ULONG_PTR>(p), "pool freed above DISPATCH_LEVEL",
                           caller);
    }
    State& s = S();
    std::unique_lock lock(s.lock);
    auto it = s.blocks.find(p);
    if (it == s.blocks.end()) {
        bool twice = s.freed.contains(p);
        lock.unlock();
        verifier::BugCheck(kBadPoolCaller, twice ? 0x07 : 0x46, reinterpret_cast<ULONG_PTR>(p), 0,
                           0, twice ? "pool block freed twice" : "freeing memory that is not pool",
                           caller);
    }
    if (tag != 0 && tag != it->second.tag) {
        ULONG owned = it->second.tag;
        lock.unlock();
        verifier::BugCheck(kBadPoolCaller, 0x0A, reinterpret_cast<ULONG_PTR>(p), tag, owned,
                           "pool freed with tag '" + TagText(tag) + "' but allocated with '" +
                               TagText(owned) + "'",
                           caller);
    }
    s.blocks.erase(it);
    s.freed.emplace(p, s.freedOrder.insert(s.freedOrder.end(), p));
    if (s.freedOrder.size() > kFreedMemory) {
        s.freed.erase(s.freedOrder.front());
        s.freedOrder.pop_front();
    }
    lock.unlock();
    std::free(p);
}

size_t BlockSize(const void* p)
{
    State& s = S();
    std::lock_guard lock(s.lock);
    auto it = s.blocks.find(p);
    return it == s.blocks.end() ? 0 : it->second.size;
}

std::vector<Block> Outstanding()
{
    State& s = S();
    std::lock_guard lock(s.lock);
    std::vector<Block> out;
    for (const auto& [address, r] : s.blocks) {
        out.push_back(Block{address, r.size, r.tag, r.type, r.owner, r.caller});
    }
    return out;
}

std::optional<Block> BlockContaining(const void* address)
{
    State& s = S();
    std::lock_guard lock(s.lock);
    auto it = s.blocks.upper_bound(address);
    if (it == s.blocks.begin()) {
        return std::nullopt;
    }
    --it;
    auto* start = static_cast<const char*>(it->first);
    if (static_cast<const char*>(address) >= start + std::max<size_t>(it->second.size, 1)) {
        return std::nullopt;
    }
    const Record& r = it->second;
    return Block{it->first, r.size, r.tag, r.type, r.owner, r.caller};
}

std::vector<Block> OutstandingFor(const std::string& owner)
{
    std::vector<Block> out = Outstanding();
    std::erase_if(out, [&](const Block& b) { return b.owner != owner; });
    return out;
}

size_t AllocationCount(ULONG tag)
{
    State& s = S();
    std::lock_guard lock(s.lock);
    auto it = s.counts.find(tag);
    return it == s.counts.end() ? 0 : it->second;
}

void ResetCounters()
{
    State& s = S();
    std::lock_guard lock(s.lock);
    s.counts.clear();
}

void FailNthAllocation(ULONG tag, unsigned nth)
{
    State& s = S();
    std::lock_guard lock(s.lock);
    s.faults[tag] = TagFault{s.counts[tag] + nth, false};
}

void FailAllAllocations(ULONG tag)
{
    State& s = S();
    std::lock_guard lock(s.lock);
    s.faults[tag] = TagFault{0, true};
}

void ClearFaults()
{
    State& s = S();
    std::lock_guard lock(s.lock);
    s.faults.clear();
}

}  // namespace winsim::pool

NTKERNELAPI PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return winsim::pool::Allocate(PoolType, NumberOfBytes, Tag, WINSIM_CALLER());
}

NTKERNELAPI PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    return winsim::pool::Allocate(PoolType, NumberOfBytes, 0x656E6F4E /* 'None' */,
                                  WINSIM_CALLER());
}

NTKERNELAPI void ExFreePool(PVOID P)
{
    winsim::pool::Free(P, 0, WINSIM_CALLER());
}

NTKERNELAPI void ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    winsim::pool::Free(P, Tag, WINSIM_CALLER());
}
