// IoCreateSymbolicLink / IoDeleteSymbolicLink: a driver's names in the DOS device
// directory, kept in the object namespace (ob/namespace.cpp).
#include "iomgr.h"
#include "ob/namespace.h"

namespace {

std::u16string_view View(PUNICODE_STRING s)
{
    return std::u16string_view(reinterpret_cast<const char16_t*>(s->Buffer),
                               s->Length / sizeof(WCHAR));
}

}  // namespace

NTKERNELAPI NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName,
                                          PUNICODE_STRING DeviceName)
{
    winsim::ob::RequirePassiveLevel("IoCreateSymbolicLink", WINSIM_CALLER());
    if (auto fault = winsim::faults::ShouldFail("IoCreateSymbolicLink", WINSIM_CALLER())) {
        return *fault;
    }
    if (SymbolicLinkName == nullptr || DeviceName == nullptr ||
        DeviceName->Length > DeviceName->MaximumLength || DeviceName->Length % sizeof(WCHAR) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // The link keeps the device name as its creator counted it, MaximumLength included.
    return winsim::ob::InsertSymbolicLink(View(SymbolicLinkName), View(DeviceName),
                                          DeviceName->MaximumLength);
}

NTKERNELAPI NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    winsim::ob::RequirePassiveLevel("IoDeleteSymbolicLink", WINSIM_CALLER());
    if (SymbolicLinkName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return winsim::ob::RemoveSymbolicLink(View(SymbolicLinkName));
}
