// Service messages and the request/reply exchange: requests are numbered, written as
// ServiceMessage into pended get-request IRPs or parked until one arrives, replies are
// paired by event id, and a service stop ends every outstanding request.
#include "olmardc.h"
#include "service/service_channel.h"
#include "diag/diagnostics.h"
#include "driver/frame.h"

namespace {

// Room for the longest text a delivery message names: an instance ID (at most 200
// characters) or a 127-character device string.
const ULONG kNarrowTextSize = 256;

// Copies UTF-16 text into an ASCII buffer (what the kernel's %S gives: '?' for what the
// code page cannot show), up to its NUL or MaxUnits. The delivery messages are written
// under UnsentLock, at APC_LEVEL, where the kernel's wide conversions may not be used.
void NarrowText(char* Out, const USHORT* Text, ULONG MaxUnits)
{
    ULONG n = 0;
    for (; n < MaxUnits && n + 1 < kNarrowTextSize && Text[n] != 0; ++n) {
        Out[n] = Text[n] < 0x80 ? static_cast<char>(Text[n]) : '?';
    }
    Out[n] = '\0';
}

void LogDelivery(const ServiceRequest* Request, const UNICODE_STRING* GuidText)
{
    char first[kNarrowTextSize];
    char second[kNarrowTextSize];
    char third[kNarrowTextSize];
    if (Request->RequestType == SVC_REQUEST_INSTANCE_ID) {
        NarrowText(first, reinterpret_cast<const USHORT*>(GuidText->Buffer),
                   GuidText->Length / sizeof(WCHAR));
        NarrowText(second, reinterpret_cast<const USHORT*>(Request->InstanceId),
                   Request->InstanceIdLength / sizeof(WCHAR));
        OlmarDcLog(LogInfo, "Update device with Id:%s Instance Id:%s", first, second);
        return;
    }
    const UsbDeviceInfo* info = Request->DeviceInfo;
    NarrowText(first, info->ProductName, USB_DEVICE_INFO_STRING_UNITS);
    NarrowText(second, info->ManufacturerName, USB_DEVICE_INFO_STRING_UNITS);
    NarrowText(third, info->SerialId, USB_DEVICE_INFO_STRING_UNITS);
    if (Request->RequestType == SVC_REQUEST_REMOVED) {
        OlmarDcLog(LogInfo,
                   "Notification Event to svc for removed USB, eventId: %lu,Product Name: %s, "
                   "Manufacturer Name:%s, SerialId: %s",
                   Request->EventId, first, second, third);
    } else {
        OlmarDcLog(LogInfo,
                   "Action queried to svc for Attached USB, eventId: %lu, Product Name: %s, "
                   "Manufacturer Name:%s, SerialId: %s",
                   Request->EventId, first, second, third);
    }
}

BOOLEAN ExpectsReply(const ServiceRequest* Request)
{
    return Request->RequestType != SVC_REQUEST_REMOVED;
}

// Frees a removal notice that nobody else holds, with the description it owns.
void FreeRemovalNotice(ServiceRequest* Request)
{
    if (Request->DeviceInfo != NULL) {
        ExFreePoolWithTag(Request->DeviceInfo, 0);
    }
    ExFreePoolWithTag(Request, 0);
}

}  // namespace

extern "C" NTSTATUS OlmarDcCreateServiceRequest(UsbDeviceInfo* DeviceInfo, const GUID* Guid,
                                                ULONG RequestType, ServiceRequest** Request)
{
    if (DeviceInfo == NULL || Request == NULL) {
        OlmarDcLog(LogError, "Invalid out parameter");
        return STATUS_INVALID_PARAMETER;
    }
    ServiceRequest* request = OlmarDcAllocateServiceRequest(Guid, RequestType);
    *Request = request;
    if (request == NULL) {
        return STATUS_NO_MEMORY;
    }
    request->DeviceInfo = DeviceInfo;
    return STATUS_SUCCESS;
}

extern "C" ServiceRequest* OlmarDcAllocateServiceRequest(const GUID* Guid, ULONG RequestType)
{
    ServiceRequest* request = static_cast<ServiceRequest*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ServiceRequest), OLMARDC_TAG_RECORD));
    if (request == NULL) {
        return NULL;
    }
    RtlZeroMemory(request, sizeof(ServiceRequest));
    request->EventId =
        static_cast<ULONG>(InterlockedIncrement(reinterpret_cast<volatile LONG*>(&NextEventId)));
    if (Guid != NULL) {
        request->RequestGuid = *Guid;
    }
    request->RequestType = RequestType;
    if (RequestType != SVC_REQUEST_REMOVED) {
        request->State = REQUEST_STATE_NEW;
        KeInitializeEvent(&request->CompletionEvent, NotificationEvent, FALSE);
    }
    if (RequestType == SVC_REQUEST_ATTACHED || RequestType == SVC_REQUEST_REQUERY) {
        request->Action = USB_ACTION_ALLOW;
    }
    return request;
}

