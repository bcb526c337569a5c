// The hub interface device: a named device per hub filter device that hands out the hub's
// device-interface symbolic link to anyone who may open it, and resolves symbolic links for
// its owner.
#include "olmardc.h"
#include "hub/hub_filtering.h"
#include "diag/diagnostics.h"
#include "usb/usb_devices.h"

// The two owner-only codes without a name (functions 0x815 and 0x816): they only succeed.
#define IOCTL_OLMARUSB_OWNER_815 0x0022A054u
#define IOCTL_OLMARUSB_OWNER_816 0x0022A058u

namespace {

// Both hold the longest name, "\Device\OlmarDcUsb65535" and "\DosDevices\OlmarDcUsb65535",
// with room for a terminator.
const USHORT kDeviceNameBytes = 50;
const USHORT kLinkNameBytes = 58;
// Both buffers of IOCTL_OLMARUSB_QUERY_SYMLINK, and the target buffer.
const ULONG kSymlinkBufferBytes = 512;

DeviceExtension* ExtensionOf(PDEVICE_OBJECT Device)
{
    return static_cast<DeviceExtension*>(Device->DeviceExtension);
}

NTSTATUS FormatLinkName(PUNICODE_STRING Link, PWCHAR Buffer, USHORT Number)
{
    Link->Buffer = Buffer;
    Link->Length = 0;
    Link->MaximumLength = kLinkNameBytes;
    return OlmarDcFormatUnicodeString(Link, L"\\DosDevices\\OlmarDcUsb%hu", Number);
}

// Code units before the first NUL within Units, or Units when there is none.
ULONG TextUnits(const WCHAR* Text, ULONG Units)
{
    ULONG n = 0;
    while (n < Units && Text[n] != 0) {
        n++;
    }
    return n;
}

NTSTATUS CopyHubSymbolicLink(PIRP Irp, PIO_STACK_LOCATION Stack, DeviceExtension* HubExtension,
                             PULONG_PTR Information)
{
    OlmarDcLog(LogDebug, "IOCTL_OLMARUSB_GET_HUB_SYMLINK");
    PWSTR links = OlmarDcGetHubSymbolicLink(HubExtension->LowerDevice);
    if (links == NULL) {
        return STATUS_NOT_FOUND;
    }
    // The list ends in an empty string, so the first one is always terminated.
    ULONGLONG size = (static_cast<ULONGLONG>(TextUnits(links, MAXULONG)) + 1) * sizeof(WCHAR);
    NTSTATUS status = STATUS_SUCCESS;
    if (Stack->Parameters.DeviceIoControl.OutputBufferLength < size) {
        OlmarDcLog(LogError, "Too small buffer: %I64u", size);
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, links, static_cast<SIZE_T>(size));
        *Information = static_cast<ULONG_PTR>(size);
        OlmarDcLog(LogDebug, "Successfully copied data: %I64u", size);
    }
    ExFreePool(links);
    return status;
}

}  // namespace

extern "C" NTSTATUS OlmarDcFormatUnicodeString(PUNICODE_STRING String, PCWSTR Format, ...)
{
    if ((String->Length & 1) != 0 || (String->MaximumLength & 1) != 0 ||
        String->Length > String->MaximumLength || String->MaximumLength > 0xFFFE ||
        (String->Buffer == NULL && (String->Length != 0 || String->MaximumLength != 0))) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t units = String->MaximumLength / sizeof(WCHAR);
    va_list arguments;
    va_start(arguments, Format);
    int written = _vsnwprintf(String->Buffer, units, Format, arguments);
    va_end(arguments);
    if (written < 0 || static_cast<size_t>(written) > units) {
        String->Length = String->MaximumLength;
        return STATUS_BUFFER_OVERFLOW;
    }
    String->Length = static_cast<USHORT>(written * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS OlmarDcCreateHubInterface(DeviceExtension* HubExtension, PDEVICE_OBJECT* Device,
                                              PUSHORT Number)
{
    // Every attempt uses up a number, a failed one too; numbers repeat only after the wrap.
    USHORT number = static_cast<USHORT>(InterlockedIncrement(&HubInterfaceCount));
    WCHAR deviceBuffer[kDeviceNameBytes / sizeof(WCHAR)];
    WCHAR linkBuffer[kLinkNameBytes / sizeof(WCHAR)];
    UNICODE_STRING deviceName = {0, kDeviceNameBytes, deviceBuffer};
    UNICODE_STRING linkName;
    NTSTATUS status = OlmarDcFormatUnicodeString(&deviceName, L"\\Device\\OlmarDcUsb%hu", number);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = FormatLinkName(&linkName, linkBuffer, number);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    OlmarDcLog(LogDebug, "Creating device %wZ (%wZ)\n", &deviceName, &linkName);

    PDEVICE_OBJECT device = NULL;
    status = IoCreateDeviceSecure(HubExtension->DriverObject, OLMARDC_DEVICE_EXTENSION_SIZE,
                                  &deviceName, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE,
                                  &SDDL_DEVOBJ_SYS_ALL_ADM_ALL, NULL, &device);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "IoCreateDevice failed %x\n", status);
        return status;
    }
    device->Flags |= DO_DIRECT_IO;

    status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        OlmarDcLog(LogError, "IoCreateSymbolicLink failed 0x%08X\n", status);
        return status;
    }

    // Opens fail until DO_DEVICE_INITIALIZING is cleared, so nobody sees a half-filled
    // extension through the link made above.
    DeviceExtension* extension = ExtensionOf(device);
    extension->Signature = OLMARDC_SIGNATURE_HUB_INTERFACE;
    extension->Self = device;
    extension->LowerDevice = NULL;
    extension->DriverObject = HubExtension->DriverObject;
    IoInitializeRemoveLock(&extension->RemoveLock, 0, 0, 0);
    extension->ParentRemoveLock = &HubExtension->RemoveLock;
    extension->InterfaceNumber = number;
    extension->HubFilterDevice = HubExtension->Self;
    extension->OwnerFileObject = NULL;
    device->Flags &= ~DO_DEVICE_INITIALIZING;

    status = IoAcquireRemoveLock(extension->ParentRemoveLock, NULL);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to acquire remove lock 0x%X", status);
        IoDeleteSymbolicLink(&linkName);
        IoDeleteDevice(device);
        return status;
    }
    *Device = device;
    *Number = number;
    return STATUS_SUCCESS;
}

