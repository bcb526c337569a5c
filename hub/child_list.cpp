// Bus relations and the hub's child list.
#include "olmardc.h"
#include "hub/hub_filtering.h"
#include "driver/frame.h"
#include "diag/diagnostics.h"
#include "service/service_channel.h"
#include "usb/usb_devices.h"

namespace {

// Answers device relation queries of a filter device and has new ones made. A BusRelations query
// is sent down and waited for, its answer is shown to OlmarDcUpdateHubChildrenList and the IRP is
// completed here; other types go down without a wait. OlmarDcInvalidateHubRelations walks
// GlobalHubList under its mutex to have the PnP manager ask again. The table is indexed by
// relation type, so its order must follow DEVICE_RELATION_TYPE, with BusRelations at 0.
const PCSTR RelationLines[] = {
    "PnP, IRP_MN_QUERY_DEVICE_RELATIONS: BusRelations",
    "PnP, IRP_MN_QUERY_DEVICE_RELATIONS: EjectionRelations",
    "PnP, IRP_MN_QUERY_DEVICE_RELATIONS: PowerRelations",
    "PnP, IRP_MN_QUERY_DEVICE_RELATIONS: RemovalRelations",
    "PnP, IRP_MN_QUERY_DEVICE_RELATIONS: TargetDeviceRelation",
    "PnP, IRP_MN_QUERY_DEVICE_RELATIONS: SingleBusRelations",
    "PnP, IRP_MN_QUERY_DEVICE_RELATIONS: TransportRelations",
};

}  // namespace

// The answer is read on its way up and always travels on unchanged.
extern "C" NTSTATUS OlmarDcQueryDeviceRelations(DeviceExtension* Extension,
                                                PIO_STACK_LOCATION Stack, PIRP Irp)
{
    NTSTATUS status = OlmarDcAcquireIrpRemoveLock(Extension, Irp);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG type = Stack->Parameters.QueryDeviceRelations.Type;
    if (type == BusRelations) {
        OlmarDcLog(LogDebug, "%s", RelationLines[BusRelations]);
        status = OlmarDcForwardAndWait(Extension->LowerDevice, Irp);
        PDEVICE_RELATIONS relations =
            reinterpret_cast<PDEVICE_RELATIONS>(Irp->IoStatus.Information);
        if (NT_SUCCESS(status) && relations != NULL) {
            OlmarDcLog(LogDebug, "Child(s) number: %u", relations->Count);
            if (!NT_SUCCESS(OlmarDcUpdateHubChildrenList(relations, Extension))) {
                OlmarDcLog(LogError, "OlmarDcUpdateHubChildrenList failed with error");
            }
        }
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    } else {
        OlmarDcLog(LogDebug, "%s",
                   type < sizeof(RelationLines) / sizeof(RelationLines[0])
                       ? RelationLines[type]
                       : "PnP, IRP_MN_QUERY_DEVICE_RELATIONS: Unknown query relation type");
        status = OlmarDcPassDownOrRefuse(Extension, Irp);
    }
    IoReleaseRemoveLock(&Extension->RemoveLock, Irp);
    return status;
}

namespace {

// The first entry of List whose ChildPdo is Pdo, or NULL.
ChildEntry* FindChildEntry(PLIST_ENTRY List, PDEVICE_OBJECT Pdo)
{
    for (PLIST_ENTRY link = List->Flink; link != List; link = link->Flink) {
        ChildEntry* entry = CONTAINING_RECORD(link, ChildEntry, Link);
        if (entry->ChildPdo == Pdo) {
            return entry;
        }
    }
    return NULL;
}

// Appends every entry of From to the tail of To, in order; From ends empty.
void MoveEntries(PLIST_ENTRY From, PLIST_ENTRY To)
{
    while (!IsListEmpty(From)) {
        InsertTailList(To, RemoveHeadList(From));
    }
}

// A new entry for a PDO first seen in an answer, described and named; the description's
// status in *DescriptionStatus (the entry is kept without what failed). NULL when out of pool.
ChildEntry* CreateChildEntry(PDEVICE_OBJECT Pdo, NTSTATUS* DescriptionStatus)
{
    ChildEntry* entry = static_cast<ChildEntry*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ChildEntry), OLMARDC_TAG_RECORD));
    if (entry == NULL) {
        return NULL;
    }
    RtlZeroMemory(entry, sizeof(ChildEntry));
    ObReferenceObject(Pdo);
    entry->ChildPdo = Pdo;
    entry->DeviceInfo = NULL;
    *DescriptionStatus = OlmarDcDescribeChild(entry);
    entry->Action = USB_ACTION_ALLOW;
    entry->Answered = 0;
    entry->AnsweredStamp = 0;
    entry->ChildFilterDevice = NULL;
    return entry;
}

