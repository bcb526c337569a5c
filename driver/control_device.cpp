// The control device and its queue of pended service requests.
#include "olmardc.h"
#include "driver/frame.h"
#include "diag/diagnostics.h"
#include "service/service_channel.h"

namespace {

UNICODE_STRING ControlDeviceName = RTL_CONSTANT_STRING(L"\\Device\\OlmarDc");
UNICODE_STRING ControlLinkName = RTL_CONSTANT_STRING(L"\\DosDevices\\Global\\OlmarDc");

DeviceExtension* ExtensionOfQueue(PIO_CSQ Queue)
{
    return CONTAINING_RECORD(Queue, DeviceExtension, PendingIrpQueue);
}

void LockControlDevice()
{
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&ControlDeviceLock, TRUE);
}

void UnlockControlDevice()
{
    ExReleaseResourceLite(&ControlDeviceLock);
    KeLeaveCriticalRegion();
}

// Creates the device with its name, link and queue; ControlDevice is set on success only.
// Called with ControlDeviceLock held.
NTSTATUS CreateControlDeviceLocked(PDRIVER_OBJECT DriverObject)
{
    PDEVICE_OBJECT device = NULL;
    NTSTATUS status = IoCreateDeviceSecure(
        DriverObject, OLMARDC_DEVICE_EXTENSION_SIZE, &ControlDeviceName, FILE_DEVICE_UNKNOWN,
        FILE_DEVICE_SECURE_OPEN, FALSE, &SDDL_DEVOBJ_SYS_ALL_ADM_ALL, NULL, &device);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to create device object 0x%08X", status);
        return status;
    }
    device->Flags |= DO_BUFFERED_IO;

    status = IoCreateSymbolicLink(&ControlLinkName, &ControlDeviceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        OlmarDcLog(LogError, "!!!IoCreateSymbolicLink failed , status 0x%X\n", status);
        return status;
    }

    DeviceExtension* extension = static_cast<DeviceExtension*>(device->DeviceExtension);
    extension->Signature = OLMARDC_SIGNATURE_CONTROL;
    extension->Self = device;
    extension->LowerDevice = NULL;
    extension->DriverObject = DriverObject;
    IoInitializeRemoveLock(&extension->RemoveLock, 0, 0, 0);
    extension->ParentRemoveLock = NULL;

    KeInitializeSpinLock(&extension->PendingIrpLock);
    InitializeListHead(&extension->PendingIrps);
    status = IoCsqInitializeEx(&extension->PendingIrpQueue, OlmarDcCsqInsertIrp,
                               OlmarDcCsqRemoveIrp, OlmarDcCsqPeekNextIrp, OlmarDcCsqAcquireLock,
                               OlmarDcCsqReleaseLock, OlmarDcCsqCompleteCanceledIrp);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to create cancel safe queue 0x%X\n", status);
        IoDeleteSymbolicLink(&ControlLinkName);
        IoDeleteDevice(device);
        return status;
    }

    InitializeListHead(&extension->SentRequests);
    ExInitializeFastMutex(&extension->SentLock);
    InitializeListHead(&extension->UnsentRequests);
    ExInitializeFastMutex(&extension->UnsentLock);
    extension->ServiceConnected = 0;
    extension->ServiceFileObject = NULL;
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&NextEventId), 0);

    device->Flags &= ~DO_DEVICE_INITIALIZING;
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&ControlDevice), device);
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" NTSTATUS OlmarDcCreateControlDevice(PDRIVER_OBJECT DriverObject)
{
    LockControlDevice();
    // Counted again under the lock: a deletion that began before this hub's START was
    // counted has finished by now, and one that begins later sees the count and stops.
    NTSTATUS status = STATUS_SUCCESS;
    // The count changes by interlocked operations outside this lock: read whole, likewise.
    if (ControlDevice == NULL && InterlockedCompareExchange(&StartedHubCount, 0, 0) > 0) {
        status = CreateControlDeviceLocked(DriverObject);
    }
    UnlockControlDevice();
    return status;
}

