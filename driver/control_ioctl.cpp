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

// The controls that carry the service's questions and answers, and its start and stop.
BOOLEAN IsServiceControl(ULONG Code)
{
    return Code == IOCTL_OLMARDC_SERVICE_START || Code == IOCTL_OLMARDC_SERVICE_STOP ||
           Code == IOCTL_OLMARDC_GET_REQUEST || Code == IOCTL_OLMARDC_SET_ACTION;
}

BOOLEAN IsKnownControl(ULONG Code)
{
    return IsServiceControl(Code) || Code == IOCTL_OLMARDC_SET_LOG_LEVEL ||
           Code == IOCTL_OLMARDC_SET_POLICY_STAMP || Code == IOCTL_OLMARDC_RESET_DEVICES;
}

// The codes are FILE_ANY_ACCESS (a service relies on their values), so the I/O manager
// checks nothing of the handle: the service's controls need a handle opened for reading
// and writing, the setters one opened for writing. A handle opened with no access, or
// duplicated down to none, drives nothing.
NTSTATUS CheckHandleAccess(PIRP Irp, ULONG Code)
{
    ULONG required =
        IsServiceControl(Code) ? FILE_READ_ACCESS | FILE_WRITE_ACCESS : FILE_WRITE_ACCESS;
    NTSTATUS status = IoValidateDeviceIoControlAccess(Irp, required);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Control 0x%08X refused, the handle lacks access: 0x%X", Code, status);
    }
    return status;
}

// Two opens starting at once: only one compare-exchange finds no service. The owner is
// set before ServiceConnected, so nothing is sent to a service before its owner is known.
NTSTATUS StartService(DeviceExtension* Extension, PFILE_OBJECT FileObject)
{
    PFILE_OBJECT owner = static_cast<PFILE_OBJECT>(InterlockedCompareExchangePointer(
        reinterpret_cast<PVOID volatile*>(&Extension->ServiceFileObject), FileObject, NULL));
    if (owner != NULL && owner != FileObject) {
        OlmarDcLog(LogError, "Service start refused, another handle is connected: 0x%X",
                   STATUS_DEVICE_BUSY);
        return STATUS_DEVICE_BUSY;
    }
    WriteUCharNoFence(&Extension->ServiceConnected, 1);
    return STATUS_SUCCESS;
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
        OlmarDcLog(LogInfo, "Setting current policyStamp:%d", request->PolicyStamp);
        status = STATUS_SUCCESS;
    }
    OlmarDcInvalidateHubRelations();
    return status;
}

}  // namespace

extern "C" BOOLEAN OlmarDcDisconnectService(DeviceExtension* Extension, PFILE_OBJECT FileObject)
{
    // A stop and the cleanup of the same open can come at once: only one claims the
    // disconnect, and no other open can start before it has ended every request. The
    // leaving service keeps its name meanwhile, so a message completed into one of its
    // get-requests now reaches it as cancelled.
    PVOID volatile* owner = reinterpret_cast<PVOID volatile*>(&Extension->ServiceFileObject);
    PVOID leaving =
        reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(FileObject) | OLMARDC_SERVICE_LEAVING);
    if (FileObject == NULL ||
        InterlockedCompareExchangePointer(owner, leaving, FileObject) != FileObject) {
        return FALSE;
    }
    // Cleared first: a request completed from now on reaches the service as cancelled.
    WriteUCharNoFence(&Extension->ServiceConnected, 0);
    OlmarDcCancelUnsentRequests(Extension);
    OlmarDcCancelSentRequests(Extension);
    InterlockedExchangePointer(owner, NULL);
    return TRUE;
}

extern "C" NTSTATUS OlmarDcControlDeviceControl(DeviceExtension* Extension, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (!IsKnownControl(code)) {
        OlmarDcLog(LogWarning, "This: IOCTL (%d) is unsupported!\n", static_cast<LONG>(code));
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    NTSTATUS status = CheckHandleAccess(Irp, code);
    if (!NT_SUCCESS(status)) {
        return Complete(Irp, status);
    }
    // Only the service's own open takes its questions, answers them or stops it; the
    // setters stay open to every handle with access.
    PFILE_OBJECT service = OlmarDcServiceOpen(Extension);
    if (code != IOCTL_OLMARDC_SERVICE_START && IsServiceControl(code) && service != NULL &&
        service != stack->FileObject) {
        OlmarDcLog(LogError, "Control 0x%08X refused, not the service's handle: 0x%X", code,
                   STATUS_ACCESS_DENIED);
        return Complete(Irp, STATUS_ACCESS_DENIED);
    }
    switch (code) {
    case IOCTL_OLMARDC_SERVICE_START:
        return Complete(Irp, StartService(Extension, stack->FileObject));
    case IOCTL_OLMARDC_SERVICE_STOP:
        OlmarDcDisconnectService(Extension, stack->FileObject);
        return Complete(Irp, STATUS_SUCCESS);
    case IOCTL_OLMARDC_GET_REQUEST:
        return OlmarDcPendServiceIrp(Extension, Irp);
    case IOCTL_OLMARDC_SET_ACTION:
        return OlmarDcSetUsbAction(Extension, Irp);
    case IOCTL_OLMARDC_SET_LOG_LEVEL:
        return Complete(Irp, SetLogLevel(Irp, stack));
    case IOCTL_OLMARDC_SET_POLICY_STAMP:
        return Complete(Irp, SetPolicyStamp(Irp, stack));
    default:  // IOCTL_OLMARDC_RESET_DEVICES
        return Complete(Irp, OlmarDcResetAllHubs());
    }
}