BOOLEAN PolicyInForce()
{
    return GlobalHubList != NULL && ReadNoFence(&GlobalHubList->PolicyStamp) != 0;
}

// Takes Pdo out of the answer, with the reference the answer held on it.
void LeaveOutOfAnswer(PDEVICE_RELATIONS Relations, PDEVICE_OBJECT Pdo)
{
    for (ULONG i = 0; i < Relations->Count; ++i) {
        if (Relations->Objects[i] == Pdo) {
            for (ULONG j = i + 1; j < Relations->Count; ++j) {
                Relations->Objects[j - 1] = Relations->Objects[j];
            }
            --Relations->Count;
            ObDereferenceObject(Pdo);
            OlmarDcLog(LogError, "Device pdo=0x%p kept from the PnP manager: it cannot be enforced",
                       Pdo);
            return;
        }
    }
}

// Under a policy in force, a device the PnP manager has not seen yet and whose decision
// needs a child filter it could not get is left out of the answer: unseen, nothing can start
// it, and the next answer that lists it is judged again. TRUE when one was left out.
BOOLEAN HideUnenforceable(PDEVICE_RELATIONS Relations, PLIST_ENTRY List, BOOLEAN Fresh)
{
    BOOLEAN hid = FALSE;
    for (PLIST_ENTRY link = List->Flink; link != List; link = link->Flink) {
        ChildEntry* entry = CONTAINING_RECORD(link, ChildEntry, Link);
        BOOLEAN unseen = Fresh || entry->Hidden;
        entry->Hidden = unseen && PolicyInForce() && entry->ChildFilterDevice == NULL &&
                                entry->Action != USB_ACTION_ALLOW && OlmarDcNeedsChildFilter(entry)
                            ? 1
                            : 0;
        if (entry->Hidden) {
            LeaveOutOfAnswer(Relations, entry->ChildPdo);
            hid = TRUE;
        }
    }
    return hid;
}

// A device left out gets one more answer at once, which a passing failure (pool short)
// will not meet again; a lasting one waits for the hub's next change.
void RetryHidden(DeviceExtension* Extension, FilterContext* Context, BOOLEAN Hid)
{
    if (!Hid) {
        Context->RetriedHidden = 0;
        return;
    }
    if (!Context->RetriedHidden) {
        Context->RetriedHidden = 1;
        IoInvalidateDeviceRelations(Extension->PhysicalDevice, BusRelations);
    }
}

}  // namespace

extern "C" NTSTATUS OlmarDcDescribeChild(ChildEntry* Entry)
{
    NTSTATUS result = STATUS_SUCCESS;
    if (Entry->DeviceInfo == NULL) {
        NTSTATUS status = OlmarDcGetUsbDeviceInfo(Entry->ChildPdo, &Entry->DeviceInfo);
        if (!NT_SUCCESS(status)) {
            OlmarDcLog(LogError, "Failed to get Device Info:0x%X", status);
            result = status;
        }
    }
    if (!Entry->IdentityRead) {
        BOOLEAN hub = FALSE;
        NTSTATUS status = OlmarDcIsEnumeratedAsHub(Entry->ChildPdo, &hub);
        if (NT_SUCCESS(status)) {
            Entry->IdentityRead = 1;
            Entry->EnumeratedAsHub = hub ? 1 : 0;
        } else {
            result = status;  // logged by the query
        }
    }
    if (!Entry->GuidMade) {
        NTSTATUS status = ExUuidCreate(&Entry->DeviceGuid);
        if (NT_SUCCESS(status)) {
            Entry->GuidMade = 1;
        } else {
            OlmarDcLog(LogError, "Failed to create the device GUID 0x%X", status);
            result = status;
        }
    }
    Entry->DescriptionStatus = result;
    return result;
}

