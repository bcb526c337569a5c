// The storage function driver (the simulation's USBSTOR, and UASPStor where the device has
// a USB Attached SCSI setting): selects the device's configuration, then speaks SCSI over
// the Bulk-Only Transport's bulk pipes, or over the UAS pipes once it selected those. Reads and
// writes reach it as IRP_MJ_READ/IRP_MJ_WRITE with byte offsets on block boundaries. A
// reader with no medium starts all the same; its reads and writes fail until there is one.
#include <algorithm>
#include <cstring>

#include "descriptors.h"
#include "drivers/drivers.h"

namespace winsim::usb {
namespace {

constexpr ULONG kMaxTransfer = 64 * 1024;  // per SCSI command
// How long one transfer of a command may take: a device that never answers (a command it
// did not see, a pipe nobody serves) fails the command, and its start, instead of holding
// the PnP thread until it is unplugged.
constexpr LONGLONG kTransferTimeout = 10 * 10'000'000LL;  // 10 s in 100 ns units
constexpr uint8_t kBulkOnlyReset = 0xFF;
// USB Attached SCSI: the pipe IDs of its pipe usage descriptors, and its IUs.
enum UasPipe : UCHAR { kCommandPipe = 1, kStatusPipe = 2, kDataInPipe = 3, kDataOutPipe = 4 };
constexpr UCHAR kCommandIu = 0x01, kSenseIu = 0x03, kReadReadyIu = 0x06, kWriteReadyIu = 0x07;

struct StorageFdoExt {
    ExtHeader header{ExtKind::StorageFdo};
    PDEVICE_OBJECT self = nullptr, pdo = nullptr, lower = nullptr;
    bool started = false;   // started and not stopped or surprise-removed since
    bool noMedium = false;  // the unit reported MEDIUM NOT PRESENT at start
    UCHAR interfaceNumber = 0;
    USBD_PIPE_HANDLE bulkIn = nullptr, bulkOut = nullptr;  // UAS: the data pipes
    bool uas = false;
    USBD_PIPE_HANDLE command = nullptr, status = nullptr;  // UAS
    ULONG blockSize = 0;
    ULONG blocks = 0;
    ULONG tag = 0;
    KEVENT commandLock;  // one command at a time on the pipes (a synchronisation event)
};

StorageFdoExt* ExtOf(PDEVICE_OBJECT device)
{
    return static_cast<StorageFdoExt*>(device->DeviceExtension);
}

NTSTATUS StorageAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    StorageFdoExt* ext = nullptr;
    NTSTATUS status =
        AddFunctionDevice(driver, pdo, FILE_DEVICE_MASS_STORAGE, FILE_REMOVABLE_MEDIA, &ext);
    if (NT_SUCCESS(status)) {
        KeInitializeEvent(&ext->commandLock, SynchronizationEvent, TRUE);
    }
    return status;
}

NTSTATUS BulkTransfer(StorageFdoExt* ext, USBD_PIPE_HANDLE pipe, PVOID data, ULONG length, bool in,
                      ULONG* transferred, USBD_STATUS* usbd)
{
    return PipeTransfer(ext->lower, pipe, data, length, in, transferred, usbd, kTransferTimeout);
}

NTSTATUS ResetPipe(StorageFdoExt* ext, USBD_PIPE_HANDLE pipe)
{
    URB urb{};
    urb.UrbPipeRequest.Hdr.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb.UrbPipeRequest.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb.UrbPipeRequest.PipeHandle = pipe;
    return SubmitUrbSync(ext->lower, &urb);
}

// Bulk-Only reset recovery: the class reset, then both pipes.
void Recover(StorageFdoExt* ext)
{
    URB urb{};
    auto& request = urb.UrbControlVendorClassRequest;
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
    request.TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
    request.Request = kBulkOnlyReset;
    request.Index = ext->interfaceNumber;
    SubmitUrbSync(ext->lower, &urb);
    ResetPipe(ext, ext->bulkIn);
    ResetPipe(ext, ext->bulkOut);
}

// One SCSI command over UAS: the command IU, then the status pipe says when the data
// pipes move the data, and ends with the command's SENSE IU.
NTSTATUS UasScsi(StorageFdoExt* ext, const UCHAR* cdb, UCHAR cdbLength, PVOID data, ULONG length,
                 bool in, ULONG* transferred)
{
    auto tag = USHORT(++ext->tag % 0xFFFF + 1);
    UCHAR iu[32] = {kCommandIu, 0, UCHAR(tag >> 8), UCHAR(tag)};
    std::memcpy(iu + 16, cdb, std::min<size_t>(cdbLength, 16));
    ULONG moved = 0;
    *transferred = 0;
    NTSTATUS status = PipeTransfer(ext->lower, ext->command, iu, sizeof(iu), false, &moved, nullptr,
                                   kTransferTimeout);
    for (int step = 0; NT_SUCCESS(status) && step < 3; ++step) {
        UCHAR reply[16 + 18] = {};
        status = PipeTransfer(ext->lower, ext->status, reply, sizeof(reply), true, &moved, nullptr,
                              kTransferTimeout);
        if (!NT_SUCCESS(status)) {
            break;
        }
        if (moved < 4 || USHORT(reply[2] << 8 | reply[3]) != tag) {
            return STATUS_DEVICE_DATA_ERROR;
        }
        if (reply[0] == kSenseIu) {
            return moved >= 16 && reply[6] == 0 ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
        }
        if ((reply[0] != kReadReadyIu || !in) && (reply[0] != kWriteReadyIu || in)) {
            return STATUS_DEVICE_DATA_ERROR;
        }
        status = PipeTransfer(ext->lower, in ? ext->bulkIn : ext->bulkOut, data, length, in,
                              transferred, nullptr, kTransferTimeout);
    }
    return NT_SUCCESS(status) ? STATUS_DEVICE_DATA_ERROR : status;
}

// Runs one SCSI command: command block, data (Length bytes, In or out), status.
NTSTATUS Scsi(StorageFdoExt* ext, const UCHAR* cdb, UCHAR cdbLength, PVOID data, ULONG length,
              bool in, ULONG* transferred)
{
    if (ext->uas) {
        return UasScsi(ext, cdb, cdbLength, data, length, in, transferred);
    }
    UCHAR cbw[31] = {};
    ULONG tag = ++ext->tag;
    auto put32 = [](UCHAR* p, ULONG v) {
        for (int i = 0; i < 4; ++i) {
            p[i] = UCHAR(v >> (8 * i));
        }
    };
    put32(cbw, 0x43425355);  // "USBC"
    put32(cbw + 4, tag);
    put32(cbw + 8, length);
    cbw[12] = in ? 0x80 : 0x00;
    cbw[14] = cdbLength;
    std::memcpy(cbw + 15, cdb, cdbLength);
    ULONG moved = 0;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    NTSTATUS status = BulkTransfer(ext, ext->bulkOut, cbw, sizeof(cbw), false, &moved, &usbd);
    if (!NT_SUCCESS(status)) {
        Recover(ext);
        return status;
    }
    *transferred = 0;
    if (length != 0) {
        status = BulkTransfer(ext, in ? ext->bulkIn : ext->bulkOut, data, length, in, transferred,
                              &usbd);
        if (!NT_SUCCESS(status)) {
            if (usbd != USBD_STATUS_STALL_PID) {
                Recover(ext);
                return status;
            }
            ResetPipe(ext, in ? ext->bulkIn : ext->bulkOut);  // a refused data phase
        }
    }
    UCHAR csw[13] = {};
    status = BulkTransfer(ext, ext->bulkIn, csw, sizeof(csw), true, &moved, &usbd);
    if (!NT_SUCCESS(status) && usbd == USBD_STATUS_STALL_PID) {
        ResetPipe(ext, ext->bulkIn);
        status = BulkTransfer(ext, ext->bulkIn, csw, sizeof(csw), true, &moved, &usbd);
    }
    if (!NT_SUCCESS(status)) {
        Recover(ext);
        return status;
    }
    auto get32 = [](const UCHAR* p) {
        return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24;
    };
    if (moved != sizeof(csw) || get32(csw) != 0x53425355 || get32(csw + 4) != tag || csw[12] == 2) {
        Recover(ext);
        return STATUS_IO_DEVICE_ERROR;
    }
    return csw[12] == 0 ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
}

// The sense key and additional sense code of the last failed command.
std::pair<UCHAR, UCHAR> RequestSense(StorageFdoExt* ext)
{
    UCHAR cdb[6] = {0x03, 0, 0, 0, 18, 0};
    UCHAR sense[18] = {};
    ULONG moved = 0;
    if (!NT_SUCCESS(Scsi(ext, cdb, sizeof(cdb), sense, sizeof(sense), true, &moved)) ||
        moved < 13) {
        return {0, 0};
    }
    return {UCHAR(sense[2] & 0x0F), sense[12]};
}

NTSTATUS ReadCapacity(StorageFdoExt* ext)
{
    UCHAR inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    UCHAR data[36];
    ULONG moved = 0;
    NTSTATUS status = Scsi(ext, inquiry, sizeof(inquiry), data, sizeof(data), true, &moved);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UCHAR capacity[10] = {0x25};
    status = Scsi(ext, capacity, sizeof(capacity), data, 8, true, &moved);
    if (status == STATUS_IO_DEVICE_ERROR && RequestSense(ext) == std::pair<UCHAR, UCHAR>{2, 0x3A}) {
        ext->noMedium = true;  // NOT READY, MEDIUM NOT PRESENT: an empty reader
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (moved != 8) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    ext->blocks = (ULONG(data[0]) << 24 | ULONG(data[1]) << 16 | ULONG(data[2]) << 8 | data[3]) + 1;
    ext->blockSize = ULONG(data[4]) << 24 | ULONG(data[5]) << 16 | ULONG(data[6]) << 8 | data[7];
    return ext->blockSize != 0 ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
}

// The storage interface's UAS setting, as UASPStor prefers it: selected, its pipes told
// apart by their pipe usage descriptors. A device without one stays with Bulk-Only.
NTSTATUS SelectUas(StorageFdoExt* ext, const std::vector<uint8_t>& config, PURB select)
{
    std::optional<ConfigurationInfo> info = ParseConfiguration(config);
    if (!info) {
        return STATUS_SUCCESS;
    }
    const InterfaceSetting* uas = nullptr;
    for (const InterfaceSetting& s : info->settings) {
        const USB_INTERFACE_DESCRIPTOR& d = s.descriptor;
        if (d.bInterfaceNumber == ext->interfaceNumber &&
            d.bInterfaceClass == USB_DEVICE_CLASS_STORAGE && d.bInterfaceSubClass == 0x06 &&
            d.bInterfaceProtocol == 0x62) {
            uas = &s;
            break;
        }
    }
    // A UAS setting without endpoints has no pipes to select: the request's size for none
    // would wrap (it counts one pipe in the fixed part).
    if (uas == nullptr || uas->endpoints.empty()) {
        return STATUS_SUCCESS;
    }
    auto pipes = ULONG(uas->endpoints.size());
    std::vector<ULONGLONG> buffer(GET_SELECT_INTERFACE_REQUEST_SIZE(pipes) / 8 + 1, 0);
    auto* urb = reinterpret_cast<PURB>(buffer.data());
    auto& request = urb->UrbSelectInterface;
    request.Hdr.Length = USHORT(GET_SELECT_INTERFACE_REQUEST_SIZE(pipes));
    request.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    request.ConfigurationHandle = select->UrbSelectConfiguration.ConfigurationHandle;
    request.Interface.Length = USHORT(GET_USBD_INTERFACE_SIZE(pipes));
    request.Interface.InterfaceNumber = ext->interfaceNumber;
    request.Interface.AlternateSetting = uas->descriptor.bAlternateSetting;
    for (ULONG p = 0; p < pipes; ++p) {
        request.Interface.Pipes[p].MaximumTransferSize = kMaxTransfer;
    }
    NTSTATUS status = SubmitUrbSync(ext->lower, urb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    USBD_PIPE_HANDLE found[5] = {};
    for (ULONG p = 0; p < request.Interface.NumberOfPipes && p < pipes; ++p) {
        for (const EndpointInfo& e : uas->endpoints) {
            if (e.descriptor.bEndpointAddress == request.Interface.Pipes[p].EndpointAddress &&
                e.pipeUsage >= kCommandPipe && e.pipeUsage <= kDataOutPipe) {
                found[e.pipeUsage] = request.Interface.Pipes[p].PipeHandle;
            }
        }
    }
    ext->command = found[kCommandPipe];
    ext->status = found[kStatusPipe];
    ext->bulkIn = found[kDataInPipe];
    ext->bulkOut = found[kDataOutPipe];
    ext->uas = true;
    return STATUS_SUCCESS;
}

NTSTATUS StartStorage(StorageFdoExt* ext)
{
    std::vector<uint8_t> config;
    PURB select = nullptr;
    NTSTATUS status = SelectFirstConfiguration(ext->lower, config, &select);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The mass-storage interface and its two bulk pipes.
    auto* info = &select->UrbSelectConfiguration.Interface;
    auto* end = reinterpret_cast<PUCHAR>(select) + select->UrbHeader.Length;
    for (; reinterpret_cast<PUCHAR>(info) < end && info->Length != 0;
         info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) +
                                                              info->Length)) {
        if (info->Class != USB_DEVICE_CLASS_STORAGE) {
            continue;
        }
        ext->interfaceNumber = info->InterfaceNumber;
        for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
            const USBD_PIPE_INFORMATION& pipe = info->Pipes[p];
            if (pipe.PipeType != UsbdPipeTypeBulk) {
                continue;
            }
            (USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress) ? ext->bulkIn : ext->bulkOut) =
                pipe.PipeHandle;
        }
        break;
    }
    status = SelectUas(ext, config, select);
    ExFreePool(select);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (ext->bulkIn == nullptr || ext->bulkOut == nullptr ||
        (ext->uas && (ext->command == nullptr || ext->status == nullptr))) {
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    return ReadCapacity(ext);
}

