// Which devices offered to the add-device routine get a hub filter, and which of those are
// handled as root hubs.
#include "olmardc.h"
#include "diag/diagnostics.h"
#include "usb/usb_devices.h"

namespace {

const ULONG kHardwareIdBufferSize = 1024;
const ULONG kMostHardwareIds = 64;

// Splits a REG_MULTI_SZ-style list of ReturnedBytes into Ids (in order, up to 64). The
// first empty string ends the list; a string not terminated within the bytes is dropped.
ULONG SplitHardwareIds(PWCHAR Buffer, ULONG ReturnedBytes, PWCHAR* Ids)
{
    ULONG count = 0;
    ULONG units = ReturnedBytes / sizeof(WCHAR);
    ULONG start = 0;
    for (ULONG i = 0; i < units && count < kMostHardwareIds; ++i) {
        if (Buffer[i] != UNICODE_NULL) {
            continue;
        }
        if (i == start) {
            break;  // the empty string that ends the list
        }
        Ids[count++] = &Buffer[start];
        start = i + 1;
    }
    return count;
}

BOOLEAN IsStandardRootHubId(PCWSTR Id)
{
    struct RootHubId {
        PCWSTR Id;
        PCSTR Message;
    };
    static const RootHubId kRootHubIds[] = {
        {L"USB\\ROOT_HUB", "Device is USB\\ROOT_HUB"},
        {L"USB\\ROOT_HUB20", "Device is USB\\ROOT_HUB20"},
        {L"USB\\ROOT_HUB30", "Device is USB\\ROOT_HUB30"},
    };
    UNICODE_STRING id;
    RtlInitUnicodeString(&id, Id);
    for (const RootHubId& root : kRootHubIds) {
        UNICODE_STRING candidate;
        RtlInitUnicodeString(&candidate, root.Id);
        if (RtlEqualUnicodeString(&id, &candidate, FALSE)) {
            OlmarDcLog(LogInfo, root.Message);
            return TRUE;
        }
    }
    return FALSE;
}

// A device on a USB bus has "USB\..." hardware IDs; a host controller (PCI\..., ACPI\...)
// is in the USB class too but answers no URB, so it is not asked for a descriptor.
BOOLEAN HasUsbId(PWCHAR* Ids, ULONG Count)
{
    for (ULONG i = 0; i < Count; ++i) {
        PCWSTR id = Ids[i];
        if ((id[0] == L'U' || id[0] == L'u') && (id[1] == L'S' || id[1] == L's') &&
            (id[2] == L'B' || id[2] == L'b') && id[3] == L'\\') {
            return TRUE;
        }
    }
    return FALSE;
}

// Decides by the IDs alone, the most general (last) first. TRUE when an ID decided:
// *Filter then says whether the device gets a hub filter.
BOOLEAN DecideByIds(PWCHAR* Ids, ULONG Count, PBOOLEAN Filter, PBOOLEAN IsRootHub)
{
    for (ULONG i = Count; i-- > 0;) {
        if (OlmarDcLookupExclusiveHub(Ids[i])) {
            OlmarDcLog(LogInfo, "%S is an exclusive USB hub", Ids[i]);
            *Filter = FALSE;
            return TRUE;
        }
        if (IsStandardRootHubId(Ids[i])) {
            *IsRootHub = TRUE;
            *Filter = TRUE;
            return TRUE;
        }
        if (OlmarDcIsNonStandardHwid(Ids[i])) {
            OlmarDcLog(LogInfo, "Device HWID is in NonStandardHWIDs list");
            *IsRootHub = TRUE;
            *Filter = TRUE;
            return TRUE;
        }
    }
    return FALSE;
}

// The decision, with the hardware-ID buffer of the caller (zeroed, 1024 bytes), in *Filter;
// a failure when a read it needed failed.
NTSTATUS Classify(PDEVICE_OBJECT DeviceObject, PWCHAR Buffer, PBOOLEAN Filter, PBOOLEAN IsRootHub)
{
    PDEVICE_OBJECT pdo = NULL;
    NTSTATUS status = OlmarDcGetDevicePdo(DeviceObject, &pdo);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to get target device PDO!");
        return status;
    }
    ULONG returned = 0;
    status = IoGetDeviceProperty(pdo, DevicePropertyHardwareID, kHardwareIdBufferSize, Buffer,
                                 &returned);
    ObDereferenceObject(pdo);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "IoGetDeviceProperty failed! status = 0x%08X", status);
        return status;
    }
    PWCHAR ids[kMostHardwareIds] = {};
    ULONG count = SplitHardwareIds(
        Buffer, returned < kHardwareIdBufferSize ? returned : kHardwareIdBufferSize, ids);
    if (DecideByIds(ids, count, Filter, IsRootHub)) {
        return STATUS_SUCCESS;
    }
    if (count != 0 && !HasUsbId(ids, count)) {
        OlmarDcLog(LogDebug, "pdo=0x%p has no USB hardware ID: no hub", DeviceObject);
        *Filter = FALSE;
        return STATUS_SUCCESS;
    }
    PUSB_DEVICE_DESCRIPTOR descriptor = NULL;
    status = OlmarDcGetDeviceDescriptor(DeviceObject, &descriptor);
    if (!NT_SUCCESS(status)) {
        return status;  // the reader logged it
    }
    OlmarDcLog(LogInfo, "USB class: %u", descriptor->bDeviceClass);
    *Filter = descriptor->bDeviceClass == USB_DEVICE_CLASS_HUB;
    ExFreePoolWithTag(descriptor, 0);
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" NTSTATUS OlmarDcClassifyUsbHub(PDEVICE_OBJECT DeviceObject, PBOOLEAN Filter,
                                          PBOOLEAN IsRootHub)
{
    *Filter = FALSE;
    *IsRootHub = FALSE;
    auto* buffer = static_cast<PWCHAR>(
        ExAllocatePoolWithTag(NonPagedPoolNx, kHardwareIdBufferSize, OLMARDC_TAG_HARDWARE_ID));
    if (buffer == NULL) {
        OlmarDcLog(LogError, "Not enough resources!");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(buffer, kHardwareIdBufferSize);
    NTSTATUS status = Classify(DeviceObject, buffer, Filter, IsRootHub);
    if (!NT_SUCCESS(status)) {
        *Filter = FALSE;
        *IsRootHub = FALSE;
    }
    ExFreePoolWithTag(buffer, 0);
    return status;
}

extern "C" BOOLEAN OlmarDcIsUsbHub(PDEVICE_OBJECT DeviceObject, PBOOLEAN IsRootHub)
{
    if (IsRootHub == NULL) {
        return FALSE;
    }
    BOOLEAN filter = FALSE;
    (void)OlmarDcClassifyUsbHub(DeviceObject, &filter, IsRootHub);
    return filter;
}