extern "C" BOOLEAN OlmarDcIsAgreedHub(const ChildEntry* Entry)
{
    return Entry->DeviceInfo != NULL && Entry->DeviceInfo->DeviceType == DeviceTypeHub &&
           Entry->IdentityRead && Entry->EnumeratedAsHub;
}

extern "C" BOOLEAN OlmarDcHasIdentityConflict(const ChildEntry* Entry)
{
    return Entry->DeviceInfo != NULL && Entry->IdentityRead &&
           (Entry->DeviceInfo->DeviceType == DeviceTypeHub) != (Entry->EnumeratedAsHub != 0);
}

extern "C" BOOLEAN OlmarDcNeedsChildFilter(const ChildEntry* Entry)
{
    return !OlmarDcIsAgreedHub(Entry) || Entry->Action == USB_ACTION_BLOCK;
}

// Runs in the BusRelations request, with ChildListLock exclusive throughout: descriptor
// reads, removal notices and the service's decisions all happen before the PnP manager
// sees the answer, so a new device is decided before it can be started.
extern "C" NTSTATUS OlmarDcUpdateHubChildrenList(PDEVICE_RELATIONS Relations,
                                                 DeviceExtension* Extension)
{
    FilterContext* context = Extension->Context;
    if (context == NULL) {
        return STATUS_SUCCESS;
    }
    LIST_ENTRY kept;
    LIST_ENTRY fresh;
    InitializeListHead(&kept);
    InitializeListHead(&fresh);
    NTSTATUS result = STATUS_SUCCESS;
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&context->ChildListLock, TRUE);

    for (ULONG i = 0; i < Relations->Count; ++i) {
        PDEVICE_OBJECT pdo = Relations->Objects[i];
        ChildEntry* entry = FindChildEntry(&context->Children, pdo);
        if (entry != NULL) {
            RemoveEntryList(&entry->Link);
            InsertTailList(&kept, &entry->Link);
            continue;
        }
        entry = CreateChildEntry(pdo, &result);
        if (entry == NULL) {
            // Kept entries go back unchanged; new ones vanish without a removal notice,
            // since the service never heard of them, and the next answer makes them again.
            OlmarDcLog(LogError, "Failed to allocate memory 0x%X", STATUS_NO_MEMORY);
            MoveEntries(&kept, &context->Children);
            while (!IsListEmpty(&fresh)) {
                OlmarDcFreeChildEntry(CONTAINING_RECORD(RemoveHeadList(&fresh), ChildEntry, Link),
                                      FALSE);
            }
            // Under a policy, what has no entry has no child filter either: the PnP manager
            // does not get to start it now.
            BOOLEAN hid = FALSE;
            if (PolicyInForce()) {
                for (ULONG j = Relations->Count; j-- > 0;) {
                    PDEVICE_OBJECT unknown = Relations->Objects[j];
                    ChildEntry* known = FindChildEntry(&context->Children, unknown);
                    if (known == NULL || known->Hidden) {
                        LeaveOutOfAnswer(Relations, unknown);
                        hid = TRUE;
                    }
                }
            }
            RetryHidden(Extension, context, hid);
            result = STATUS_NO_MEMORY;
            goto Unlock;
        }
        InsertTailList(&fresh, &entry->Link);
    }

    // What is left in Children is no longer reported by the hub.
    while (!IsListEmpty(&context->Children)) {
        OlmarDcFreeChildEntry(
            CONTAINING_RECORD(RemoveHeadList(&context->Children), ChildEntry, Link), TRUE);
    }

    OlmarDcApplyChildActions(Extension, Relations, context, &fresh, &kept);
    {
        BOOLEAN hidKept = HideUnenforceable(Relations, &kept, FALSE);
        BOOLEAN hidFresh = HideUnenforceable(Relations, &fresh, TRUE);
        RetryHidden(Extension, context, hidKept || hidFresh);
    }

    MoveEntries(&kept, &context->Children);
    MoveEntries(&fresh, &context->Children);