// The last hub's REMOVE and the service's close both come here, in any order and at the
// same moment: ControlDeviceLock orders them, and the device is taken from ControlDevice
// with an atomic exchange, so it is deleted once and the caller that comes second finds
// nothing to do. A hub that started meanwhile keeps the device.
extern "C" void OlmarDcDeleteControlDevice(void)
{
    LockControlDevice();
    PDEVICE_OBJECT device = ControlDevice;
    if (device == NULL) {
        UnlockControlDevice();
        return;
    }
    DeviceExtension* extension = static_cast<DeviceExtension*>(device->DeviceExtension);
    if (ReadUCharNoFence(&extension->ServiceConnected) ||
        InterlockedCompareExchange(&StartedHubCount, 0, 0) > 0) {
        UnlockControlDevice();
        return;
    }
    OlmarDcLog(LogDebug, "Cleaning up control device object");
    NTSTATUS status = IoAcquireRemoveLock(&extension->RemoveLock, NULL);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to acquire remove lock 0x%X", status);
        UnlockControlDevice();
        return;
    }
    // Taken before the wait: from here on no new operation finds a device that is going.
    device = static_cast<PDEVICE_OBJECT>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&ControlDevice), NULL));
    IoReleaseRemoveLockAndWait(&extension->RemoveLock, NULL);
    // A notifier that found the service connected may have parked its notice after the
    // stop had emptied the list; the list goes with the device.
    OlmarDcFreeParkedNotices(extension);
    IoDeleteSymbolicLink(&ControlLinkName);
    IoDeleteDevice(device);
    UnlockControlDevice();
}

extern "C" void OlmarDcControlCleanup(DeviceExtension* Extension, PFILE_OBJECT FileObject)
{
    if (FileObject == NULL) {
        return;
    }
    // A service whose handle closes without a stop (it died) is disconnected, or every
    // later query would wait 10 s for it and the device could never be deleted.
    if (OlmarDcDisconnectService(Extension, FileObject)) {
        OlmarDcLog(LogWarning, "Service closed its handle without stopping");
    }
    // Closing a handle cancels nothing of its own: its get-requests would wait on, a message
    // written into one would be lost with the handle, and the file object, held by them,
    // would never close. The queue is taken from under UnsentLock only, as every delivery
    // does; a request still on its way in when the handle closed ends with its thread.
    ExAcquireFastMutex(&Extension->UnsentLock);
    for (PIRP irp = IoCsqRemoveNextIrp(&Extension->PendingIrpQueue, FileObject); irp != NULL;
         irp = IoCsqRemoveNextIrp(&Extension->PendingIrpQueue, FileObject)) {
        OlmarDcCsqCompleteCanceledIrp(&Extension->PendingIrpQueue, irp);
    }
    ExReleaseFastMutex(&Extension->UnsentLock);
}

extern "C" NTSTATUS NTAPI OlmarDcCsqInsertIrp(PIO_CSQ Queue, PIRP Irp, PVOID InsertContext)
{
    UNREFERENCED_PARAMETER(InsertContext);
    InsertTailList(&ExtensionOfQueue(Queue)->PendingIrps, &Irp->Tail.Overlay.ListEntry);
    return STATUS_SUCCESS;
}

extern "C" void NTAPI OlmarDcCsqRemoveIrp(PIO_CSQ Queue, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Queue);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
}

extern "C" PIRP NTAPI OlmarDcCsqPeekNextIrp(PIO_CSQ Queue, PIRP Irp, PVOID PeekContext)
{
    PLIST_ENTRY head = &ExtensionOfQueue(Queue)->PendingIrps;
    PLIST_ENTRY next = Irp == NULL ? head->Flink : Irp->Tail.Overlay.ListEntry.Flink;
    for (; next != head; next = next->Flink) {
        PIRP candidate = CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry);
        if (PeekContext == NULL ||
            IoGetCurrentIrpStackLocation(candidate)->FileObject == PeekContext) {
            return candidate;
        }
    }
    return NULL;
}

extern "C" void NTAPI OlmarDcCsqAcquireLock(PIO_CSQ Queue, PKIRQL Irql)
{
    *Irql = KeAcquireSpinLockRaiseToDpc(&ExtensionOfQueue(Queue)->PendingIrpLock);
}

extern "C" void NTAPI OlmarDcCsqReleaseLock(PIO_CSQ Queue, KIRQL Irql)
{
    KeReleaseSpinLock(&ExtensionOfQueue(Queue)->PendingIrpLock, Irql);
}

extern "C" void NTAPI OlmarDcCsqCompleteCanceledIrp(PIO_CSQ Queue, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Queue);
    OlmarDcLog(LogDebug, "Cancelled IRP: 0x%p\n", Irp);
    OlmarDcCompleteRequest(Irp, STATUS_CANCELLED, 0);
}
