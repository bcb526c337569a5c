// Action queries and notifications to the policy service, and the search for the child
// entry that names a PDO.
#include "olmardc.h"
#include "service/service_channel.h"
#include "hub/hub_filtering.h"
#include "diag/diagnostics.h"

namespace {

// The control device, read once: it may be deleted (ControlDevice cleared) at any time,
// but not while a caller holds its remove lock.
PDEVICE_OBJECT CurrentControlDevice()
{
    // Swapping NULL for NULL never changes the pointer, so this is just an atomic read. Callers
    // work on the returned value because a second read could give a different answer.
    return static_cast<PDEVICE_OBJECT>(InterlockedCompareExchangePointer(
        reinterpret_cast<PVOID volatile*>(&ControlDevice), NULL, NULL));
}

DeviceExtension* ExtensionOf(PDEVICE_OBJECT Device)
{
    return static_cast<DeviceExtension*>(Device->DeviceExtension);
}

// Selects only the text and level of the log lines in WaitForOutcome. Status and list handling are
// the same for both.
enum class Waiter { Query, InstanceId };

// Waits for the request's outcome, takes it out of whichever list its state implies and
// logs it; STATUS_SUCCESS only when the service answered. Both channel locks are held
// while the state is read, so no reply or stop can change it meanwhile.
NTSTATUS WaitForOutcome(DeviceExtension* Control, ServiceRequest* Request, Waiter Who)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = SERVICE_REPLY_TIMEOUT;
    // The wait's own result is ignored: Request->State, read under the locks below, decides. An
    // answer that lands just after the timeout but before the locks are taken therefore still
    // counts as an answer.
    KeWaitForSingleObject(&Request->CompletionEvent, Executive, KernelMode, FALSE, &timeout);

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // UnsentLock is taken before SentLock and released after it. Code that needs both must keep
    // this order, or two threads could each hold one and wait for the other.
    ExAcquireFastMutex(&Control->UnsentLock);
    ExAcquireFastMutex(&Control->SentLock);
    switch (Request->State) {
    case REQUEST_STATE_ANSWERED:
        if (Who == Waiter::Query) {
            OlmarDcLog(LogInfo, "Request Completed action:%d", static_cast<LONG>(Request->Action));
        } else {
            OlmarDcLog(LogInfo, "Request Completed");
        }
        status = STATUS_SUCCESS;
        break;
    // Delivered but never answered. The creator frees the request as soon as this function
    // returns, so it must leave the sent list here, or a late reply would find freed memory.
    case REQUEST_STATE_SENT:
        RemoveEntryList(&Request->SentLink);
        OlmarDcLog(Who == Waiter::Query ? LogInfo : LogError, "Request timed out");
        break;
    // Still parked, since no service IRP came to carry it. It is unlinked through UnsentLink, for
    // the same reason as a sent one.
    case REQUEST_STATE_NEW:
        RemoveEntryList(&Request->UnsentLink);
        OlmarDcLog(LogError, "Request timed out no pending IRP found");
        break;
    // Nothing is unlinked for this state or for ANSWERED and FAILED, so whoever sets one of them
    // must already have taken the request off its list. The status stays STATUS_UNSUCCESSFUL.
    case REQUEST_STATE_CANCELLED:
        OlmarDcLog(LogInfo, "Service shutting down request cancelled");
        break;
    case REQUEST_STATE_FAILED:
        if (Who == Waiter::Query) {
            OlmarDcLog(LogError, "Error occured while querying USB action");
        } else {
            OlmarDcLog(LogError, "Request Failed");
        }
        break;
    default:
        break;
    }
    ExReleaseFastMutex(&Control->SentLock);
    ExReleaseFastMutex(&Control->UnsentLock);
    return status;
}

