// Applying the service's decisions: queries at each bus-relations update, child filter
// devices, port cycles, and the reset of every listed hub.
#include "olmardc.h"
#include "service/service_channel.h"
#include "hub/hub_filtering.h"
#include "usb/usb_devices.h"
#include "diag/diagnostics.h"

namespace {

// The policy in force, read afresh at every test: a stamp set during an update counts
// from the next test on.
ULONG CurrentPolicyStamp()
{
    return static_cast<ULONG>(ReadNoFence(&GlobalHubList->PolicyStamp));
}

BOOLEAN IsDeviceType(const ChildEntry* Entry, UsbDeviceType Type)
{
    return Entry->DeviceInfo != NULL && Entry->DeviceInfo->DeviceType == static_cast<ULONG>(Type);
}

// Attaches a child filter device above the entry's PDO and links the two.
void AttachChildFilter(DeviceExtension* Filter, ChildEntry* Entry, BOOLEAN Again)
{
    PDEVICE_OBJECT device = NULL;
    NTSTATUS status = OlmarDcCreateChildFilter(Filter, Entry->ChildPdo, &device);
    if (!NT_SUCCESS(status) || device == NULL) {
        OlmarDcLog(LogError, "Failed to get filter object 0x%X", status);
        return;
    }
    if (Again) {
        OlmarDcLog(LogInfo, "Re-attaching the filter device object for pdo=0x%p", Entry->ChildPdo);
    }
    OlmarDcLinkChildFilter(Entry, device);
}

// Under a policy in force, the driver blocks on its own, without asking, a device it could
// not describe or whose descriptors contradict the identity its hub driver formed: the
// service's answer would rest on what the device chose to say. TRUE when it did.
BOOLEAN RefuseUndecidable(ChildEntry* Entry)
{
    // Said once, when the refusal starts; a kept entry stays refused quietly.
    BOOLEAN say = Entry->Action != USB_ACTION_BLOCK;
    if (!NT_SUCCESS(Entry->DescriptionStatus)) {
        OlmarDcLog(say ? LogError : LogDebug,
                   "Blocking device pdo=0x%p: it could not be described 0x%X", Entry->ChildPdo,
                   Entry->DescriptionStatus);
    } else if (OlmarDcHasIdentityConflict(Entry)) {
        OlmarDcLog(say ? LogError : LogDebug,
                   "Blocking device pdo=0x%p: its descriptors say class 0x%02X, its hub "
                   "enumerated it as %s",
                   Entry->ChildPdo, Entry->DeviceInfo->DeviceDescriptor[4],
                   Entry->EnumeratedAsHub ? "a hub" : "no hub");
    } else {
        return FALSE;
    }
    Entry->Action = USB_ACTION_BLOCK;
    OlmarDcPublishChildAction(Entry);
    return TRUE;
}

// Cycles the entry's port, so that the device leaves and comes back as a new device; a
// failure is logged with its status.
NTSTATUS CycleChildPort(ChildEntry* Entry)
{
    NTSTATUS status = OlmarDcResetUsbDevice(Entry->ChildPdo);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to reset USB device pdo=0x%p, status=0x%X", Entry->ChildPdo,
                   status);
        return status;
    }
    Entry->PortCycled = 1;
    return status;
}

// Asks the service about the entry and notes that it was asked; a failure is logged, and
// the entry keeps the action the failed query left (USB_ACTION_ALLOW).
NTSTATUS QueryAction(ChildEntry* Entry, BOOLEAN IsNewDevice)
{
    Entry->Queried = 1;
    NTSTATUS status = OlmarDcQueryUsbAction(Entry, IsNewDevice);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to get action for USB device 0x%X", status);
    }
    return status;
}