extern "C" void OlmarDcDeleteHubInterface(PDEVICE_OBJECT Device)
{
    DeviceExtension* extension = ExtensionOf(Device);
    WCHAR linkBuffer[kLinkNameBytes / sizeof(WCHAR)];
    UNICODE_STRING linkName;
    // Cannot fail: the buffer holds the longest number.
    FormatLinkName(&linkName, linkBuffer, extension->InterfaceNumber);

    NTSTATUS status = IoAcquireRemoveLock(&extension->RemoveLock, NULL);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to acquire remove lock 0x%X", status);
        return;
    }
    // Requests in flight finish first; later ones cannot take the lock and are refused.
    IoReleaseRemoveLockAndWait(&extension->RemoveLock, NULL);
    IoReleaseRemoveLock(extension->ParentRemoveLock, NULL);
    IoDeleteSymbolicLink(&linkName);
    IoDeleteDevice(Device);
}

extern "C" NTSTATUS OlmarDcQuerySymbolicLink(PIO_STACK_LOCATION Stack, PIRP Irp, PULONG ByteCount)
{
    *ByteCount = 0;
    PWCHAR input = static_cast<PWCHAR>(Irp->AssociatedIrp.SystemBuffer);
    ULONG inputLength = Stack->Parameters.DeviceIoControl.InputBufferLength;
    // The name is read only inside the input, and must end there; a counted string holds
    // at most 0x7FFF units.
    ULONG limit = inputLength / sizeof(WCHAR);
    if (limit > 0x7FFF) {
        limit = 0x7FFF;
    }
    ULONG units = TextUnits(input, limit);
    if (units == limit) {
        OlmarDcLog(LogError, "Symbolic link name is not terminated 0x%X", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    UNICODE_STRING name;
    name.Buffer = input;
    name.Length = static_cast<USHORT>(units * sizeof(WCHAR));
    name.MaximumLength = name.Length;

    // A kernel handle keeps the link out of the caller's handle table, but the open is
    // still checked against the caller's rights when the request came from user mode.
    OBJECT_ATTRIBUTES attributes;
    ULONG flags = OBJ_KERNEL_HANDLE;
    if (Irp->RequestorMode == UserMode) {
        flags |= OBJ_FORCE_ACCESS_CHECK;
    }
    InitializeObjectAttributes(&attributes, &name, flags, NULL, NULL);
    HANDLE handle = NULL;
    NTSTATUS status = ZwOpenSymbolicLinkObject(&handle, GENERIC_ALL, &attributes);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Error open symbolic link! 0x%X", status);
        return status;
    }

    PWCHAR targetBuffer = static_cast<PWCHAR>(
        ExAllocatePoolWithTag(NonPagedPoolNx, kSymlinkBufferBytes, OLMARDC_TAG_RECORD));
    if (targetBuffer == NULL) {
        ZwClose(handle);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(targetBuffer, kSymlinkBufferBytes);
    UNICODE_STRING target = {0, static_cast<USHORT>(kSymlinkBufferBytes), targetBuffer};
    status = ZwQuerySymbolicLinkObject(handle, &target, NULL);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Error query symbolic link! 0x%X", status);
    } else {
        // The text followed by zeros: the target itself carries no terminator.
        RtlZeroMemory(Irp->AssociatedIrp.SystemBuffer, inputLength);
        RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, targetBuffer, kSymlinkBufferBytes);
        *ByteCount = target.Length;
    }
    ExFreePoolWithTag(targetBuffer, 0);
    NTSTATUS closed = ZwClose(handle);
    if (!NT_SUCCESS(closed)) {
        OlmarDcLog(LogError, "Error close symbolic link! 0x%X", closed);
    }
    return status;
}

extern "C" NTSTATUS OlmarDcHubInterfaceIoctl(PIRP Irp, PIO_STACK_LOCATION Stack,
                                             DeviceExtension* HubExtension, HubRecord* Hub,
                                             BOOLEAN CallerIsOwner, PULONG_PTR Information)
{
    UNREFERENCED_PARAMETER(Hub);
    *Information = 0;
    ULONG code = Stack->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_OLMARUSB_GET_HUB_SYMLINK) {
        return CopyHubSymbolicLink(Irp, Stack, HubExtension, Information);
    }
    if (!CallerIsOwner) {
        return STATUS_ACCESS_DENIED;
    }
    switch (code) {
    case IOCTL_OLMARUSB_QUERY_SYMLINK: {
        if (Stack->Parameters.DeviceIoControl.InputBufferLength < kSymlinkBufferBytes ||
            Stack->Parameters.DeviceIoControl.OutputBufferLength < kSymlinkBufferBytes) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        ULONG bytes = 0;
        NTSTATUS status = OlmarDcQuerySymbolicLink(Stack, Irp, &bytes);
        *Information = bytes;
        return status;
    }
    case IOCTL_OLMARUSB_OWNER_815:
    case IOCTL_OLMARUSB_OWNER_816:
        return STATUS_SUCCESS;
    default:
        OlmarDcLog(LogInfo, "This: IOCTL (%d) is unsupported!\n", code);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}
