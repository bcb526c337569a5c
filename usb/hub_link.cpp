// The device-interface symbolic link of a hub, which the hub interface device hands out.
#include "olmardc.h"
#include "diag/diagnostics.h"
#include "usb/usb_inspection.h"

namespace {

// GUID_DEVINTERFACE_USB_HUB, spelled out: the kit's header defines it only for a file
// compiled with INITGUID.
const GUID kUsbHubInterface = {
    0xf18a0e88, 0xc30c, 0x11d0, {0x88, 0x15, 0x00, 0xa0, 0xc9, 0x06, 0xbe, 0xd8}};

}  // namespace

extern "C" PWSTR OlmarDcGetHubSymbolicLink(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT pdo = NULL;
    NTSTATUS status = OlmarDcGetDevicePdo(DeviceObject, &pdo);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to get hub PDO!");
        return NULL;
    }
    PWSTR links = NULL;
    status = IoGetDeviceInterfaces(&kUsbHubInterface, pdo, 0, &links);
    ObDereferenceObject(pdo);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to get device interfaces! 0x%X", status);
        return NULL;
    }
    return links;
}