// A connected service's control device, with its remove lock held (no tag); NULL with the
// status to return otherwise. ControlDeviceLock, held shared from the read of ControlDevice
// until the remove lock is taken, keeps a stop and the last close from deleting the device
// in between; the lock is released at once, so a caller may wait on the device after.
DeviceExtension* AcquireConnectedControl(NTSTATUS* Status)
{
    KeEnterCriticalRegion();
    ExAcquireResourceSharedLite(&ControlDeviceLock, TRUE);
    PDEVICE_OBJECT device = CurrentControlDevice();
    BOOLEAN running = device != NULL && ReadUCharNoFence(&ExtensionOf(device)->ServiceConnected);
    DeviceExtension* control = running ? ExtensionOf(device) : NULL;
    *Status = running ? IoAcquireRemoveLock(&control->RemoveLock, NULL) : STATUS_UNSUCCESSFUL;
    ExReleaseResourceLite(&ControlDeviceLock);
    KeLeaveCriticalRegion();
    if (!running) {
        OlmarDcLog(LogInfo, "Olmar service not running");
        return NULL;
    }
    if (!NT_SUCCESS(*Status)) {
        OlmarDcLog(LogError, "Failed to acquire remove lock 0x%X", *Status);
        return NULL;
    }
    return control;
}

// The driver could not put its question to a service that is there: with a policy in force
// the device is blocked, not let through, until a later update gets an answer.
void BlockUnasked(ChildEntry* Entry, const DeviceExtension* Control, NTSTATUS Status)
{
    if (!ReadUCharNoFence(&Control->ServiceConnected) || Status == STATUS_CANCELLED) {
        return;  // the service left meanwhile: no answer to be had
    }
    OlmarDcLog(LogError, "Blocking device pdo=0x%p: its query could not be sent 0x%X",
               Entry->ChildPdo, Status);
    Entry->Action = USB_ACTION_BLOCK;
}

}  // namespace

extern "C" NTSTATUS OlmarDcQueryUsbAction(ChildEntry* Entry, BOOLEAN IsNewDevice)
{
    if (Entry == NULL || Entry->DeviceInfo == NULL) {
        OlmarDcLog(LogError, "Invalid parameter");
        return STATUS_INVALID_PARAMETER;
    }
    // The child filter keeps the last decision until this one settles, so a restricted
    // device is not let write while its question waits for the service.
    Entry->Action = USB_ACTION_ALLOW;
    NTSTATUS status;
    DeviceExtension* control = AcquireConnectedControl(&status);
    if (control == NULL) {
        OlmarDcPublishChildAction(Entry);
        return status;
    }
    ServiceRequest* request = NULL;
    status = OlmarDcCreateServiceRequest(Entry->DeviceInfo, &Entry->DeviceGuid,
                                         IsNewDevice ? SVC_REQUEST_ATTACHED : SVC_REQUEST_REQUERY,
                                         &request);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to create Request object error: 0x%X", status);
        BlockUnasked(Entry, control, status);
        goto Exit;
    }
    status = OlmarDcDeliverServiceRequest(control, request);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to complete the pending IRP request 0x%X", status);
        BlockUnasked(Entry, control, status);
        goto Exit;
    }
    status = WaitForOutcome(control, request, Waiter::Query);
    if (NT_SUCCESS(status)) {
        Entry->Action = request->Action;
        Entry->Answered = 1;
        Entry->AnsweredStamp = request->PolicyStamp;
    }

Exit:
    OlmarDcPublishChildAction(Entry);
    IoReleaseRemoveLock(&control->RemoveLock, NULL);
    if (request != NULL) {
        ExFreePoolWithTag(request, 0);
    }
    return status;
}

