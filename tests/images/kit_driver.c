/*
 * A small legacy WDM driver written the way kit samples are: plain C, the kit's usual
 * headers, annotations and macros (DRIVER_INITIALIZE declarations, alloc_text, PAGED_CODE,
 * ASSERT, KdPrint), a secure control device with a symbolic link, create/close, a buffered
 * I/O control, and a request held with a classic cancel routine.
 *
 * It never clears DO_DEVICE_INITIALIZING on the device DriverEntry creates: the I/O manager
 * does that when DriverEntry returns.
 */
#include <ntddk.h>
#include <wdmsec.h>
#include <initguid.h>

#include "kit_driver.h"

/* The device's setup class, which IoCreateDeviceSecure records:
 * {7a0c6a4e-2f1b-4c3d-9e8f-5a6b7c8d9e01}. */
DEFINE_GUID(GUID_DEVCLASS_KIT_SAMPLE, 0x7a0c6a4e, 0x2f1b, 0x4c3d, 0x9e, 0x8f, 0x5a, 0x6b, 0x7c,
            0x8d, 0x9e, 0x01);

typedef struct _KIT_EXTENSION {
    KSPIN_LOCK HoldLock; /* guards Held */
    PIRP Held;           /* the held IOCTL_KIT_HOLD request, or NULL */
    LONG Opens;          /* creates minus closes */
} KIT_EXTENSION, *PKIT_EXTENSION;

DRIVER_INITIALIZE DriverEntry;
DRIVER_UNLOAD KitUnload;
_Dispatch_type_(IRP_MJ_CREATE) _Dispatch_type_(IRP_MJ_CLOSE) DRIVER_DISPATCH KitCreateClose;
_Dispatch_type_(IRP_MJ_CLEANUP) DRIVER_DISPATCH KitCleanup;
_Dispatch_type_(IRP_MJ_DEVICE_CONTROL) DRIVER_DISPATCH KitDeviceControl;
DRIVER_CANCEL KitCancel;

#ifdef ALLOC_PRAGMA
#pragma alloc_text(INIT, DriverEntry)
#pragma alloc_text(PAGE, KitUnload)
#pragma alloc_text(PAGE, KitCreateClose)
#pragma alloc_text(PAGE, KitCleanup)
#endif

/* Image values the tests read. */
LONG KitUnloadCount = 0;

static NTSTATUS KitComplete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

_Use_decl_annotations_ NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject,
                                            PUNICODE_STRING RegistryPath)
{
    UNICODE_STRING deviceName = RTL_CONSTANT_STRING(L"\\Device\\KitSample");
    UNICODE_STRING linkName = RTL_CONSTANT_STRING(L"\\DosDevices\\KitSample");
    PDEVICE_OBJECT deviceObject = NULL;
    PKIT_EXTENSION extension;
    NTSTATUS status;

    UNREFERENCED_PARAMETER(RegistryPath);
    KdPrint(("KitSample: DriverEntry for %wZ\n", RegistryPath));

    status =
        IoCreateDeviceSecure(DriverObject, sizeof(KIT_EXTENSION), &deviceName, FILE_DEVICE_UNKNOWN,
                             FILE_DEVICE_SECURE_OPEN, FALSE, &SDDL_DEVOBJ_SYS_ALL_ADM_ALL,
                             &GUID_DEVCLASS_KIT_SAMPLE, &deviceObject);
    if (!NT_SUCCESS(status)) {
        KdPrint(("KitSample: IoCreateDeviceSecure failed 0x%08X\n", status));
        return status;
    }
    extension = (PKIT_EXTENSION)deviceObject->DeviceExtension;
    KeInitializeSpinLock(&extension->HoldLock);
    extension->Held = NULL;
    extension->Opens = 0;
    deviceObject->Flags |= DO_BUFFERED_IO;

    status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (!NT_SUCCESS(status)) {
        KdPrint(("KitSample: IoCreateSymbolicLink failed 0x%08X\n", status));
        IoDeleteDevice(deviceObject);
        return status;
    }

    DriverObject->MajorFunction[IRP_MJ_CREATE] = KitCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = KitCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = KitCleanup;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = KitDeviceControl;
    DriverObject->DriverUnload = KitUnload;
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ VOID KitUnload(PDRIVER_OBJECT DriverObject)
{
    UNICODE_STRING linkName = RTL_CONSTANT_STRING(L"\\DosDevices\\KitSample");
    PKIT_EXTENSION extension = (PKIT_EXTENSION)DriverObject->DeviceObject->DeviceExtension;

    PAGED_CODE();
    ASSERT(extension->Opens == 0);
    ASSERT(extension->Held == NULL);
    KdPrint(("KitSample: unloading\n"));
    InterlockedIncrement(&KitUnloadCount);
    IoDeleteSymbolicLink(&linkName);
    IoDeleteDevice(DriverObject->DeviceObject);
}

_Use_decl_annotations_ NTSTATUS KitCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PKIT_EXTENSION extension = (PKIT_EXTENSION)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    PAGED_CODE();
    if (stack->MajorFunction == IRP_MJ_CREATE) {
        InterlockedIncrement(&extension->Opens);
    } else {
        InterlockedDecrement(&extension->Opens);
    }
    return KitComplete(Irp, STATUS_SUCCESS, 0);
}

