// MmMapLockedPagesSpecifyCache: system addresses of the buffers MDLs describe.
#include "common.h"

NTKERNELAPI PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList,
                                               KPROCESSOR_MODE AccessMode,
                                               MEMORY_CACHING_TYPE CacheType,
                                               PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                               ULONG Priority)
{
    (void)CacheType;
    (void)RequestedAddress;
    (void)BugCheckOnFailure;
    (void)Priority;
    if (MemoryDescriptorList == nullptr || AccessMode != KernelMode) {
        return nullptr;
    }
    if (winsim::faults::ShouldFail("MmMapLockedPagesSpecifyCache", WINSIM_CALLER())) {
        return nullptr;  // out of system PTEs
    }
    // One address space: the buffer's own address is its system address.
    PMDL mdl = MemoryDescriptorList;
    mdl->MappedSystemVa = static_cast<PUCHAR>(mdl->StartVa) + mdl->ByteOffset;
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}