Unlock:
    ExReleaseResourceLite(&context->ChildListLock);
    KeLeaveCriticalRegion();
    return result;
}

extern "C" NTSTATUS OlmarDcCreateChildFilter(DeviceExtension* Parent, PDEVICE_OBJECT ChildPdo,
                                             PDEVICE_OBJECT* Device)
{
    PDEVICE_OBJECT device = NULL;
    *Device = NULL;
    NTSTATUS status = IoCreateDevice(Parent->DriverObject, OLMARDC_DEVICE_EXTENSION_SIZE, NULL,
                                     ChildPdo->DeviceType, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Error create target device! 0x%X", status);
        return status;
    }
    if (device == NULL) {
        OlmarDcLog(LogError, "IoCreateDevice() succeeded but pDeviceObject was not set.");
        return status;
    }
    DeviceExtension* extension = static_cast<DeviceExtension*>(device->DeviceExtension);
    extension->Signature = OLMARDC_SIGNATURE_CHILD_FILTER;
    extension->Self = device;
    extension->ParentRemoveLock = &Parent->RemoveLock;
    extension->DriverObject = Parent->DriverObject;
    extension->IsRootHub = 0;
    ObReferenceObject(ChildPdo);
    extension->PhysicalDevice = ChildPdo;

    status = OlmarDcCreateFilterContext(extension, Parent);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    IoInitializeRemoveLock(&extension->RemoveLock, 0, 0, 0);

    // The first time a child is reported no driver is loaded for it yet, so this filter
    // sits directly on the PDO, below everything the PnP manager attaches later.
    extension->LowerDevice = IoAttachDeviceToDeviceStack(device, ChildPdo);
    if (extension->LowerDevice == NULL) {
        OlmarDcLog(LogError, "Error attach target device!");
        OlmarDcFreeFilterContext(extension);
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags |=
        extension->LowerDevice->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE);
    device->Flags &= ~DO_DEVICE_INITIALIZING;

    // Held for the child filter's whole life: the hub filter's removal waits for it.
    status = IoAcquireRemoveLock(&Parent->RemoveLock, NULL);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to acquire remove lock 0x%X", status);
        IoDetachDevice(extension->LowerDevice);
        extension->LowerDevice = NULL;
        OlmarDcFreeFilterContext(extension);
        IoDeleteDevice(device);
        return status;
    }
    *Device = device;
    return STATUS_SUCCESS;
}

extern "C" void OlmarDcDeleteChildFilter(DeviceExtension* Extension)
{
    OlmarDcDeleteFilterDevice(Extension);
}

extern "C" void OlmarDcInvalidateHubRelations(void)
{
    if (GlobalHubList == NULL) {
        return;
    }
    // OlmarDcDeleteHubFilter unlinks a hub under this same mutex before deleting its device, so a
    // hub found here still has its extension.
    ExAcquireFastMutex(&GlobalHubList->Lock);
    for (PLIST_ENTRY link = GlobalHubList->Hubs.Flink; link != &GlobalHubList->Hubs;
         link = link->Flink) {
        PDEVICE_OBJECT hub = CONTAINING_RECORD(link, HubListEntry, Link)->HubFilterDevice;
        DeviceExtension* extension = static_cast<DeviceExtension*>(hub->DeviceExtension);
        // Fails once RemoveHub has begun its final wait while the hub is still listed; that hub is
        // skipped and the walk goes on.
        NTSTATUS status = IoAcquireRemoveLock(&extension->RemoveLock, NULL);
        if (!NT_SUCCESS(status)) {
            OlmarDcLog(LogError, "Failed to acquire remove lock 0x%X", status);
            continue;
        }
        IoInvalidateDeviceRelations(extension->PhysicalDevice, BusRelations);
        IoReleaseRemoveLock(&extension->RemoveLock, NULL);
    }
    ExReleaseFastMutex(&GlobalHubList->Lock);
}
