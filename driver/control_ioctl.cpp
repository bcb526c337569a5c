// The control device's I/O control interface: what the policy service sends it.
#include "olmardc.h"
#include "driver/frame.h"
#include "diag/diagnostics.h"
#include "hub/hub_filtering.h"
#include "service/service_channel.h"

namespace {

NTSTATUS Complete(PIRP Irp, NTSTATUS Status)
{
    OlmarDcCompleteRequest(Irp, Status, 0);
    return Status;
}

NTSTATUS SetLogLevel(PIRP Irp, PIO_STACK_LOCATION Stack)
{
    const LogLevelRequest* request = static_cast<LogLevelRequest*>(Irp->AssociatedIrp.SystemBuffer);
    ULONG length = Stack->Parameters.DeviceIoControl.InputBufferLength;
    if (request == NULL || length < sizeof(LogLevelRequest) || length < request->Size ||
        request->Level > 5) {
        return STATUS_INVALID_PARAMETER;
    }
    InterlockedExchange(&CurrentLogLevel, static_cast<LONG>(request->Level));
    OlmarDcLog(LogInfo, "Setting current log level:%d", static_cast<LONG>(request->Level));
    return STATUS_SUCCESS;
}

// The stamp is stored before the re-enumeration is asked for, so every re-query that
// follows sees it; a refused stamp still has every listed hub asked again.
NTSTATUS SetPolicyStamp(PIRP Irp, PIO_STACK_LOCATION Stack)
{
    const PolicyStampRequest* request =
        static_cast<PolicyStampRequest*>(Irp->AssociatedIrp.SystemBuffer);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (request != NULL &&
        Stack->Parameters.DeviceIoControl.InputBufferLength >= sizeof(PolicyStampRequest) &&
        request->PolicyStamp >= 0) {
        InterlockedExchange(&GlobalHubList->PolicyStamp, request->PolicyStamp);
        OlmarDcLog(LogInfo, "Setting current policyStamp:%d", GlobalHubList->PolicyStamp);
        status = STATUS_SUCCESS;
    }
    OlmarDcInvalidateHubRelations();
    return status;
}

}  // namespace

extern "C" void OlmarDcDisconnectService(DeviceExtension* Extension)
{
    // Cleared first: a request completed from now on reaches the service as cancelled.
    if (Extension->ServiceConnected) {
        Extension->ServiceConnected = 0;
        Extension->ServiceFileObject = NULL;
        OlmarDcCancelUnsentRequests(Extension);
        OlmarDcCancelSentRequests(Extension);
    }
}

extern "C" NTSTATUS OlmarDcControlDeviceControl(DeviceExtension* Extension, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    switch (code) {
    case IOCTL_OLMARDC_SERVICE_START:
        Extension->ServiceFileObject = stack->FileObject;
        Extension->ServiceConnected = 1;
        return Complete(Irp, STATUS_SUCCESS);
    case IOCTL_OLMARDC_SERVICE_STOP:
        OlmarDcDisconnectService(Extension);
        return Complete(Irp, STATUS_SUCCESS);
    case IOCTL_OLMARDC_GET_REQUEST:
        return OlmarDcPendServiceIrp(Extension, Irp);
    case IOCTL_OLMARDC_SET_ACTION:
        return OlmarDcSetUsbAction(Extension, Irp);
    case IOCTL_OLMARDC_SET_LOG_LEVEL:
        return Complete(Irp, SetLogLevel(Irp, stack));
    case IOCTL_OLMARDC_SET_POLICY_STAMP:
        return Complete(Irp, SetPolicyStamp(Irp, stack));
    case IOCTL_OLMARDC_RESET_DEVICES:
        return Complete(Irp, OlmarDcResetAllHubs());
    default:
        OlmarDcLog(LogWarning, "This: IOCTL (%d) is unsupported!\n", static_cast<LONG>(code));
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}
