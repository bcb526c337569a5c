// Hub filter attach and hub PnP.
#include "olmardc.h"
#include "hub/hub_filtering.h"

// Hub filtering is not built yet: the driver attaches to nothing, which leaves every stack
// it is offered unfiltered.
extern "C" NTSTATUS OlmarDcAddDevice(PDRIVER_OBJECT DriverObject,
                                     PDEVICE_OBJECT PhysicalDeviceObject)
{
    UNREFERENCED_PARAMETER(DriverObject);
    UNREFERENCED_PARAMETER(PhysicalDeviceObject);
    return STATUS_SUCCESS;
}

// Hub PnP handling is not built yet: requests pass down untouched.
extern "C" NTSTATUS OlmarDcHubPnp(DeviceExtension* Extension, PIO_STACK_LOCATION Stack, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Stack);
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Extension->LowerDevice, Irp);
}
