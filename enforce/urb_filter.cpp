// URB pass-through of child filter devices: every URB passes the refusal point on its way
// down, and selections are read on their way back into the endpoint table.
#include "olmardc.h"
#include "enforce/enforcement.h"
#include "diag/diagnostics.h"
#include "driver/frame.h"

// The platform layouts read here (x86-64).
static_assert(FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, ConfigurationDescriptor) == 24,
              "URB layout");
static_assert(FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface) == 40, "URB layout");
static_assert(FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface) == 32, "URB layout");
static_assert(FIELD_OFFSET(USBD_INTERFACE_INFORMATION, NumberOfPipes) == 16, "URB layout");
static_assert(FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) == 24, "URB layout");
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48, "URB layout");
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24, "URB layout");
static_assert(FIELD_OFFSET(struct _URB_BULK_OR_INTERRUPT_TRANSFER, PipeHandle) == 24, "URB layout");
static_assert(FIELD_OFFSET(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferMDL) == 48,
              "URB layout");

namespace {

const ULONG kSelectConfigurationHeader = 40;  // bytes before the first interface
const ULONG kSelectInterfaceHeader = 32;
const ULONG kInterfaceHeader = 24;  // USBD_INTERFACE_INFORMATION without its pipes
const ULONG kPipeBytes = 24;
const ULONG kInterfaceWithOnePipe = 48;

// The pipe type is filled by the URB's sender or the stack below and may hold any value, not
// only one of the enumeration's: read it as the 32-bit number it is stored as.
static_assert(sizeof(USBD_PIPE_TYPE) == sizeof(ULONG), "URB layout");
ULONG PipeTypeOf(const USBD_PIPE_INFORMATION* Pipe)
{
    ULONG type;
    RtlCopyMemory(&type, &Pipe->PipeType, sizeof(type));
    return type;
}

// Bulk-Only Transport: a 31-byte command block wrapper, "USBC", the CDB at byte 15.
const ULONG kCbwLength = 31;
const ULONG kCbwSignature = 0x43425355;
const ULONG kCbwCdbOffset = 15;
// USB Attached SCSI: a command IU (ID 1) carries its CDB from byte 16.
const UCHAR kUasCommandIu = 0x01;
const ULONG kUasCdbOffset = 16;
// MTP/PTP: a container of type 1 (command), its operation code at byte 6.
const USHORT kMtpCommandContainer = 1;
// MODE SENSE(6) and (10): their answers carry the device-specific parameter, whose top bit
// says write-protected, at byte 2 and byte 3 of the header.
const UCHAR kModeSense6 = 0x1A;
const UCHAR kModeSense10 = 0x5A;
const UCHAR kWriteProtected = 0x80;
const ULONG kCswLength = 13;
const ULONG kCswSignature = 0x53425355;  // "USBS"
const ULONG kMtpHeaderLength = 8;

// SCSI operation codes that change stored data, one bit each: the WRITE family, WRITE AND
// VERIFY, WRITE SAME, UNMAP, FORMAT UNIT, MODE SELECT, WRITE BUFFER, WRITE LONG, COMPARE
// AND WRITE, XDWRITEREAD, REASSIGN BLOCKS, SECURITY PROTOCOL OUT, PERSISTENT RESERVE OUT,
// WRITE ATTRIBUTE, ERASE, WRITE FILEMARKS, ATA PASS-THROUGH, variable length, and every
// vendor-specific code (0xC0 up). SYNCHRONIZE CACHE stays allowed.
const UCHAR kScsiWriteCodes[32] = {
    0x90, 0x04, 0x21, 0x02, 0x00, 0x44, 0x00, 0x88,  // 0x00-0x3F
    0x06, 0x00, 0x28, 0x80, 0x00, 0x00, 0x00, 0x80,  // 0x40-0x7F
    0x20, 0x66, 0x08, 0x00, 0x02, 0x44, 0x20, 0x00,  // 0x80-0xBF
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // 0xC0-0xFF
};

BOOLEAN IsScsiWrite(UCHAR Code)
{
    return (kScsiWriteCodes[Code >> 3] >> (Code & 7)) & 1;
}

BOOLEAN IsMtpWrite(USHORT Code)
{
    switch (Code) {
    case 0x100B:  // DeleteObject
    case 0x100C:  // SendObjectInfo
    case 0x100D:  // SendObject
    case 0x100F:  // FormatStore
    case 0x1012:  // SetObjectProtection
    case 0x1016:  // SetDevicePropValue
    case 0x1019:  // MoveObject
    case 0x101A:  // CopyObject
    case 0x9804:  // SetObjectPropValue
    case 0x9806:  // SetObjPropList
    case 0x9808:  // SendObjectPropList
    case 0x9811:  // SetObjectReferences
    case 0x9812:  // UpdateDeviceFirmware
        return TRUE;
    default:
        return Code >= 0x95C2 && Code <= 0x95C5;
    }
}

// What the refusal point looks for on the pipes of an interface.
UCHAR FunctionOfInterface(UCHAR Class, UCHAR SubClass, UCHAR Protocol, const FilterContext* Context)
{
    if (Class == USB_DEVICE_CLASS_STORAGE) {
        if (Protocol == 0x50) {
            return PIPE_FUNCTION_BULK_ONLY;
        }
        return SubClass == 0x06 && Protocol == 0x62 ? PIPE_FUNCTION_UAS
                                                    : PIPE_FUNCTION_STORAGE_OTHER;
    }
    if (Class == USB_DEVICE_CLASS_IMAGE && SubClass == 0x01 && Protocol == 0x01) {
        return PIPE_FUNCTION_MTP;
    }
    // The description found a vendor interface named "MTP" (its string was read then,
    // which a completion routine cannot do).
    if (Class == USB_DEVICE_CLASS_VENDOR_SPECIFIC && Context->VendorMtp != 0) {
        return PIPE_FUNCTION_MTP;
    }
    return PIPE_FUNCTION_OTHER;
}

// The facts of the pipe behind Handle, copied out under the lock; FALSE when unknown.
BOOLEAN LookupPipe(FilterContext* Context, ULONGLONG Handle, EndpointEntry* Facts)
{
    EndpointTable* table = Context->Endpoints;
    if (table == NULL) {
        return FALSE;
    }
    EndpointEntry key;
    key.PipeHandle = Handle;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Context->EndpointLock);
    EndpointEntry* entry =
        static_cast<EndpointEntry*>(RtlLookupElementGenericTable(&table->Table, &key));
    if (entry != NULL) {
        *Facts = *entry;
    }
    KeReleaseSpinLock(&Context->EndpointLock, irql);
    return entry != NULL;
}