// A device already in the child list: asked again under a new stamp, cycled when its
// decision changed, given back its child filter when it lost it.
void ApplyToKeptEntry(DeviceExtension* Filter, ChildEntry* Entry)
{
    // A storage device that arrived before any policy was set and never got an answer is
    // re-enumerated under the first policy, so it is asked as a new device. Only once, and
    // never one that was asked: a device whose query failed or timed out comes back just as
    // unanswered, and two of them would reset each other at every update of their hub.
    // A hidden device has not been enumerated yet, so it is simply asked.
    if (IsDeviceType(Entry, DeviceTypeMassStorage) && CurrentPolicyStamp() == 1 &&
        Entry->Answered == 0 && Entry->Queried == 0 && Entry->PortCycled == 0 &&
        Entry->Hidden == 0) {
        (void)CycleChildPort(Entry);
        return;
    }
    ULONG oldAction = Entry->Action;
    ULONG stamp = CurrentPolicyStamp();
    BOOLEAN stale = stamp != 0 ? Entry->Answered == 0 || Entry->AnsweredStamp != stamp
                               : Entry->AnsweredStamp != 0;
    if (stamp != 0 && !NT_SUCCESS(Entry->DescriptionStatus)) {
        (void)OlmarDcDescribeChild(Entry);  // what failed last time may work now
    }
    if (stamp != 0 && stale && !RefuseUndecidable(Entry)) {
        (void)QueryAction(Entry, FALSE);
    }
    // Only root hubs are listed, so a new stamp reaches an external hub's children through
    // the hub itself: it is asked to report them again, and their update judges them.
    if (stale && OlmarDcIsAgreedHub(Entry) && !Entry->Hidden && Entry->Action != USB_ACTION_BLOCK &&
        Entry->Action == oldAction) {
        IoInvalidateDeviceRelations(Entry->ChildPdo, BusRelations);
    }
    // A decision takes effect only through a new enumeration: one whose cycle failed at an
    // earlier update is cycled again now, whatever this update decides.
    BOOLEAN cycle = Entry->CyclePending;
    if (CurrentPolicyStamp() == 0) {
        Entry->Answered = 0;
        Entry->AnsweredStamp = 0;
        Entry->Queried = 0;
        Entry->Action = USB_ACTION_ALLOW;
        OlmarDcPublishChildAction(Entry);
        if (oldAction == USB_ACTION_BLOCK || oldAction == USB_ACTION_RESTRICT) {
            cycle = TRUE;
        }
    } else if (Entry->Action == oldAction || Entry->Hidden) {
        // A device the PnP manager has not seen needs no cycle: it meets the new decision
        // when it is first enumerated.
        if (OlmarDcNeedsChildFilter(Entry) && Entry->ChildFilterDevice == NULL) {
            AttachChildFilter(Filter, Entry, TRUE);
        }
    } else {
        cycle = TRUE;
    }
    if (cycle) {
        Entry->CyclePending = NT_SUCCESS(CycleChildPort(Entry)) ? 0 : 1;
    }
}

}  // namespace

extern "C" void OlmarDcApplyChildActions(DeviceExtension* Filter, PDEVICE_RELATIONS Relations,
                                         FilterContext* Context, PLIST_ENTRY NewEntries,
                                         PLIST_ENTRY KeptEntries)
{
    if (Context == NULL || Relations == NULL || Relations->Count == 0 || GlobalHubList == NULL) {
        return;
    }
    for (PLIST_ENTRY link = KeptEntries->Flink; link != KeptEntries; link = link->Flink) {
        ApplyToKeptEntry(Filter, CONTAINING_RECORD(link, ChildEntry, Link));
    }
    for (PLIST_ENTRY link = NewEntries->Flink; link != NewEntries; link = link->Flink) {
        ChildEntry* entry = CONTAINING_RECORD(link, ChildEntry, Link);
        if (CurrentPolicyStamp() != 0 && !RefuseUndecidable(entry)) {
            (void)QueryAction(entry, TRUE);
        }
        // A hub its hub driver agrees is one gets a hub filter of its own through AddDevice
        // instead; a blocked one is refused its start like any device, so nothing behind it
        // is ever enumerated.
        if (OlmarDcNeedsChildFilter(entry)) {
            AttachChildFilter(Filter, entry, FALSE);
        }
    }
}

