// The generic function driver (the simulation's usbccgp, HidUsb and other class drivers):
// selects the device's first configuration at start and passes everything else down. Like
// a HID driver's continuous reader, it reads the first interrupt IN pipe for the host.
#include "drivers/drivers.h"

namespace winsim::usb {
namespace {

// Per-device state, made by GenericAddDevice. The start callback in GenericDispatch fills
// interruptIn, and ReadInterrupt reads it from outside the dispatch path.
struct GenericFdoExt {
    ExtHeader header{ExtKind::GenericFdo};
    PDEVICE_OBJECT self = nullptr, pdo = nullptr, lower = nullptr;
    USBD_PIPE_HANDLE interruptIn = nullptr;  // null when the device has none
};

NTSTATUS GenericAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    // The member defaults are all the extension needs before start, so the pointer is dropped
    // here; interruptIn stays null until a configuration is selected.
    GenericFdoExt* ext = nullptr;
    return AddFunctionDevice(driver, pdo, FILE_DEVICE_UNKNOWN, 0, &ext);
}

NTSTATUS GenericDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto* ext = static_cast<GenericFdoExt*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_POWER) {
        return PassDownPower(ext->lower, irp);
    }
    if (stack->MajorFunction != IRP_MJ_PNP) {
        return PassDown(ext->lower, irp);
    }
    // The three null callbacks are the ones HubPnp fills with its started check, bus relations and
    // stop: this driver has no children to report and no transfer of its own to end.
    return FunctionPnp(ext->lower, irp,
                       {[ext] {
                            std::vector<uint8_t> config;
                            PURB select = nullptr;
                            NTSTATUS status = SelectFirstConfiguration(ext->lower, config, &select);
                            // Tests the URB, not the status, because the URB is what has to be
                            // freed. The pipe handle is copied out first, since the pipe list goes
                            // with the pool block.
                            if (select != nullptr) {
                                ext->interruptIn = FindPipe(select, UsbdPipeTypeInterrupt, true);
                                ExFreePool(select);
                            }
                            return status;
                        },
                        nullptr, nullptr, nullptr,
                        [ext](PIRP remove) { return RemoveFunctionDevice(ext, remove); }});
}

}  // namespace

NTSTATUS GenericDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction) {
        routine = GenericDispatch;
    }
    driver->DriverExtension->AddDevice = GenericAddDevice;
    return STATUS_SUCCESS;
}

NTSTATUS ReadInterrupt(PDEVICE_OBJECT pdo, std::vector<uint8_t>& report)
{
    PDEVICE_OBJECT fdo = FunctionDeviceOf(pdo, ExtKind::GenericFdo, GenericDispatch);
    auto* ext = fdo != nullptr ? static_cast<GenericFdoExt*>(fdo->DeviceExtension) : nullptr;
    // No function device and a device without an interrupt IN pipe give the caller the same error,
    // and report is left as it was.
    if (ext == nullptr || ext->interruptIn == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Room for 64 bytes, cut afterwards to what arrived: an 8-byte report leaves a size of 8, and
    // a failed transfer leaves the vector empty.
    report.assign(64, 0);
    ULONG moved = 0;
    NTSTATUS status = PipeTransfer(ext->lower, ext->interruptIn, report.data(),
                                   ULONG(report.size()), true, &moved);
    report.resize(NT_SUCCESS(status) ? moved : 0);
    return status;
}

}  // namespace winsim::usb