USHORT ReadU16(const UCHAR* Bytes)
{
    return static_cast<USHORT>(Bytes[0] | (Bytes[1] << 8));
}

ULONG ReadU32(const UCHAR* Bytes)
{
    return static_cast<ULONG>(Bytes[0]) | (static_cast<ULONG>(Bytes[1]) << 8) |
           (static_cast<ULONG>(Bytes[2]) << 16) | (static_cast<ULONG>(Bytes[3]) << 24);
}

// Is this the command of its protocol that changes stored data.
BOOLEAN IsWriteCommand(UCHAR Function, const UCHAR* Bytes, ULONG Length)
{
    switch (Function) {
    case PIPE_FUNCTION_BULK_ONLY:
        return Length >= kCbwLength && ReadU32(Bytes) == kCbwSignature &&
               IsScsiWrite(Bytes[kCbwCdbOffset]);
    case PIPE_FUNCTION_UAS:
        return Length > kUasCdbOffset && Bytes[0] == kUasCommandIu &&
               IsScsiWrite(Bytes[kUasCdbOffset]);
    case PIPE_FUNCTION_MTP:
        return Length >= kMtpHeaderLength && ReadU16(Bytes + 4) == kMtpCommandContainer &&
               IsMtpWrite(ReadU16(Bytes + 6));
    default:
        return FALSE;
    }
}