extern "C" NTSTATUS OlmarDcNotifyInstanceId(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo,
                                            PUNICODE_STRING InstanceId)
{
    // With no control device at all the result is STATUS_INVALID_PARAMETER. One that exists
    // without a connected service gives STATUS_UNSUCCESSFUL from AcquireConnectedControl.
    if (DriverObject == NULL || Pdo == NULL || InstanceId == NULL ||
        CurrentControlDevice() == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    DeviceExtension* control = AcquireConnectedControl(&status);
    if (control == NULL) {
        return status;
    }
    ServiceRequest* request = NULL;
    GUID guid;
    // This is the same DeviceGuid that OlmarDcQueryUsbAction sends, so both messages name the
    // device by one identifier. The hub's list lock is released again before the request is
    // delivered.
    status = OlmarDcFindChildGuid(DriverObject, Pdo, &guid);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to find device with pdo 0x%p", Pdo);
        goto Exit;
    }
    request = OlmarDcAllocateServiceRequest(&guid, SVC_REQUEST_INSTANCE_ID);
    if (request == NULL) {
        OlmarDcLog(LogError, "Failed to allocate memory");
        status = STATUS_NO_MEMORY;
        goto Exit;
    }
    // Length is in bytes: "AB" with its NUL is 3 characters, so 6. The text is borrowed, not
    // copied, which works because this function waits and then frees the request before the caller
    // gets its buffer back.
    request->InstanceIdLength = InstanceId->Length;
    request->InstanceId = InstanceId->Buffer;
    status = OlmarDcDeliverServiceRequest(control, request);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to complete the pending IRP request 0x%X", status);
        goto Exit;
    }
    status = WaitForOutcome(control, request, Waiter::InstanceId);

Exit:
    IoReleaseRemoveLock(&control->RemoveLock, NULL);
    if (request != NULL) {
        ExFreePoolWithTag(request, 0);
    }
    return status;
}

extern "C" NTSTATUS OlmarDcNotifyDeviceRemoval(UsbDeviceInfo* DeviceInfo, const GUID* Guid,
                                               PBOOLEAN Queued)
{
    *Queued = FALSE;
    if (DeviceInfo == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    DeviceExtension* control = AcquireConnectedControl(&status);
    if (control == NULL) {
        return status;
    }
    ServiceRequest* request = NULL;
    status = OlmarDcCreateServiceRequest(DeviceInfo, Guid, SVC_REQUEST_REMOVED, &request);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to create notify object error 0x%X", status);
    } else {
        BOOLEAN dropped = FALSE;
        ExAcquireFastMutex(&control->UnsentLock);
        PIRP irp = OlmarDcTakeServiceIrp(control);
        if (irp == NULL && !control->ServiceConnected) {
            // The service stopped after this notice found it, and the stop has emptied the
            // list already: parked now, the notice would wait for a later session's
            // get-request. It goes as the stop's own notices went.
            dropped = TRUE;
        } else if (irp == NULL) {
            InsertTailList(&control->UnsentRequests, &request->UnsentLink);
            *Queued = TRUE;
            request = NULL;  // the queue owns it, and the description with it
        } else {
            status = OlmarDcCompleteServiceIrp(irp, request);
            if (!NT_SUCCESS(status)) {
                OlmarDcLog(LogError, "Failed to notify svc error:0x%X", status);
            }
        }
        ExReleaseFastMutex(&control->UnsentLock);
        if (dropped) {
            OlmarDcLog(LogInfo, "Service stopped: removal notice event id:%lu dropped",
                       request->EventId);
        }
        if (request != NULL) {
            ExFreePoolWithTag(request, 0);
        }
    }
    IoReleaseRemoveLock(&control->RemoveLock, NULL);
    return status;
}

// Each hub's ChildListLock is taken shared, one hub at a time and never with the channel's
// locks, so a search waits while a hub is in the middle of its bus-relations update.
namespace {

struct GuidSearch {
    PDEVICE_OBJECT Pdo;
    GUID* Guid;
};

// TRUE ends the search, FALSE moves on to the next entry. The GUID is copied out because the entry
// may go away once the list lock is released.
BOOLEAN CopyGuidOfPdo(ChildEntry* Entry, PVOID Context)
{
    GuidSearch* search = static_cast<GuidSearch*>(Context);
    if (Entry->ChildPdo != search->Pdo) {
        return FALSE;
    }
    *search->Guid = Entry->DeviceGuid;
    return TRUE;
}

}  // namespace

