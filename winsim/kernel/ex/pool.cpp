// Pool. Blocks come from the host heap (so AddressSanitizer sees overruns) and are
// recorded in a side table with tag, size, type and owning image; freed addresses are
// remembered for a while so that a second free is told apart from a wild one.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <algorithm>
#include <atomic>
#include <vector>

#include "common.h"
#include "tsan.h"
#include "winsim/fuzzing.h"
#include "winsim/pool.h"

namespace winsim::pool {
namespace {

using verifier::kBadPoolCaller;
using verifier::kDriverVerifierDetectedViolation;

// New pool is not zeroed on Windows; a fill pattern makes reads of unset fields visible.
constexpr unsigned char kFreshFill = 0xA5;
std::atomic<unsigned char> gFreshFill{kFreshFill};
constexpr size_t kFreedMemory = 65536;  // frees remembered

struct Record {
    size_t size;
    ULONG tag;
    POOL_TYPE type;
    std::string owner;
    const void* caller;
    Usage* usage;  // the owner's totals (State::usage: nodes stay put), charged at the free
    std::string chargedTo;  // who is to free it: the owner, until it is handed on
    uint64_t serial;        // the allocation's number in the process, from 1
};

struct TagFault {
    size_t failAt = 0;  // allocation number (per tag) that fails; 0: none
    bool failAll = false;
};

// A fault on one image's own allocations.
struct ImageFault {
    std::string image;
    size_t failAt;  // the image's allocation number that fails
};

struct State {
    std::mutex lock;  // hidden from ThreadSanitizer: allocations order nothing on Windows
    std::map<const void*, Record, std::less<>> blocks;  // ordered: BlockContaining
    // The addresses of the last kFreedMemory frees, a ring written over oldest first: a
    // free costs one store, and only a free of an unknown address searches it. An address
    // here that has been handed out again is in Blocks, so it is never taken for freed.
    std::vector<const void*> freed = std::vector<const void*>(kFreedMemory);
    size_t freedNext = 0;
    std::map<ULONG, size_t> counts;
    std::map<ULONG, TagFault> faults;
    std::map<std::string, size_t, std::less<>> imageCounts;
    std::optional<ImageFault> imageFault;
    std::optional<FailedAllocation> injected;
    std::map<std::string, Usage, std::less<>> usage;  // by owner
    uint64_t serial = 0;                              // allocations made so far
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

namespace {

void* AllocateFor(std::string owner, POOL_TYPE type, SIZE_T size, ULONG tag, const void* caller)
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
        tsan::HiddenLock lock(s.lock);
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
    tsan::HiddenLock lock(s.lock);
    Usage& usage = s.usage[owner];
    usage.bytes += size;
    ++usage.blocks;
    usage.peakBytes = std::max(usage.peakBytes, usage.bytes);
    std::string chargedTo = owner;
    s.blocks[p] =
        Record{size, tag, type, std::move(owner), caller, &usage, std::move(chargedTo), ++s.serial};
    return p;
}

}  // namespace

void* Allocate(POOL_TYPE type, SIZE_T size, ULONG tag, const void* caller)
{
    // The I/O manager's own blocks (no caller) belong to no image: no look-up for them.
    return AllocateFor(caller == nullptr ? std::string() : ldr::ImageNameForAddress(caller), type,
                       size, tag, caller);
}

namespace {

// An allocation a driver asked a pool routine for: counted for its image, which a fault may
// refuse.
void* AllocateForDriver(POOL_TYPE type, SIZE_T size, ULONG tag, const void* caller)
{
    std::string owner = ldr::ImageNameForAddress(caller);
    State& s = S();
    tsan::HiddenLock lock(s.lock);
    size_t number = ++s.imageCounts[owner];
    if (s.imageFault && s.imageFault->image == owner && s.imageFault->failAt == number) {
        s.imageFault.reset();
        lock.unlock();
        std::string site = ldr::DescribeImageAddress(caller);
        lock.lock();
        s.injected = FailedAllocation{number, size, tag, type, std::move(site)};
        return nullptr;
    }
    lock.unlock();
    return AllocateFor(std::move(owner), type, size, tag, caller);
}

}  // namespace

void Free(void* p, ULONG tag, const void* caller)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        verifier::BugCheck(kDriverVerifierDetectedViolation, 0x00, KeGetCurrentIrql(), 0,
                           reinterpret_cast<ULONG_PTR>(p), "pool freed above DISPATCH_LEVEL",
                           caller);
    }
    State& s = S();
    {
        tsan::HiddenLock lock(s.lock);
        auto it = s.blocks.find(p);
        if (it == s.blocks.end()) {
            bool twice =
                p != nullptr && std::find(s.freed.begin(), s.freed.end(), p) != s.freed.end();
            lock.unlock();
            verifier::BugCheck(
                kBadPoolCaller, twice ? 0x07 : 0x46, reinterpret_cast<ULONG_PTR>(p), 0, 0,
                twice ? "pool block freed twice" : "freeing memory that is not pool", caller);
        }
        if (tag != 0 && tag != it->second.tag) {
            ULONG owned = it->second.tag;
            lock.unlock();
            verifier::BugCheck(kBadPoolCaller, 0x0A, reinterpret_cast<ULONG_PTR>(p), tag, owned,
                               "pool freed with tag '" + TagText(tag) + "' but allocated with '" +
                                   TagText(owned) + "'",
                               caller);
        }
        it->second.usage->bytes -= it->second.size;
        --it->second.usage->blocks;
        s.blocks.erase(it);
        s.freed[s.freedNext++ % kFreedMemory] = p;
    }
    // Outside the hidden scope: ThreadSanitizer sees the free, and a use after it.
    std::free(p);
}