// The bytes a transfer carries: its MDL's mapping when it has one, else its buffer; NULL
// when there are none or they cannot be mapped.
PUCHAR TransferBytes(struct _URB_BULK_OR_INTERRUPT_TRANSFER* Transfer)
{
    if (Transfer->TransferBufferMDL != NULL) {
        return static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(
            Transfer->TransferBufferMDL,
            static_cast<MM_PAGE_PRIORITY>(NormalPagePriority | MdlMappingNoExecute)));
    }
    return static_cast<PUCHAR>(Transfer->TransferBuffer);
}

// A restricted Bulk-Only device is asked for its mode parameters: its answer, on the way
// back, will say write-protected, so that the system mounts it read-only.
void NoteModeSense(FilterContext* Context, struct _URB_BULK_OR_INTERRUPT_TRANSFER* Transfer)
{
    const UCHAR* bytes = TransferBytes(Transfer);
    if (bytes != NULL && Transfer->TransferBufferLength >= kCbwLength &&
        ReadU32(bytes) == kCbwSignature &&
        (bytes[kCbwCdbOffset] == kModeSense6 || bytes[kCbwCdbOffset] == kModeSense10)) {
        Context->PendingModeSense = bytes[kCbwCdbOffset];
    }
}

// Phase 1 of a bulk transfer while a MODE SENSE is pending: the data answer on the
// Bulk-Only IN pipe gets the write-protect bit; a status wrapper (no data) ends the wait.
void MarkWriteProtected(PIRP Irp, PURB Urb, FilterContext* Context)
{
    struct _URB_BULK_OR_INTERRUPT_TRANSFER* transfer = &Urb->UrbBulkOrInterruptTransfer;
    EndpointEntry pipe;
    if (!LookupPipe(Context, reinterpret_cast<ULONGLONG>(transfer->PipeHandle), &pipe) ||
        pipe.Function != PIPE_FUNCTION_BULK_ONLY ||
        (pipe.EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) == 0) {
        return;
    }
    UCHAR code = Context->PendingModeSense;
    Context->PendingModeSense = 0;
    PUCHAR bytes = TransferBytes(transfer);
    ULONG length = transfer->TransferBufferLength;  // what the device returned
    if (!NT_SUCCESS(Irp->IoStatus.Status) || bytes == NULL ||
        (length == kCswLength && ReadU32(bytes) == kCswSignature)) {
        return;
    }
    ULONG parameter = code == kModeSense6 ? 2 : 3;
    if (length > parameter) {
        bytes[parameter] |= kWriteProtected;
    }
}

