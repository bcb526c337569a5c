// The hub interface device and its I/O controls.
#include "olmardc.h"
#include "hub/hub_filtering.h"

// The hub interface device is not built yet: a hub gets none, which its records say with a
// NULL device.
extern "C" NTSTATUS OlmarDcCreateHubInterface(DeviceExtension* HubExtension, PDEVICE_OBJECT* Device,
                                              PUSHORT Number)
{
    UNREFERENCED_PARAMETER(HubExtension);
    *Device = NULL;
    *Number = 0;
    return STATUS_SUCCESS;
}

extern "C" void OlmarDcDeleteHubInterface(PDEVICE_OBJECT Device)
{
    UNREFERENCED_PARAMETER(Device);
}

// Not built yet: every code is refused as not implemented.
extern "C" NTSTATUS OlmarDcHubInterfaceIoctl(PIRP Irp, PIO_STACK_LOCATION Stack,
                                             DeviceExtension* HubExtension, HubRecord* Hub,
                                             BOOLEAN CallerIsOwner, PULONG_PTR Information)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Stack);
    UNREFERENCED_PARAMETER(HubExtension);
    UNREFERENCED_PARAMETER(Hub);
    UNREFERENCED_PARAMETER(CallerIsOwner);
    *Information = 0;
    return STATUS_NOT_IMPLEMENTED;
}