NTSTATUS ReadWrite(StorageFdoExt* ext, PIRP irp, bool write)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG length = stack->Parameters.Read.Length;
    LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
    auto* buffer =
        static_cast<PUCHAR>(irp->MdlAddress != nullptr   ? irp->MdlAddress->MappedSystemVa
                            : irp->UserBuffer != nullptr ? irp->UserBuffer
                                                         : irp->AssociatedIrp.SystemBuffer);
    if (!ext->started) {
        return Complete(irp, STATUS_DEVICE_NOT_READY);
    }
    if (ext->noMedium) {
        return Complete(irp, STATUS_NO_MEDIA_IN_DEVICE);
    }
    if (buffer == nullptr || offset < 0 || length % ext->blockSize != 0 ||
        offset % ext->blockSize != 0 ||
        ULONGLONG(offset) / ext->blockSize + length / ext->blockSize > ext->blocks) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    KeWaitForSingleObject(&ext->commandLock, Executive, KernelMode, FALSE, nullptr);
    ULONG done = 0;
    NTSTATUS status = STATUS_SUCCESS;
    while (done < length && NT_SUCCESS(status)) {
        ULONG chunk = std::min(length - done, kMaxTransfer - kMaxTransfer % ext->blockSize);
        ULONG lba = ULONG((ULONGLONG(offset) + done) / ext->blockSize);
        USHORT count = USHORT(chunk / ext->blockSize);
        UCHAR cdb[10] = {UCHAR(write ? 0x2A : 0x28),
                         0,
                         UCHAR(lba >> 24),
                         UCHAR(lba >> 16),
                         UCHAR(lba >> 8),
                         UCHAR(lba),
                         0,
                         UCHAR(count >> 8),
                         UCHAR(count),
                         0};
        ULONG moved = 0;
        status = Scsi(ext, cdb, sizeof(cdb), buffer + done, chunk, !write, &moved);
        if (NT_SUCCESS(status)) {
            done += chunk;
        }
    }
    KeSetEvent(&ext->commandLock, IO_NO_INCREMENT, FALSE);
    return Complete(irp, status, done);
}