// The refusal rule of a restricted device: only transfers that change stored data.
BOOLEAN RefusesWrite(PURB Urb, FilterContext* Context)
{
    USHORT function = Urb->UrbHeader.Function;
    if (function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
        function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER_USING_CHAINED_MDL) {
        return FALSE;
    }
    struct _URB_BULK_OR_INTERRUPT_TRANSFER* transfer = &Urb->UrbBulkOrInterruptTransfer;
    EndpointEntry pipe;
    if (!LookupPipe(Context, reinterpret_cast<ULONGLONG>(transfer->PipeHandle), &pipe)) {
        // A pipe no selection showed us: fail closed for anything a storage device is sent.
        if ((transfer->TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) {
            return FALSE;
        }
        return Context->StorageFunction;
    }
    if ((pipe.EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0 ||
        pipe.PipeType != UsbdPipeTypeBulk || pipe.Function == PIPE_FUNCTION_OTHER) {
        return FALSE;
    }
    if (pipe.Function == PIPE_FUNCTION_STORAGE_OTHER) {
        return TRUE;  // a protocol we cannot read: nothing goes out
    }
    // The stack documents the buffer and the MDL as alternatives; a URB that carries both
    // is judged by both, whichever one the host controller ends up using.
    if (transfer->TransferBufferMDL != NULL) {
        PMDL mdl = transfer->TransferBufferMDL;
        ULONG length = transfer->TransferBufferLength;
        if (MmGetMdlByteCount(mdl) < length) {
            length = MmGetMdlByteCount(mdl);  // a chain: the first MDL holds the command
        }
        const UCHAR* bytes = static_cast<const UCHAR*>(MmGetSystemAddressForMdlSafe(
            mdl, static_cast<MM_PAGE_PRIORITY>(NormalPagePriority | MdlMappingNoExecute)));
        if (bytes == NULL || IsWriteCommand(pipe.Function, bytes, length)) {
            return TRUE;  // what cannot be mapped cannot be read, and does not pass
        }
    }
    if (transfer->TransferBuffer != NULL &&
        IsWriteCommand(pipe.Function, static_cast<const UCHAR*>(transfer->TransferBuffer),
                       transfer->TransferBufferLength)) {
        return TRUE;
    }
    if (pipe.Function == PIPE_FUNCTION_BULK_ONLY) {
        NoteModeSense(Context, transfer);
    }
    return FALSE;
}

// Replaces the saved configuration descriptor with a copy of Descriptor (or with nothing).
// Two selections completing at once each free only the copy their exchange took out.
void SaveConfigurationDescriptor(FilterContext* Context, PUSB_CONFIGURATION_DESCRIPTOR Descriptor)
{
    PVOID copy = NULL;
    if (Descriptor != NULL && Descriptor->wTotalLength >= sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        copy =
            ExAllocatePoolWithTag(NonPagedPoolNx, Descriptor->wTotalLength, OLMARDC_TAG_DESCRIPTOR);
        if (copy != NULL) {
            RtlCopyMemory(copy, Descriptor, Descriptor->wTotalLength);
        }
    }
    PVOID old = InterlockedExchangePointer(&Context->SavedConfigurationDescriptor, copy);
    if (old != NULL) {
        ExFreePoolWithTag(old, 0);
    }
}

// The interface blocks of a selection, which start after its Header bytes.
void RecordSelection(FilterContext* Context, PURB Urb, ULONG Header,
                     PUSBD_INTERFACE_INFORMATION First)
{
    USHORT length = Urb->UrbHeader.Length;
    if (length > Header) {
        OlmarDcLog(LogDebug, "Header Len: %d Interfaces_len: %d\n", length, length - Header);
        OlmarDcRecordInterfaces(Context, First, static_cast<USHORT>(length - Header));
    }
}

RTL_GENERIC_COMPARE_RESULTS ComparePipes(PRTL_GENERIC_TABLE Table, PVOID First, PVOID Second)
{
    UNREFERENCED_PARAMETER(Table);
    ULONGLONG first = static_cast<EndpointEntry*>(First)->PipeHandle;
    ULONGLONG second = static_cast<EndpointEntry*>(Second)->PipeHandle;
    if (first < second) {
        return GenericLessThan;
    }
    return first > second ? GenericGreaterThan : GenericEqual;
}

PVOID AllocatePipeEntry(PRTL_GENERIC_TABLE Table, CLONG ByteSize)
{
    UNREFERENCED_PARAMETER(Table);
    return ExAllocatePoolWithTag(NonPagedPoolNx, ByteSize, OLMARDC_TAG_ENDPOINTS);
}

}  // namespace

extern "C" EndpointTable* OlmarDcCreateEndpointTable(PVOID TableContext)
{
    OlmarDcLog(LogDebug, "Initialize endpoint table");
    EndpointTable* table = static_cast<EndpointTable*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(EndpointTable), OLMARDC_TAG_ENDPOINTS));
    if (table == NULL) {
        OlmarDcLog(LogError, "Unable to allocate endpoint table");
        return NULL;
    }
    RtlInitializeGenericTable(&table->Table, ComparePipes, AllocatePipeEntry, OlmarDcFreeHubEntry,
                              TableContext);
    return table;
}