extern "C" NTSTATUS OlmarDcCompleteServiceIrp(PIRP Irp, ServiceRequest* Request)
{
    NTSTATUS status = STATUS_SUCCESS;
    ULONG length = 0;
    PUCHAR message = NULL;
    UNICODE_STRING guidText = {0, 0, NULL};
    ULONG payloadLength = 0;
    const void* payload = NULL;

    if (Request == NULL || Request->RequestType == 0 ||
        (Request->RequestType == SVC_REQUEST_INSTANCE_ID ? Request->InstanceId == NULL
                                                         : Request->DeviceInfo == NULL)) {
        status = STATUS_INVALID_PARAMETER;
        goto Complete;
    }
    if (Request->RequestType == SVC_REQUEST_INSTANCE_ID) {
        payloadLength = Request->InstanceIdLength;
        payload = Request->InstanceId;
    } else {
        payloadLength = Request->DeviceInfo->Size;
        payload = Request->DeviceInfo;
    }
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength <
        payloadLength + SERVICE_MESSAGE_HEADER_SIZE) {
        OlmarDcLog(LogError, "Output buffer size smaller than required");
        status = STATUS_BUFFER_TOO_SMALL;
        goto Complete;
    }
    message = static_cast<PUCHAR>(ExAllocatePoolWithTag(
        NonPagedPoolNx, payloadLength + SERVICE_MESSAGE_HEADER_SIZE, OLMARDC_TAG_RECORD));
    if (message == NULL) {
        status = STATUS_NO_MEMORY;
        goto Complete;
    }
    {
        ServiceMessage* header = reinterpret_cast<ServiceMessage*>(message);
        header->Version = SERVICE_MESSAGE_VERSION;
        header->EventId = Request->EventId;
        header->RequestType = Request->RequestType;
        status = RtlStringFromGUID(Request->RequestGuid, &guidText);
        if (!NT_SUCCESS(status)) {
            OlmarDcLog(LogError, "Failed to get String Value 0x%X", status);
            goto Complete;
        }
        RtlCopyMemory(header->RequestGuid, guidText.Buffer, sizeof(header->RequestGuid));
        header->PayloadLength = payloadLength;
        RtlCopyMemory(message + SERVICE_MESSAGE_HEADER_SIZE, payload, payloadLength);
        length = payloadLength + SERVICE_MESSAGE_HEADER_SIZE;
        RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, message, length);
    }

Complete:
    if (!NT_SUCCESS(status)) {
        length = 0;
    }
    // A service that stopped gets nothing more: whatever was built, the IRP ends cancelled.
    DeviceExtension* control = static_cast<DeviceExtension*>(
        IoGetCurrentIrpStackLocation(Irp)->DeviceObject->DeviceExtension);
    if (!ReadUCharNoFence(&control->ServiceConnected)) {
        status = STATUS_CANCELLED;
        length = 0;
    }
    OlmarDcCompleteRequest(Irp, status, length);
    if (NT_SUCCESS(status)) {
        LogDelivery(Request, &guidText);
    }
    if (guidText.Buffer != NULL) {
        RtlFreeUnicodeString(&guidText);
    }
    if (message != NULL) {
        ExFreePoolWithTag(message, 0);
    }
    return status;
}

extern "C" PIRP OlmarDcTakeServiceIrp(DeviceExtension* Control)
{
    // Get-requests another open pended while no service was connected (an instance that
    // stopped and lives on) wait in the same queue: they never carry the service's messages.
    PFILE_OBJECT service = OlmarDcServiceOpen(Control);
    if (service == NULL) {
        return NULL;
    }
    return IoCsqRemoveNextIrp(&Control->PendingIrpQueue, service);
}

extern "C" NTSTATUS OlmarDcDeliverServiceRequest(DeviceExtension* Control, ServiceRequest* Request)
{
    NTSTATUS status = STATUS_SUCCESS;
    ExAcquireFastMutex(&Control->UnsentLock);
    PIRP irp = OlmarDcTakeServiceIrp(Control);
    if (irp == NULL) {
        InsertTailList(&Control->UnsentRequests, &Request->UnsentLink);
    } else if (ExpectsReply(Request)) {
        ExAcquireFastMutex(&Control->SentLock);
        status = OlmarDcCompleteServiceIrp(irp, Request);
        if (NT_SUCCESS(status)) {
            Request->State = REQUEST_STATE_SENT;
            InsertTailList(&Control->SentRequests, &Request->SentLink);
        }
        ExReleaseFastMutex(&Control->SentLock);
    } else {
        status = OlmarDcCompleteServiceIrp(irp, Request);
    }
    ExReleaseFastMutex(&Control->UnsentLock);
    return status;
}

