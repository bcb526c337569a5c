// The generic function driver (the simulation's usbccgp, HidUsb and other class drivers):
// selects the device's first configuration at start and passes everything else down.
#include "drivers/drivers.h"

namespace winsim::usb {
namespace {

struct GenericFdoExt {
    ExtHeader header{ExtKind::GenericFdo};
    PDEVICE_OBJECT self = nullptr, pdo = nullptr, lower = nullptr;
};

NTSTATUS GenericAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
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
    return FunctionPnp(ext->lower, irp,
                       {[ext] {
                            std::vector<uint8_t> config;
                            PURB select = nullptr;
                            NTSTATUS status = SelectFirstConfiguration(ext->lower, config, &select);
                            if (select != nullptr) {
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

}  // namespace winsim::usb
