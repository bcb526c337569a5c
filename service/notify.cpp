// Action queries and notifications to the policy service.
#include "olmardc.h"
#include "service/service_channel.h"

// The service channel is not built yet: no notice can be sent, the description stays the
// caller's.
extern "C" NTSTATUS OlmarDcNotifyDeviceRemoval(UsbDeviceInfo* DeviceInfo, const GUID* Guid,
                                               PBOOLEAN Queued)
{
    UNREFERENCED_PARAMETER(DeviceInfo);
    UNREFERENCED_PARAMETER(Guid);
    *Queued = FALSE;
    return STATUS_NOT_IMPLEMENTED;
}