// Requests and pended IRPs meet under UnsentLock: whichever comes second is served at once,
// so an IRP is never queued while a request waits, and parked requests go out in order.
extern "C" NTSTATUS OlmarDcPendServiceIrp(DeviceExtension* Control, PIRP Irp)
{
    if (IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength <
        SERVICE_IRP_MIN_OUTPUT) {
        OlmarDcLog(LogError, "Output buffer size smaller than required");
        OlmarDcCompleteRequest(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        return STATUS_BUFFER_TOO_SMALL;
    }
    NTSTATUS status = IoAcquireRemoveLock(&Control->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "IoAcquireRemoveLock() Error: 0x%X", status);
        OlmarDcCompleteRequest(Irp, status, 0);
        return status;
    }
    ServiceRequest* notice = NULL;
    ExAcquireFastMutex(&Control->UnsentLock);
    // Asked again under the lock: the service may have started since the dispatch let this
    // request through, and a parked message is the service's alone. Another open's
    // get-request is refused while a service is connected and waits, carrying nothing of
    // the service's, while none is.
    PFILE_OBJECT service = OlmarDcServiceOpen(Control);
    PFILE_OBJECT own = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (service != NULL && service != own) {
        status = STATUS_ACCESS_DENIED;
        OlmarDcLog(LogError, "Get-request refused, not the service's handle: 0x%X", status);
        OlmarDcCompleteRequest(Irp, status, 0);
    } else if (IsListEmpty(&Control->UnsentRequests) || service == NULL) {
        // IoCsqInsertIrpEx marks the IRP pending before a cancel can complete it.
        IoCsqInsertIrpEx(&Control->PendingIrpQueue, Irp, NULL, NULL);
        status = STATUS_PENDING;
    } else {
        ServiceRequest* request =
            CONTAINING_RECORD(RemoveHeadList(&Control->UnsentRequests), ServiceRequest, UnsentLink);
        if (!ExpectsReply(request)) {
            status = OlmarDcCompleteServiceIrp(Irp, request);
            if (!NT_SUCCESS(status)) {
                OlmarDcLog(LogError, "Failed to complete IO request 0x%X", status);
            }
            notice = request;  // freed once the locks are gone
        } else {
            ExAcquireFastMutex(&Control->SentLock);
            status = OlmarDcCompleteServiceIrp(Irp, request);
            if (NT_SUCCESS(status)) {
                InsertTailList(&Control->SentRequests, &request->SentLink);
                request->State = REQUEST_STATE_SENT;
            } else {
                request->State = REQUEST_STATE_FAILED;
                KeSetEvent(&request->CompletionEvent, IO_NO_INCREMENT, FALSE);
            }
            ExReleaseFastMutex(&Control->SentLock);
        }
    }
    ExReleaseFastMutex(&Control->UnsentLock);
    IoReleaseRemoveLock(&Control->RemoveLock, Irp);
    if (notice != NULL) {
        FreeRemovalNotice(notice);
    }
    return status;
}