namespace {

// A device to be cycled by a reset, referenced, with the PDO of the listed hub it hangs on.
struct ResetTarget {
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT HubPdo;
    BOOLEAN Reset;  // cycled, or comes back with its hub
};

// The listed hub filter devices, each referenced, in list order: a pool array the caller
// frees (NULL with *Count 0 when none is listed). The list lock is held only for the copy.
NTSTATUS SnapshotListedHubs(PDEVICE_OBJECT** Hubs, PULONG Count)
{
    *Hubs = NULL;
    *Count = 0;
    ULONG count = 0;
    ExAcquireFastMutex(&GlobalHubList->Lock);
    for (PLIST_ENTRY link = GlobalHubList->Hubs.Flink; link != &GlobalHubList->Hubs;
         link = link->Flink) {
        ++count;
    }
    PDEVICE_OBJECT* hubs = NULL;
    if (count != 0) {
        hubs = static_cast<PDEVICE_OBJECT*>(ExAllocatePoolWithTag(
            NonPagedPoolNx, count * sizeof(PDEVICE_OBJECT), OLMARDC_TAG_RECORD));
    }
    if (hubs != NULL) {
        ULONG i = 0;
        for (PLIST_ENTRY link = GlobalHubList->Hubs.Flink; link != &GlobalHubList->Hubs;
             link = link->Flink) {
            hubs[i] = CONTAINING_RECORD(link, HubListEntry, Link)->HubFilterDevice;
            ObReferenceObject(hubs[i]);
            ++i;
        }
    }
    ExReleaseFastMutex(&GlobalHubList->Lock);
    if (count != 0 && hubs == NULL) {
        OlmarDcLog(LogError, "Failed to allocate memory 0x%X", STATUS_NO_MEMORY);
        return STATUS_NO_MEMORY;
    }
    *Hubs = hubs;
    *Count = count;
    return STATUS_SUCCESS;
}

// Appends the devices of one hub's child list to Targets (grown as needed), each PDO with a
// reference. Under the hub's ChildListLock, shared: the update that changes the list waits.
NTSTATUS CollectChildren(DeviceExtension* Hub, ResetTarget** Targets, PULONG Count, PULONG Capacity)
{
    NTSTATUS status = STATUS_SUCCESS;
    FilterContext* context = Hub->Context;
    if (context == NULL) {
        return status;
    }
    KeEnterCriticalRegion();
    ExAcquireResourceSharedLite(&context->ChildListLock, TRUE);
    for (PLIST_ENTRY link = context->Children.Flink; link != &context->Children;
         link = link->Flink) {
        if (*Count == *Capacity) {
            ULONG capacity = *Capacity == 0 ? 8 : *Capacity * 2;
            ResetTarget* grown = static_cast<ResetTarget*>(ExAllocatePoolWithTag(
                NonPagedPoolNx, capacity * sizeof(ResetTarget), OLMARDC_TAG_RECORD));
            if (grown == NULL) {
                OlmarDcLog(LogError, "Failed to allocate memory 0x%X", STATUS_NO_MEMORY);
                status = STATUS_NO_MEMORY;
                break;
            }
            if (*Targets != NULL) {
                RtlCopyMemory(grown, *Targets, *Count * sizeof(ResetTarget));
                ExFreePoolWithTag(*Targets, 0);
            }
            *Targets = grown;
            *Capacity = capacity;
        }
        PDEVICE_OBJECT pdo = CONTAINING_RECORD(link, ChildEntry, Link)->ChildPdo;
        ObReferenceObject(pdo);
        (*Targets)[*Count].Pdo = pdo;
        (*Targets)[*Count].HubPdo = Hub->PhysicalDevice;
        (*Targets)[*Count].Reset = FALSE;
        ++*Count;
    }
    ExReleaseResourceLite(&context->ChildListLock);
    KeLeaveCriticalRegion();
    return status;
}

// A device on a hub that was itself cycled (or came back with its own hub) comes back with
// it: cycling it too would re-enumerate it twice. A parent hub's devices are collected
// before its children's, so the hub's outcome is known by then.
BOOLEAN ComesBackWithItsHub(const ResetTarget* Targets, ULONG Index)
{
    for (ULONG i = 0; i < Index; ++i) {
        if (Targets[i].Pdo == Targets[Index].HubPdo) {
            return Targets[i].Reset;
        }
    }
    return FALSE;
}

}  // namespace

// A hub's own port cannot be cycled from below it (a root hub has none), so each listed hub
// is reset through the devices on its ports. Locks are held only for the snapshots: cycling
// a port waits for the request, which must not happen under them.
extern "C" NTSTATUS OlmarDcResetAllHubs(void)
{
    if (GlobalHubList == NULL) {
        return STATUS_SUCCESS;
    }
    PDEVICE_OBJECT* hubs = NULL;
    ULONG hubCount = 0;
    NTSTATUS result = SnapshotListedHubs(&hubs, &hubCount);
    if (!NT_SUCCESS(result)) {
        return result;
    }
    ResetTarget* targets = NULL;
    ULONG count = 0;
    ULONG capacity = 0;
    for (ULONG i = 0; i < hubCount; ++i) {
        DeviceExtension* extension = static_cast<DeviceExtension*>(hubs[i]->DeviceExtension);
        NTSTATUS status = IoAcquireRemoveLock(&extension->RemoveLock, NULL);
        if (!NT_SUCCESS(status)) {
            OlmarDcLog(LogError, "Failed to acquire remove lock 0x%X", status);
            result = status;
        } else {
            status = CollectChildren(extension, &targets, &count, &capacity);
            if (!NT_SUCCESS(status)) {
                result = status;
            }
            IoReleaseRemoveLock(&extension->RemoveLock, NULL);
        }
        ObDereferenceObject(hubs[i]);
    }
    if (hubs != NULL) {
        ExFreePoolWithTag(hubs, 0);
    }
    // Every failure is logged; the last one is the answer.
    for (ULONG i = 0; i < count; ++i) {
        if (ComesBackWithItsHub(targets, i)) {
            targets[i].Reset = TRUE;
            continue;
        }
        NTSTATUS status = OlmarDcResetUsbDevice(targets[i].Pdo);
        if (!NT_SUCCESS(status)) {
            OlmarDcLog(LogError, "OlmarDcResetUsbDevice:Failed with error 0x%X", status);
            result = status;
            continue;
        }
        targets[i].Reset = TRUE;
    }
    for (ULONG i = 0; i < count; ++i) {
        ObDereferenceObject(targets[i].Pdo);
    }
    if (targets != NULL) {
        ExFreePoolWithTag(targets, 0);
    }
    return result;
}
