// Blocking requests the driver builds itself and sends down a USB device's stack: cycle
// port, the stack's PDO, and descriptor reads through a URB.
#include "olmardc.h"
#include "usb/usb_devices.h"

// The get-descriptor URB as the driver fills it (the x86-64 layout of the platform).
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136, "URB layout");
static_assert(FIELD_OFFSET(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength) == 36,
              "URB layout");
static_assert(FIELD_OFFSET(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBuffer) == 40,
              "URB layout");
static_assert(FIELD_OFFSET(struct _URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 130, "URB layout");
static_assert(FIELD_OFFSET(struct _URB_CONTROL_DESCRIPTOR_REQUEST, LanguageId) == 132,
              "URB layout");

namespace {

// Sends a request built with IoBuild...Request (Event and IoStatus are the ones it was
// built with) and waits for it when the lower driver keeps it. The I/O manager completes
// and frees the IRP; it is never touched after the call.
NTSTATUS SendAndWait(PDEVICE_OBJECT Target, PIRP Irp, PKEVENT Event, PIO_STATUS_BLOCK IoStatus)
{
    NTSTATUS status = IoCallDriver(Target, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, NULL);
        status = IoStatus->Status;
    }
    return status;
}

// An internal I/O control without buffers whose stack location carries Argument1.
NTSTATUS SendInternalControl(PDEVICE_OBJECT Target, ULONG Code, PVOID Argument1)
{
    KEVENT event;
    IO_STATUS_BLOCK ioStatus;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp =
        IoBuildDeviceIoControlRequest(Code, Target, NULL, 0, NULL, 0, TRUE, &event, &ioStatus);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Argument1;
    return SendAndWait(Target, irp, &event, &ioStatus);
}

}  // namespace

extern "C" NTSTATUS OlmarDcResetUsbDevice(PDEVICE_OBJECT DeviceObject)
{
    if (DeviceObject == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The device object may go away with the port it cycles.
    ObReferenceObject(DeviceObject);
    NTSTATUS status = SendInternalControl(DeviceObject, IOCTL_INTERNAL_USB_CYCLE_PORT, NULL);
    ObDereferenceObject(DeviceObject);
    return status;
}

extern "C" NTSTATUS OlmarDcGetDevicePdo(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT* Pdo)
{
    KEVENT event;
    IO_STATUS_BLOCK ioStatus;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp =
        IoBuildSynchronousFsdRequest(IRP_MJ_PNP, DeviceObject, NULL, 0, NULL, &event, &ioStatus);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Every PnP request a driver builds starts out as not supported.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
    next->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
    NTSTATUS status = SendAndWait(DeviceObject, irp, &event, &ioStatus);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The contract is one object; an answer without any is refused rather than read.
    PDEVICE_RELATIONS relations = reinterpret_cast<PDEVICE_RELATIONS>(ioStatus.Information);
    if (relations == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (relations->Count == 0) {
        ExFreePool(relations);
        return STATUS_UNSUCCESSFUL;
    }
    *Pdo = relations->Objects[0];
    ExFreePool(relations);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS OlmarDcGetDescriptor(PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                         ULONG BufferLength, UCHAR DescriptorType, UCHAR Index,
                                         USHORT LanguageId, PULONG TransferredLength)
{
    if (DeviceObject == NULL || Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const USHORT size = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, OLMARDC_TAG_RECORD));
    if (urb == NULL) {
        return STATUS_NO_MEMORY;
    }
    // The fields the builder leaves alone (the header's status and device handle, the
    // host controller's area) start out zero rather than as whatever the pool held.
    RtlZeroMemory(urb, size);
    UsbBuildGetDescriptorRequest(urb, size, DescriptorType, Index, LanguageId, Buffer, NULL,
                                 BufferLength, NULL);
    NTSTATUS status = SendInternalControl(DeviceObject, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
    if (NT_SUCCESS(status)) {
        *TransferredLength = urb->UrbControlDescriptorRequest.TransferBufferLength;
    }
    ExFreePoolWithTag(urb, 0);
    return status;
}