extern "C" void OlmarDcFreeEndpointTable(EndpointTable* Table)
{
    OlmarDcLog(LogDebug, "Free endpoint data");
    PVOID element;
    while ((element = RtlGetElementGenericTable(&Table->Table, 0)) != NULL) {
        RtlDeleteElementGenericTable(&Table->Table, element);
    }
    ExFreePoolWithTag(Table, 0);
}

extern "C" EndpointEntry* OlmarDcRecordPipe(EndpointTable* Table, PUSBD_PIPE_INFORMATION Pipe,
                                            USHORT DeviceAddress, const EndpointEntry* Interface)
{
    EndpointEntry entry = *Interface;
    entry.PipeHandle = reinterpret_cast<ULONGLONG>(Pipe->PipeHandle);
    entry.PipeType = PipeTypeOf(Pipe);
    entry.EndpointAddress = Pipe->EndpointAddress;
    entry.DeviceAddress = DeviceAddress;
    BOOLEAN added = FALSE;
    EndpointEntry* stored = static_cast<EndpointEntry*>(
        RtlInsertElementGenericTable(&Table->Table, &entry, sizeof(entry), &added));
    if (stored == NULL || added) {
        return stored;
    }
    OlmarDcLog(LogDebug, "Element already exists in table, updating entry");
    *stored = entry;
    return NULL;
}

extern "C" void OlmarDcRecordInterfaces(FilterContext* Context, PUSBD_INTERFACE_INFORMATION First,
                                        USHORT ByteCount)
{
    const UCHAR* block = reinterpret_cast<const UCHAR*>(First);
    ULONG remaining = ByteCount;
    for (ULONG number = 0; remaining != 0; number++) {
        // Copied out: a malformed Length leaves the next block unaligned.
        USBD_INTERFACE_INFORMATION info;
        RtlCopyMemory(&info, block, remaining < sizeof(info) ? remaining : sizeof(info));
        ULONG length = info.Length;
        if (length == 0) {
            return;
        }
        if (remaining < kInterfaceWithOnePipe) {
            OlmarDcLog(LogDebug, "Remaining %d bytes of interfaces not parsed.\n", remaining);
            return;
        }
        if (length > remaining) {
            OlmarDcLog(LogDebug, "Interface length: %d. Remaining bytes: %d. Parsing stopped.\n",
                       length, remaining);
            return;
        }
        ULONG pipes = info.NumberOfPipes;
        if (pipes > 1 && remaining < kPipeBytes * (static_cast<ULONGLONG>(pipes) + 1)) {
            OlmarDcLog(LogDebug, "%d pipe information does not fit in %d bytes.", pipes, remaining);
            return;
        }
        OlmarDcLog(LogDebug,
                   "Interface %d Len: %d Class: %02x Subclass: %02xProtocol: %02x Number of "
                   "Pipes: %d\n",
                   number, length, info.Class, info.SubClass, info.Protocol, pipes);
        EndpointEntry facts;
        RtlZeroMemory(&facts, sizeof(facts));
        facts.InterfaceClass = info.Class;
        facts.InterfaceSubClass = info.SubClass;
        facts.InterfaceProtocol = info.Protocol;
        facts.Function = FunctionOfInterface(info.Class, info.SubClass, info.Protocol, Context);
        for (ULONG i = 0; i < pipes; i++) {
            USBD_PIPE_INFORMATION pipe;
            RtlCopyMemory(&pipe, block + kInterfaceHeader + i * kPipeBytes, sizeof(pipe));
            OlmarDcLog(LogDebug,
                       "Pipe %d MaxPacketSize: %dEndpointAddress: %d PipeType: %dPipeHandle: %p\n",
                       i, pipe.MaximumPacketSize, pipe.EndpointAddress, PipeTypeOf(&pipe),
                       pipe.PipeHandle);
            if (Context->Endpoints == NULL) {
                continue;
            }
            KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Context->EndpointLock);
            OlmarDcRecordPipe(Context->Endpoints, &pipe, Context->DeviceAddress, &facts);
            KeReleaseSpinLock(&Context->EndpointLock, irql);
        }
        remaining -= length;
        block += length;
    }
}