NTSTATUS StoragePnp(StorageFdoExt* ext, PIRP irp)
{
    return FunctionPnp(ext->lower, irp,
                       {[ext] {
                            NTSTATUS status = StartStorage(ext);
                            ext->started = NT_SUCCESS(status);
                            return status;
                        },
                        nullptr, nullptr, [ext] { ext->started = false; },
                        [ext](PIRP remove) { return RemoveFunctionDevice(ext, remove); }});
}

NTSTATUS StorageDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    StorageFdoExt* ext = ExtOf(device);
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_PNP:
        return StoragePnp(ext, irp);
    case IRP_MJ_POWER:
        return PassDownPower(ext->lower, irp);
    case IRP_MJ_READ:
        return ReadWrite(ext, irp, false);
    case IRP_MJ_WRITE:
        return ReadWrite(ext, irp, true);
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    default:
        return PassDown(ext->lower, irp);
    }
}

// Sends a read or write to the top of the device's stack and waits for it.
NTSTATUS BlockIo(PDEVICE_OBJECT pdo, ULONG major, LONGLONG byteOffset, PVOID data, ULONG length)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER offset;
    offset.QuadPart = byteOffset;
    PIRP irp = IoBuildSynchronousFsdRequest(major, top, data, length, &offset, &event, &iosb);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    ObDereferenceObject(top);
    return status;
}