// Only the 16 bytes of the reply are read, onto the stack from the system buffer: whatever
// the sender appends is ignored, and no pool is needed to take an answer.
extern "C" NTSTATUS OlmarDcSetUsbAction(DeviceExtension* Control, PIRP Irp)
{
    Irp->IoStatus.Information = 0;
    ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength;
    const ServiceReply* buffer = static_cast<const ServiceReply*>(Irp->AssociatedIrp.SystemBuffer);
    if (length < sizeof(ServiceReply) || buffer == NULL) {
        OlmarDcLog(LogError, "Input buffer length is smaller than required");
        OlmarDcCompleteRequest(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        return STATUS_BUFFER_TOO_SMALL;
    }
    const ServiceReply reply = *buffer;
    NTSTATUS status = IoAcquireRemoveLock(&Control->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "IoAcquireRemoveLock() Error: 0x%X", status);
        OlmarDcCompleteRequest(Irp, status, 0);
        return status;
    }
    ServiceRequest* found = NULL;
    ExAcquireFastMutex(&Control->SentLock);
    for (PLIST_ENTRY link = Control->SentRequests.Flink; link != &Control->SentRequests;
         link = link->Flink) {
        ServiceRequest* request = CONTAINING_RECORD(link, ServiceRequest, SentLink);
        if (request->EventId == reply.EventId) {
            found = request;
            break;
        }
    }
    if (found == NULL) {
        OlmarDcLog(LogInfo, "Request event id:%lu not found or timed out", reply.EventId);
        status = STATUS_INVALID_PARAMETER;
    } else {
        RemoveEntryList(&found->SentLink);
        if (reply.ReplyType == 1 || reply.ReplyType == 2) {
            found->State = REQUEST_STATE_ANSWERED;
            found->Action = reply.u.ActionReply.Action;
            found->PolicyStamp = reply.u.ActionReply.PolicyStamp;
            OlmarDcLog(LogInfo, "Recieved action:%d for request event id:%lu",
                       static_cast<LONG>(found->Action), found->EventId);
        } else {
            found->State =
                reply.u.SuccessReply.Success != 0 ? REQUEST_STATE_ANSWERED : REQUEST_STATE_FAILED;
        }
        KeSetEvent(&found->CompletionEvent, IO_NO_INCREMENT, FALSE);
        status = STATUS_SUCCESS;
    }
    ExReleaseFastMutex(&Control->SentLock);
    IoReleaseRemoveLock(&Control->RemoveLock, Irp);
    OlmarDcCompleteRequest(Irp, status, 0);
    return status;
}

extern "C" void OlmarDcCancelUnsentRequests(DeviceExtension* Control)
{
    NTSTATUS status = IoAcquireRemoveLock(&Control->RemoveLock, NULL);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to acquire remove lock 0x%X", status);
        return;
    }
    // Notices are freed once the lock is released; their links are free by then.
    LIST_ENTRY notices;
    InitializeListHead(&notices);
    ExAcquireFastMutex(&Control->UnsentLock);
    while (!IsListEmpty(&Control->UnsentRequests)) {
        ServiceRequest* request =
            CONTAINING_RECORD(RemoveHeadList(&Control->UnsentRequests), ServiceRequest, UnsentLink);
        if (!ExpectsReply(request)) {
            InsertTailList(&notices, &request->UnsentLink);
            continue;
        }
        request->Action = USB_ACTION_ALLOW;
        request->State = REQUEST_STATE_CANCELLED;
        KeSetEvent(&request->CompletionEvent, IO_NO_INCREMENT, FALSE);
    }
    ExReleaseFastMutex(&Control->UnsentLock);
    while (!IsListEmpty(&notices)) {
        ServiceRequest* notice =
            CONTAINING_RECORD(RemoveHeadList(&notices), ServiceRequest, UnsentLink);
        // The service never learns of this removal: said, so that no message goes unaccounted.
        OlmarDcLog(LogInfo, "Service stopped: removal notice event id:%lu dropped",
                   notice->EventId);
        FreeRemovalNotice(notice);
    }
    IoReleaseRemoveLock(&Control->RemoveLock, NULL);
}

// No lock: with the remove lock drained, nothing else can reach the list any more.
extern "C" void OlmarDcFreeParkedNotices(DeviceExtension* Control)
{
    for (PLIST_ENTRY link = Control->UnsentRequests.Flink; link != &Control->UnsentRequests;) {
        ServiceRequest* request = CONTAINING_RECORD(link, ServiceRequest, UnsentLink);
        link = link->Flink;
        if (!ExpectsReply(request)) {
            RemoveEntryList(&request->UnsentLink);
            OlmarDcLog(LogInfo, "Control device deleted: removal notice event id:%lu dropped",
                       request->EventId);
            FreeRemovalNotice(request);
        }
    }
}

extern "C" void OlmarDcCancelSentRequests(DeviceExtension* Control)
{
    NTSTATUS status = IoAcquireRemoveLock(&Control->RemoveLock, NULL);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to acquire remove lock 0x%X", status);
        return;
    }
    ExAcquireFastMutex(&Control->SentLock);
    while (!IsListEmpty(&Control->SentRequests)) {
        ServiceRequest* request =
            CONTAINING_RECORD(RemoveHeadList(&Control->SentRequests), ServiceRequest, SentLink);
        request->Action = USB_ACTION_ALLOW;
        request->State = REQUEST_STATE_CANCELLED;
        KeSetEvent(&request->CompletionEvent, IO_NO_INCREMENT, FALSE);
    }
    ExReleaseFastMutex(&Control->SentLock);
    IoReleaseRemoveLock(&Control->RemoveLock, NULL);
}