/* A held request stays held at cleanup: it belongs to its thread until it is cancelled. */
_Use_decl_annotations_ NTSTATUS KitCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    PAGED_CODE();
    return KitComplete(Irp, STATUS_SUCCESS, 0);
}

/* Called with the cancel spin lock held; the held slot is emptied under its own lock. */
_Use_decl_annotations_ VOID KitCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PKIT_EXTENSION extension = (PKIT_EXTENSION)DeviceObject->DeviceExtension;
    KIRQL irql;

    IoReleaseCancelSpinLock(Irp->CancelIrql);
    KeAcquireSpinLock(&extension->HoldLock, &irql);
    if (extension->Held == Irp) {
        extension->Held = NULL;
    }
    KeReleaseSpinLock(&extension->HoldLock, irql);
    KitComplete(Irp, STATUS_CANCELLED, 0);
}

static NTSTATUS KitHold(PKIT_EXTENSION Extension, PIRP Irp)
{
    KIRQL irql;

    KeAcquireSpinLock(&Extension->HoldLock, &irql);
    if (Extension->Held != NULL) {
        KeReleaseSpinLock(&Extension->HoldLock, irql);
        return KitComplete(Irp, STATUS_DEVICE_BUSY, 0);
    }
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, KitCancel);
    /* Cancelled before the routine was set: ours to complete, unless IoCancelIrp took the
     * routine already (it then waits for the lock and finds the request held). */
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        KeReleaseSpinLock(&Extension->HoldLock, irql);
        KitComplete(Irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    Extension->Held = Irp;
    KeReleaseSpinLock(&Extension->HoldLock, irql);
    return STATUS_PENDING;
}

_Use_decl_annotations_ NTSTATUS KitDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PKIT_EXTENSION extension = (PKIT_EXTENSION)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    ULONG i;

    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KIT_REVERSE:
        if (outLength < inLength) {
            return KitComplete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        ASSERT(inLength == 0 || buffer != NULL);
        for (i = 0; i < inLength / 2; ++i) {
            UCHAR swap = buffer[i];
            buffer[i] = buffer[inLength - 1 - i];
            buffer[inLength - 1 - i] = swap;
        }
        return KitComplete(Irp, STATUS_SUCCESS, inLength);
    case IOCTL_KIT_HOLD:
        return KitHold(extension, Irp);
    default:
        KdPrint(("KitSample: unknown control code 0x%08X\n",
                 stack->Parameters.DeviceIoControl.IoControlCode));
        return KitComplete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}
