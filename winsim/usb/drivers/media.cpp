// The media function driver (the simulation's WpdUsb, the MTP initiator): selects the
// device's configuration and finds the still-image interface's bulk pipes, then runs MTP
// transactions over them for the host: command container, data container, response.
// Transactions are one at a time, as on one PTP session.
#include <algorithm>
#include <cstring>

#include "drivers/drivers.h"
#include "hw/ptp.h"

namespace winsim::usb {
namespace {

constexpr ULONG kChunk = 64 * 1024;  // bytes asked per bulk IN transfer

struct MediaFdoExt {
    ExtHeader header{ExtKind::MediaFdo};
    PDEVICE_OBJECT self = nullptr, pdo = nullptr, lower = nullptr;
    bool started = false;
    USBD_PIPE_HANDLE bulkIn = nullptr, bulkOut = nullptr;
    ULONG transaction = 0;
    KEVENT transactionLock;  // a synchronisation event
};

NTSTATUS MediaAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    MediaFdoExt* ext = nullptr;
    NTSTATUS status = AddFunctionDevice(driver, pdo, FILE_DEVICE_UNKNOWN, 0, &ext);
    if (NT_SUCCESS(status)) {
        KeInitializeEvent(&ext->transactionLock, SynchronizationEvent, TRUE);
    }
    return status;
}

NTSTATUS StartMedia(MediaFdoExt* ext)
{
    std::vector<uint8_t> config;
    PURB select = nullptr;
    NTSTATUS status = SelectFirstConfiguration(ext->lower, config, &select);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The driver is installed for the still-image interface (a phone's vendor "MTP"
    // interface is found as the first one with bulk pipes).
    ext->bulkIn = FindPipe(select, UsbdPipeTypeBulk, true, USB_DEVICE_CLASS_IMAGE);
    ext->bulkOut = FindPipe(select, UsbdPipeTypeBulk, false, USB_DEVICE_CLASS_IMAGE);
    if (ext->bulkIn == nullptr || ext->bulkOut == nullptr) {
        ext->bulkIn = FindPipe(select, UsbdPipeTypeBulk, true);
        ext->bulkOut = FindPipe(select, UsbdPipeTypeBulk, false);
    }
    ExFreePool(select);
    return ext->bulkIn != nullptr && ext->bulkOut != nullptr ? STATUS_SUCCESS
                                                             : STATUS_DEVICE_CONFIGURATION_ERROR;
}

NTSTATUS Send(MediaFdoExt* ext, std::vector<uint8_t> container)
{
    ULONG moved = 0;
    NTSTATUS status = PipeTransfer(ext->lower, ext->bulkOut, container.data(),
                                   ULONG(container.size()), false, &moved);
    return NT_SUCCESS(status) && moved != container.size() ? STATUS_DEVICE_DATA_ERROR : status;
}

// One container from the device: the first transfer carries its length.
NTSTATUS Receive(MediaFdoExt* ext, std::vector<uint8_t>& container)
{
    container.clear();
    size_t total = ptp::kHeaderLength;
    while (container.size() < total) {
        std::vector<uint8_t> chunk(kChunk);
        ULONG moved = 0;
        NTSTATUS status = PipeTransfer(ext->lower, ext->bulkIn, chunk.data(), kChunk, true, &moved);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (moved == 0) {
            return STATUS_DEVICE_DATA_ERROR;
        }
        container.insert(container.end(), chunk.begin(), chunk.begin() + moved);
        total = ptp::Reader(container).U32();
        if (total < ptp::kHeaderLength) {
            return STATUS_DEVICE_DATA_ERROR;
        }
    }
    return container.size() == total ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
}

MtpResult Transaction(MediaFdoExt* ext, uint16_t operation, const std::vector<uint32_t>& params,
                      const std::vector<uint8_t>* dataOut)
{
    MtpResult result;
    if (!ext->started) {
        result.status = STATUS_DEVICE_NOT_READY;
        return result;
    }
    uint32_t transaction = ++ext->transaction;
    result.status = Send(ext, ptp::Container(ptp::ContainerType::Command, operation, transaction,
                                             ptp::Parameters(params)));
    if (NT_SUCCESS(result.status) && dataOut != nullptr) {
        result.status =
            Send(ext, ptp::Container(ptp::ContainerType::Data, operation, transaction, *dataOut));
    }
    std::vector<uint8_t> container;
    while (NT_SUCCESS(result.status)) {
        result.status = Receive(ext, container);
        if (!NT_SUCCESS(result.status)) {
            break;
        }
        ptp::Reader r(container, 4);
        auto type = ptp::ContainerType(r.U16());
        uint16_t code = r.U16();
        if (r.U32() != transaction) {
            result.status = STATUS_DEVICE_DATA_ERROR;
        } else if (type == ptp::ContainerType::Data) {
            result.data.assign(container.begin() + ptp::kHeaderLength, container.end());
        } else if (type == ptp::ContainerType::Response) {
            result.code = code;
            while (result.params.size() < (container.size() - ptp::kHeaderLength) / 4) {
                result.params.push_back(r.U32());
            }
            break;
        } else {
            result.status = STATUS_DEVICE_DATA_ERROR;
        }
    }
    return result;
}

NTSTATUS MediaDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto* ext = static_cast<MediaFdoExt*>(device->DeviceExtension);
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_PNP:
        return FunctionPnp(ext->lower, irp,
                           {[ext] {
                                NTSTATUS status = StartMedia(ext);
                                ext->started = NT_SUCCESS(status);
                                return status;
                            },
                            nullptr, nullptr, [ext] { ext->started = false; },
                            [ext](PIRP remove) { return RemoveFunctionDevice(ext, remove); }});
    case IRP_MJ_POWER:
        return PassDownPower(ext->lower, irp);
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return Complete(irp, STATUS_SUCCESS);
    default:
        return PassDown(ext->lower, irp);
    }
}

}  // namespace

NTSTATUS MediaDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction) {
        routine = MediaDispatch;
    }
    driver->DriverExtension->AddDevice = MediaAddDevice;
    return STATUS_SUCCESS;
}

MtpResult MtpTransaction(PDEVICE_OBJECT pdo, uint16_t operation,
                         const std::vector<uint32_t>& params, const std::vector<uint8_t>* dataOut)
{
    PDEVICE_OBJECT fdo = FunctionDeviceOf(pdo, ExtKind::MediaFdo, MediaDispatch);
    if (fdo == nullptr) {
        return MtpResult{STATUS_INVALID_DEVICE_REQUEST, 0, {}, {}};
    }
    auto* ext = static_cast<MediaFdoExt*>(fdo->DeviceExtension);
    KeWaitForSingleObject(&ext->transactionLock, Executive, KernelMode, FALSE, nullptr);
    MtpResult result = Transaction(ext, operation, params, dataOut);
    KeSetEvent(&ext->transactionLock, IO_NO_INCREMENT, FALSE);
    return result;
}

}  // namespace winsim::usb
