// ZwOpenSymbolicLinkObject and ZwQuerySymbolicLinkObject.
#include <cstring>

#include "io/iomgr.h"
#include "ob/namespace.h"
#include "ps/process.h"

namespace {

using winsim::ob::SymbolicLink;

constexpr GENERIC_MAPPING kLinkMapping{
    STANDARD_RIGHTS_READ | SYMBOLIC_LINK_QUERY, STANDARD_RIGHTS_WRITE,
    STANDARD_RIGHTS_EXECUTE | SYMBOLIC_LINK_QUERY, SYMBOLIC_LINK_ALL_ACCESS};

ACCESS_MASK MapLinkAccess(ACCESS_MASK desired)
{
    ACCESS_MASK granted =
        desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (desired & GENERIC_READ) {
        granted |= kLinkMapping.GenericRead;
    }
    if (desired & GENERIC_WRITE) {
        granted |= kLinkMapping.GenericWrite;
    }
    if (desired & GENERIC_EXECUTE) {
        granted |= kLinkMapping.GenericExecute;
    }
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) {
        granted |= kLinkMapping.GenericAll;
    }
    return granted;
}

}  // namespace

NTKERNELAPI NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                              POBJECT_ATTRIBUTES ObjectAttributes)
{
    winsim::ob::RequirePassiveLevel("ZwOpenSymbolicLinkObject", WINSIM_CALLER());
    if (auto fault = winsim::faults::ShouldFail("ZwOpenSymbolicLinkObject", WINSIM_CALLER())) {
        return *fault;
    }
    if (LinkHandle == nullptr || ObjectAttributes == nullptr ||
        ObjectAttributes->Length != sizeof(OBJECT_ATTRIBUTES) ||
        ObjectAttributes->ObjectName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *LinkHandle = nullptr;
    if (ObjectAttributes->RootDirectory != nullptr) {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;  // names relative to a directory handle
    }
    const UNICODE_STRING& name = *ObjectAttributes->ObjectName;
    winsim::ob::Lookup lookup;
    NTSTATUS status =
        winsim::ob::LookupName(std::u16string_view(reinterpret_cast<const char16_t*>(name.Buffer),
                                                   name.Length / sizeof(WCHAR)),
                               false, &lookup);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (lookup.device != nullptr) {
        winsim::io::DereferenceObject(lookup.device);
    }
    auto link = std::dynamic_pointer_cast<SymbolicLink>(lookup.object);
    if (!link || lookup.device != nullptr) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // A kernel-mode open skips the access check unless the caller forces it, which a driver
    // does for a request made on a user's behalf: the check then uses the current thread's
    // process token.
    ACCESS_MASK granted = MapLinkAccess(DesiredAccess);
    if ((ObjectAttributes->Attributes & OBJ_FORCE_ACCESS_CHECK) != 0) {
        status = winsim::se::AccessCheck(link->Security(), winsim::ps::CurrentProcess().Token(),
                                         DesiredAccess, kLinkMapping, &granted);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    bool kernelHandle = (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE) != 0;
    *LinkHandle =
        winsim::ob::TableForNewHandle(kernelHandle).Insert(std::move(link), granted, kernelHandle);
    return *LinkHandle != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTKERNELAPI NTSTATUS ZwQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget,
                                               PULONG ReturnedLength)
{
    winsim::ob::RequirePassiveLevel("ZwQuerySymbolicLinkObject", WINSIM_CALLER());
    if (auto fault = winsim::faults::ShouldFail("ZwQuerySymbolicLinkObject", WINSIM_CALLER())) {
        return *fault;
    }
    std::shared_ptr<SymbolicLink> link;
    NTSTATUS status = winsim::ob::ReferenceByHandle<SymbolicLink>(LinkHandle, SYMBOLIC_LINK_QUERY,
                                                                  KernelMode, &link);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (LinkTarget == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The target goes out as it was kept: with a ReturnedLength pointer the whole
    // MaximumLength (a terminator only when the creator counted one), without it only the
    // text, unterminated.
    const std::u16string& target = link->Target();
    ULONG length = ULONG(target.size() * sizeof(WCHAR));
    ULONG maximum = link->TargetMaximumLength();
    ULONG copied = ReturnedLength != nullptr ? maximum : length;
    if (LinkTarget->MaximumLength < copied) {
        if (ReturnedLength != nullptr) {
            *ReturnedLength = maximum;
        }
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (LinkTarget->Buffer == nullptr && LinkTarget->MaximumLength != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (copied != 0) {
        auto* out = reinterpret_cast<UCHAR*>(LinkTarget->Buffer);
        std::memcpy(out, target.data(), std::min(copied, length));
        std::memset(out + std::min(copied, length), 0, copied - std::min(copied, length));
    }
    LinkTarget->Length = USHORT(length);
    if (ReturnedLength != nullptr) {
        *ReturnedLength = maximum;
    }
    return STATUS_SUCCESS;
}