extern "C" BOOLEAN OlmarDcSearchChildLists(PDRIVER_OBJECT DriverObject, OLMARDC_CHILD_VISITOR Visit,
                                           PVOID Context)
{
    PDEVICE_OBJECT* devices = NULL;
    ULONG count = 0;
    BOOLEAN found = FALSE;
    NTSTATUS status = OlmarDcGetDeviceObjectList(DriverObject, &devices, &count);
    if (NT_SUCCESS(status) && count == 0) {
        OlmarDcLog(LogError, "Failed to get device Object");
    }
    if (!NT_SUCCESS(status) || devices == NULL) {
        return FALSE;
    }
    for (ULONG i = 0; i < count; ++i) {
        DeviceExtension* extension = ExtensionOf(devices[i]);
        // A child filter whose device proved a hub keeps that hub's children itself.
        BOOLEAN filter = extension->Signature == OLMARDC_SIGNATURE_HUB_FILTER ||
                         extension->Signature == OLMARDC_SIGNATURE_CHILD_FILTER;
        if (!found && filter && NT_SUCCESS(IoAcquireRemoveLock(&extension->RemoveLock, NULL))) {
            FilterContext* context = extension->Context;
            if (context == NULL ||
                (extension->Signature == OLMARDC_SIGNATURE_CHILD_FILTER && context->IsHub != 1)) {
                IoReleaseRemoveLock(&extension->RemoveLock, NULL);
                ObDereferenceObject(devices[i]);
                continue;
            }
            KeEnterCriticalRegion();
            ExAcquireResourceSharedLite(&context->ChildListLock, TRUE);
            for (PLIST_ENTRY link = context->Children.Flink; link != &context->Children;
                 link = link->Flink) {
                if (Visit(CONTAINING_RECORD(link, ChildEntry, Link), Context)) {
                    found = TRUE;
                    break;
                }
            }
            ExReleaseResourceLite(&context->ChildListLock);
            KeLeaveCriticalRegion();
            IoReleaseRemoveLock(&extension->RemoveLock, NULL);
        }
        ObDereferenceObject(devices[i]);
    }
    ExFreePoolWithTag(devices, 0);
    return found;
}

extern "C" NTSTATUS OlmarDcFindChildGuid(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo,
                                         GUID* Guid)
{
    GuidSearch search = {Pdo, Guid};
    if (!OlmarDcSearchChildLists(DriverObject, CopyGuidOfPdo, &search)) {
        OlmarDcLog(LogError, "Failed to get the Device node for Device Object 0x%p", Pdo);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS OlmarDcGetDeviceObjectList(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT** List,
                                               PULONG Count)
{
    *List = NULL;
    *Count = 0;
    ULONG count = 0;
    // The first call passes no buffer and only asks for the number of devices, so
    // STATUS_BUFFER_TOO_SMALL is the expected result here.
    NTSTATUS status = IoEnumerateDeviceObjectList(DriverObject, NULL, 0, &count);
    if (status != STATUS_SUCCESS && status != STATUS_BUFFER_TOO_SMALL) {
        OlmarDcLog(LogError, "Failed to get device list object error 0x%X", status);
        return status;
    }
    if (count == 0) {
        OlmarDcLog(LogInfo, "No Device objects available");
        return status;
    }
    ULONG size = count * sizeof(PDEVICE_OBJECT);
    PDEVICE_OBJECT* list = static_cast<PDEVICE_OBJECT*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, size, OLMARDC_TAG_RECORD));
    if (list == NULL) {
        OlmarDcLog(LogError, "Failed to allocate memory");
        OlmarDcLog(LogError, "Failed to get device list object error 0x%X", STATUS_NO_MEMORY);
        return STATUS_NO_MEMORY;
    }
    // This call references each device it stores and writes count again. The new count is the one
    // handed out, since a device may have gone since the first call.
    status = IoEnumerateDeviceObjectList(DriverObject, list, size, &count);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to get device list object error 0x%X", status);
        ExFreePoolWithTag(list, 0);
        return status;
    }
    *List = list;
    *Count = count;
    return status;
}
