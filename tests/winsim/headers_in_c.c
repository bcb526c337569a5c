/*
 * Every platform header compiles as C (C11, warnings as errors), as the kit's headers do,
 * and the kit's everyday macros expand to valid C. Built, never run: a header that slips
 * back into C++ breaks the build.
 */
#include <ntdef.h>
#include <ntstatus.h>
#include <sal.h>
#include <driver_annotations.h>
#include <devioctl.h>
#include <wdm.h>
#include <ntddk.h>
#include <wdmsec.h>
#include <initguid.h>
#include <devguid.h>
#include <usb100.h>
#include <usb.h>
#include <usbiodef.h>
#include <usbioctl.h>
#include <usbdlib.h>

DEFINE_GUID(GUID_HEADERS_IN_C, 0x0b5a3e1c, 0x4d2f, 0x4e6a, 0x8b, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b,
            0x7c);

typedef struct _HEADERS_IN_C_RECORD {
    LIST_ENTRY Link;
    ULONG Value;
} HEADERS_IN_C_RECORD;
C_ASSERT(FIELD_OFFSET(HEADERS_IN_C_RECORD, Value) == 16);

DRIVER_DISPATCH HeadersInCDispatch;

_Use_decl_annotations_ NTSTATUS HeadersInCDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DECLARE_CONST_UNICODE_STRING(name, L"\\Device\\HeadersInC");
    UNICODE_STRING link = RTL_CONSTANT_STRING(L"\\DosDevices\\HeadersInC");
    ANSI_STRING narrow = RTL_CONSTANT_STRING("narrow");
    OBJECT_ATTRIBUTES attributes;
    LIST_ENTRY head;
    HEADERS_IN_C_RECORD record;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    UNREFERENCED_PARAMETER(DeviceObject);
    PAGED_CODE();
    InitializeObjectAttributes(&attributes, &link, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    InitializeListHead(&head);
    InsertTailList(&head, &record.Link);
    record.Value = CONTAINING_RECORD(head.Flink, HEADERS_IN_C_RECORD, Link)->Value;
    ASSERT(stack->MajorFunction == IRP_MJ_DEVICE_CONTROL);
    KdPrint(("%wZ %Z %wZ\n", &name, &narrow, &link));
    if (IsEqualGUID(&GUID_HEADERS_IN_C, &GUID_DEVCLASS_USB) ||
        stack->Parameters.DeviceIoControl.IoControlCode !=
            CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return attributes.Length == sizeof(OBJECT_ATTRIBUTES) && name.Length > narrow.Length
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}