size_t BlockSize(const void* p)
{
    State& s = S();
    tsan::HiddenLock lock(s.lock);
    auto it = s.blocks.find(p);
    return it == s.blocks.end() ? 0 : it->second.size;
}

std::vector<Block> Outstanding()
{
    State& s = S();
    tsan::HiddenLock lock(s.lock);
    std::vector<Block> out;
    for (const auto& [address, r] : s.blocks) {
        out.push_back(Block{address, r.size, r.tag, r.type, r.owner, r.caller, r.chargedTo});
    }
    return out;
}

std::optional<Block> BlockContaining(const void* address)
{
    State& s = S();
    tsan::HiddenLock lock(s.lock);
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
    return Block{it->first, r.size, r.tag, r.type, r.owner, r.caller, r.chargedTo};
}

std::vector<Block> OutstandingFor(const std::string& owner)
{
    std::vector<Block> out = Outstanding();
    std::erase_if(out, [&](const Block& b) { return b.owner != owner; });
    return out;
}

bool ChargeTo(const void* p, std::string image)
{
    State& s = S();
    tsan::HiddenLock lock(s.lock);
    auto it = s.blocks.find(p);
    if (it == s.blocks.end()) {
        return false;
    }
    it->second.chargedTo = std::move(image);
    return true;
}

std::string ChargedToText(const std::string& image)
{
    return image.empty() ? std::string("the kernel") : image;
}

uint64_t AllocationSerial()
{
    State& s = S();
    tsan::HiddenLock lock(s.lock);
    return s.serial;
}

void CheckMachineEnd(uint64_t since)
{
    std::vector<Block> left;
    {
        State& s = S();
        tsan::HiddenLock lock(s.lock);
        for (const auto& [address, r] : s.blocks) {
            if (r.serial > since) {
                left.push_back(
                    Block{address, r.size, r.tag, r.type, r.owner, r.caller, r.chargedTo});
            }
        }
    }
    // An image the host loaded itself and still holds outlives the machine: its own blocks
    // are checked when it unloads.
    std::erase_if(left, [](const Block& b) {
        return !b.owner.empty() && b.chargedTo == b.owner && ldr::IsImageLoaded(b.owner);
    });
    if (left.empty()) {
        return;
    }
    size_t bytes = 0;
    std::vector<verifier::LeakedBlock> leaks;
    for (const Block& block : left) {
        bytes += block.size;
        leaks.push_back({block.size, TagText(block.tag), ChargedToText(block.chargedTo),
                         block.caller != nullptr ? verifier::DescribeAddress(block.caller)
                                                 : std::string("the kernel")});
    }
    verifier::BugCheckLeaks(kDriverVerifierDetectedViolation, 0x62, 0, left.size(), bytes,
                            "pool leaked at machine end: " + std::to_string(left.size()) +
                                " block(s) still allocated after every device was removed and "
                                "every driver unloaded",
                            verifier::LeakCheck::MachineEnd, std::move(leaks));
}

Usage UsageOf(const std::string& owner)
{
    State& s = S();
    tsan::HiddenLock lock(s.lock);
    auto it = s.usage.find(owner);
    return it == s.usage.end() ? Usage{} : it->second;
}

void ResetPeak(const std::string& owner)
{
    State& s = S();
    tsan::HiddenLock lock(s.lock);
    Usage& usage = s.usage[owner];
    usage.peakBytes = usage.bytes;
}

size_t AllocationCount(ULONG tag)
{
    State& s = S();
    tsan::HiddenLock lock(s.lock);
    auto it = s.counts.find(tag);
    return it == s.counts.end() ? 0 : it->second;
}

void ResetCounters()
{
    State& s = S();
    tsan::HiddenLock lock(s.lock);
    s.counts.clear();
    s.imageCounts.clear();
}

void FailNthAllocation(ULONG tag, unsigned nth)
{
    State& s = S();
    tsan::HiddenLock lock(s.lock);
    s.faults[tag] = TagFault{s.counts[tag] + nth, false};
}

void FailAllAllocations(ULONG tag)
{
    State& s = S();
    tsan::HiddenLock lock(s.lock);
    s.faults[tag] = TagFault{0, true};
}

void ClearFaults()
{
    State& s = S();
    tsan::HiddenLock lock(s.lock);
    s.faults.clear();
    s.imageFault.reset();
    s.injected.reset();
}

size_t AllocationCountOf(const std::string& image)
{
    State& s = S();
    tsan::HiddenLock lock(s.lock);
    auto it = s.imageCounts.find(image);
    return it == s.imageCounts.end() ? 0 : it->second;
}

void FailNthAllocationOf(const std::string& image, unsigned nth)
{
    State& s = S();
    tsan::HiddenLock lock(s.lock);
    s.imageFault = ImageFault{image, s.imageCounts[image] + nth};
    s.injected.reset();
}

std::optional<FailedAllocation> InjectedAllocationFailure()
{
    State& s = S();
    tsan::HiddenLock lock(s.lock);
    return s.injected;
}

}  // namespace winsim::pool

NTKERNELAPI PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return winsim::pool::AllocateForDriver(PoolType, NumberOfBytes, Tag, WINSIM_CALLER());
}

NTKERNELAPI PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    return winsim::pool::AllocateForDriver(PoolType, NumberOfBytes, 0x656E6F4E /* 'None' */,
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
