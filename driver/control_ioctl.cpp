// The control device's I/O control interface.
#include "olmardc.h"
#include "driver/frame.h"

// Not built yet: every code is refused as not implemented.
extern "C" NTSTATUS OlmarDcControlDeviceControl(DeviceExtension* Extension, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Extension);
    OlmarDcCompleteRequest(Irp, STATUS_NOT_IMPLEMENTED, 0);
    return STATUS_NOT_IMPLEMENTED;
}