extern "C" BOOLEAN OlmarDcInspectUrb(PIRP Irp, PURB Urb, UCHAR Phase, FilterContext* Context)
{
    if (Phase == 0) {
        // All a device that is not restricted pays on its way down: its action.
        if (ReadNoFence(&Context->Action) != USB_ACTION_RESTRICT) {
            return FALSE;
        }
        return RefusesWrite(Urb, Context);
    }
    switch (Urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        OlmarDcLog(LogDebug, "URB_FUNCTION_SELECT_CONFIGURATION");
        RecordSelection(Context, Urb, kSelectConfigurationHeader,
                        &Urb->UrbSelectConfiguration.Interface);
        SaveConfigurationDescriptor(Context, Urb->UrbSelectConfiguration.ConfigurationDescriptor);
        break;
    case URB_FUNCTION_SELECT_INTERFACE:
        OlmarDcLog(LogDebug, "URB_FUNCTION_SELECT_INTERFACE");
        RecordSelection(Context, Urb, kSelectInterfaceHeader, &Urb->UrbSelectInterface.Interface);
        break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        if (Context->PendingModeSense != 0) {
            MarkWriteProtected(Irp, Urb, Context);
        }
        break;
    default:
        break;
    }
    return FALSE;
}

extern "C" NTSTATUS OlmarDcUrbCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    DeviceExtension* extension = static_cast<DeviceExtension*>(DeviceObject->DeviceExtension);
    PURB urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument1);
    if (urb != NULL) {
        OlmarDcInspectUrb(Irp, urb, 1, extension->Context);
    }
    // The hold taken when the URB came down.
    IoReleaseRemoveLock(&extension->RemoveLock, Irp);
    return STATUS_CONTINUE_COMPLETION;
}

extern "C" NTSTATUS OlmarDcChildInternalDeviceControl(DeviceExtension* Extension,
                                                      PIO_STACK_LOCATION Stack, PIRP Irp)
{
    // A hold of our own that the completion routine gives back; the caller's goes when we
    // return, which may be before the URB completes.
    NTSTATUS status = IoAcquireRemoveLock(&Extension->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "IoAcquireRemoveLock() Error! 0x%08X", status);
        OlmarDcCompleteRequest(Irp, status, 0);
        return status;
    }
    ULONG code = Stack->Parameters.DeviceIoControl.IoControlCode;
    if (code != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        OlmarDcLog(LogDebug, "IOCTL_INTERNAL_USB_CODE=%d", (code >> 2) & 0xFFF);
        IoSkipCurrentIrpStackLocation(Irp);
        status = IoCallDriver(Extension->LowerDevice, Irp);
        IoReleaseRemoveLock(&Extension->RemoveLock, Irp);
        return status;
    }
    PURB urb = static_cast<PURB>(Stack->Parameters.Others.Argument1);
    if (urb != NULL && OlmarDcInspectUrb(Irp, urb, 0, Extension->Context)) {
        OlmarDcLog(LogDebug, "Deny write to USB device 0x%08X", STATUS_ACCESS_DENIED);
        OlmarDcCompleteRequest(Irp, STATUS_ACCESS_DENIED, 0);
        IoReleaseRemoveLock(&Extension->RemoveLock, Irp);
        return STATUS_ACCESS_DENIED;
    }
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, OlmarDcUrbCompletion, NULL, TRUE, TRUE, TRUE);
    return IoCallDriver(Extension->LowerDevice, Irp);
}
