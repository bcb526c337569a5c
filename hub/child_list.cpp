// Bus relations and the hub's child list.
#include "olmardc.h"
#include "hub/hub_filtering.h"
#include "driver/frame.h"
#include "diag/diagnostics.h"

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
extern "C" NTSTATUS OlmarDcQueryDeviceRelations(DeviceExtension* Extension, PIO_STACK_LOCATION Stack,
                                                PIRP Irp)
{
    NTSTATUS status = IoAcquireRemoveLock(&Extension->RemoveLock, Irp);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "IoAcquireRemoveLock() Error! 0x%08X", status);
        OlmarDcCompleteRequest(Irp, status, 0);
        return status;
    }
    ULONG type = Stack->Parameters.QueryDeviceRelations.Type;
    if (type == BusRelations) {
        OlmarDcLog(LogDebug, "%s", RelationLines[BusRelations]);
        status = OlmarDcForwardAndWait(Extension->LowerDevice, Irp);
        // Information is read as the relations pointer only after a success, and can be NULL even
        // then if no driver below reported any.
        PDEVICE_RELATIONS relations = reinterpret_cast<PDEVICE_RELATIONS>(Irp->IoStatus.Information);
        if (NT_SUCCESS(status) && relations != NULL) {
            OlmarDcLog(LogDebug, "Child(s) number: %u", relations->Count);
            if (!NT_SUCCESS(OlmarDcUpdateHubChildrenList(relations, Extension))) {
                OlmarDcLog(LogError, "OlmarDcUpdateHubChildrenList failed with error");
            }
        }
        // Completion resumes here after the wait. The IRP may be gone afterwards, so status was
        // saved before and the release below uses Irp only as a tag.
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    } else {
        // Seven lines cover types 0 to 6; a type of 7 gets the fallback text instead of a read
        // past the table.
        OlmarDcLog(LogDebug, "%s",
                   type < sizeof(RelationLines) / sizeof(RelationLines[0])
                       ? RelationLines[type]
                       : "PnP, IRP_MN_QUERY_DEVICE_RELATIONS: Unknown query relation type");
        if (Extension->LowerDevice != NULL) {
            IoSkipCurrentIrpStackLocation(Irp);
            status = IoCallDriver(Extension->LowerDevice, Irp);
        } else {
            status = STATUS_INVALID_DEVICE_REQUEST;
            OlmarDcCompleteRequest(Irp, status, 0);
        }
    }
    IoReleaseRemoveLock(&Extension->RemoveLock, Irp);
    return status;
}

// The child list is not kept yet: every answer is left as it is and nothing is recorded.
extern "C" NTSTATUS OlmarDcUpdateHubChildrenList(PDEVICE_RELATIONS Relations, DeviceExtension* Extension)
{
    UNREFERENCED_PARAMETER(Relations);
    UNREFERENCED_PARAMETER(Extension);
    return STATUS_SUCCESS;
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
