// The hub interface device's I/O controls.
#include "olmardc.h"
#include "hub/hub_filtering.h"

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