// The storage driver's FDO in the device's stack, or null.
StorageFdoExt* StorageOf(PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = FunctionDeviceOf(pdo, ExtKind::StorageFdo, StorageDispatch);
    return fdo != nullptr ? ExtOf(fdo) : nullptr;
}

// The block size reads and writes are made of: the medium's, or a sector's when there is
// none (the driver refuses them then).
ULONG BlockSizeOf(StorageFdoExt* ext)
{
    return ext->blockSize != 0 ? ext->blockSize : 512;
}

}  // namespace

NTSTATUS StorageDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction) {
        routine = StorageDispatch;
    }
    driver->DriverExtension->AddDevice = StorageAddDevice;
    return STATUS_SUCCESS;
}

NTSTATUS ReadBlocks(PDEVICE_OBJECT pdo, uint64_t lba, uint32_t blocks, std::vector<uint8_t>& data)
{
    StorageFdoExt* storage = StorageOf(pdo);
    if (storage == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    ULONG blockSize = BlockSizeOf(storage);
    data.assign(size_t(blocks) * blockSize, 0);
    NTSTATUS status =
        BlockIo(pdo, IRP_MJ_READ, LONGLONG(lba * blockSize), data.data(), ULONG(data.size()));
    if (!NT_SUCCESS(status)) {
        data.clear();
    }
    return status;
}

NTSTATUS WriteBlocks(PDEVICE_OBJECT pdo, uint64_t lba, const std::vector<uint8_t>& data)
{
    StorageFdoExt* storage = StorageOf(pdo);
    if (storage == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    ULONG blockSize = BlockSizeOf(storage);
    std::vector<uint8_t> padded = data;
    padded.resize((data.size() + blockSize - 1) / blockSize * blockSize, 0);
    return BlockIo(pdo, IRP_MJ_WRITE, LONGLONG(lba * blockSize), padded.data(),
                   ULONG(padded.size()));
}

}  // namespace winsim::usb
