// The hub bus driver, for root hubs and external hubs alike: its FDO configures the hub
// through URBs, reports one child PDO per connected port, answers the hub's node queries,
// and registers the hub's device interface.
#include <algorithm>
#include <cstring>

#include "usbint.h"

namespace winsim::usb {
namespace {

// Drives a hub from its function device object: adding attaches it to the stack, starting finds
// and configures the hardware hub behind it, and relations queries turn occupied ports into child
// PDOs. The started flag gates relations and node queries, because the hub pointer and descriptor
// they use are filled in during start. The bus lock guards the ports and the child list, and is
// released before IRPs are sent or passed down. One dispatch routine serves FDOs and PDOs and
// tells them apart by the kind of their extension.
constexpr ULONG kHubTag = 0x48425355;  // "USBH"

HubFdoExt* ExtOf(PDEVICE_OBJECT device)
{
    return static_cast<HubFdoExt*>(device->DeviceExtension);
}

NTSTATUS HubAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(HubFdoExt), nullptr, FILE_DEVICE_USB, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The extension is raw memory from the I/O manager, so its C++ members must be constructed
    // here, and destroyed by hand before the device is deleted.
    auto* ext = new (fdo->DeviceExtension) HubFdoExt;
    ext->header.kind = ExtKind::HubFdo;
    ext->self = fdo;
    ext->pdo = pdo;
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // Nothing was attached, so undoing means only running the destructor and deleting the FDO, in
    // that order, as the extension's memory goes with the device.
    if (ext->lower == nullptr) {
        ext->~HubFdoExt();
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    fdo->Flags |= DO_POWER_PAGABLE;
    // Cleared last, once the lower device is known: while the flag is set, the I/O manager lets
    // nobody open or attach to the FDO.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Asks the PDO below for the bus interface that names the hub's device on the bus.
NTSTATUS QueryBusInterface(HubFdoExt* ext, BusInterface* out)
{
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The I/O manager frees this IRP and signals the event when it completes, so there is no free
    // here. Event and status block live on this stack, which is why the function may not return
    // while the request is pending.
    PIRP irp =
        IoBuildSynchronousFsdRequest(IRP_MJ_PNP, ext->lower, nullptr, 0, nullptr, &event, &iosb);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // PnP requests start out as not supported, so a stack in which no driver knows the interface
    // yields a failure and not an accidental success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &GUID_WINSIM_USB_BUS_INTERFACE;
    next->Parameters.QueryInterface.Size = sizeof(BusInterface);
    next->Parameters.QueryInterface.Version = 1;
    // The driver below fills the caller's structure in place; Size above tells it how much room
    // there is.
    next->Parameters.QueryInterface.Interface = &out->header;
    NTSTATUS status = IoCallDriver(ext->lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        // The pending code says nothing of the outcome; the real status is in the status block
        // once the event is set.
        status = iosb.Status;
    }
    return status;
}

// Reads the hub's descriptors, selects its configuration and reads the hub descriptor,
// through URBs down the hub's own stack, as the hub driver does on Windows.
NTSTATUS ConfigureHub(HubFdoExt* ext)
{
    std::vector<uint8_t> config;
    PURB select = nullptr;
    NTSTATUS status = SelectFirstConfiguration(ext->lower, config, &select);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // On success the select URB belongs to this function. Nothing here uses its result, so it is
    // freed at once.
    ExFreePool(select);
    URB urb{};
    auto& request = urb.UrbControlVendorClassRequest;
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = URB_FUNCTION_CLASS_DEVICE;
    // A hub descriptor's length varies with the number of ports, so the hub may send fewer bytes
    // than the structure holds. Without the short-transfer flag that would count as an error.
    request.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    request.TransferBuffer = &ext->hubDescriptor;
    request.TransferBufferLength = sizeof(ext->hubDescriptor);
    request.Request = USB_REQUEST_GET_DESCRIPTOR;
    // The descriptor type goes in the high byte and the index in the low one: type 0x29 with index
    // 0 gives 0x2900.
    request.Value = USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_20_HUB_DESCRIPTOR_TYPE, 0);
    return SubmitUrbSync(ext->lower, &urb);
}

// Runs after the drivers below have started, as it sends requests to them. The started flag is set
// last, so a failure on the way leaves relations and node queries closed.
NTSTATUS StartHub(HubFdoExt* ext)
{
    BusInterface bus{};
    NTSTATUS status = QueryBusInterface(ext, &bus);
    // Success without a device is treated as a missing device, so the pointer can be used below.
    if (!NT_SUCCESS(status) || bus.device == nullptr) {
        return NT_SUCCESS(status) ? STATUS_NO_SUCH_DEVICE : status;
    }
    // A shared reference, so the hub object outlives an unplug for as long as this extension
    // refers to it.
    ext->hub = bus.device->shared_from_this();
    if (!ext->hub->IsHub()) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    status = ConfigureHub(ext);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    {
        std::lock_guard lock(BusLock());
        // Zero means not numbered yet. The counter is raised before it is used, so a count of 0
        // gives the hub number 1, and a restarted hub keeps the number it had.
        if (ext->hub->hubNumber == 0) {
            ext->hub->hubNumber = ++ext->hub->controller->hubs;
        }
    }
    // A failed registration does not fail the start: the hub still enumerates its ports, just
    // without an enabled interface.
    if (NT_SUCCESS(RegisterHubInterface(ext->pdo, ext->interfaceLink))) {
        SetInterfaceState(ext->interfaceLink, true);
    }
    ext->started = true;
    return STATUS_SUCCESS;
}

// Clearing the flag makes a second call do nothing more, as when a surprise removal is followed by
// the remove request.
void StopHub(HubFdoExt* ext)
{
    if (ext->started && !ext->interfaceLink.empty()) {
        SetInterfaceState(ext->interfaceLink, false);
    }
    ext->started = false;
}

// Enumerates what the ports hold: a new device gets an address and a PDO; a PDO whose
// device left is no longer reported. A port whose device is cycling gets it back once
// the answer without it has been given.
NTSTATUS BusRelationsOf(HubFdoExt* ext, PIRP irp)
{
    std::vector<PDEVICE_OBJECT> report;
    bool reconnected = false;
    {
        std::lock_guard lock(BusLock());
        Device& hub = *ext->hub;
        for (Port& port : hub.ports) {
            Device* d = port.device.get();
            if (d == nullptr) {
                continue;
            }
            if (d->pdo == nullptr) {
                // A device keeps its address while it stays on the port (its PDO may have
                // gone with a restarted hub).
                if (d->address == 0) {
                    d->address = hub.controller->AllocateAddress();
                }
                if (d->address == 0) {
                    continue;  // no address left: the device fails enumeration
                }
                PDEVICE_OBJECT pdo = nullptr;
                if (!NT_SUCCESS(CreatePdo(ext->self->DriverObject, ExtKind::ChildPdo, port.device,
                                          ext, &pdo))) {
                    // The address bit is cleared while the field still names it; zeroing the field
                    // then lets a later query allocate an address and try again.
                    hub.controller->addresses.reset(d->address);
                    d->address = 0;
                    continue;
                }
                ext->children.push_back(pdo);
            }
            // Taken from the device, so PDOs from earlier queries and those made just now are
            // reported alike, in port order.
            report.push_back(d->pdo);
        }
        // Presence is membership in this report: with children A and B and only B's device still
        // plugged, A becomes absent and B stays present.
        for (PDEVICE_OBJECT child : ext->children) {
            auto* c = static_cast<PdoExt*>(child->DeviceExtension);
            // A PDO no longer reported lives on until the PnP manager's IRP_MN_REMOVE_DEVICE,
            // even when it had one already (after a failed start).
            c->present = std::find(report.begin(), report.end(), child) != report.end();
        }
        // Runs after the report was built, so this answer still lacks the device. The port gets a
        // new Device object, which the next query treats as newly plugged. Port numbers start at
        // 1, hence i + 1.
        for (size_t i = 0; i < hub.ports.size(); ++i) {
            Port& port = hub.ports[i];
            if (port.reconnect && !port.device) {
                port.device = std::make_shared<Device>(std::move(port.reconnect), hub.controller,
                                                       &hub, unsigned(i + 1));
                port.reconnect.reset();
                reconnected = true;
            }
        }
    }
    // A driver higher in the stack may have put a list here already. Its entries are kept and this
    // hub's are appended.
    auto* previous = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    ULONG before = previous != nullptr ? previous->Count : 0;
    // DEVICE_RELATIONS already contains one object slot, so there is one to spare: 2 earlier
    // entries and 3 reported ones get room for 6. An empty report is still a valid list.
    size_t size = sizeof(DEVICE_RELATIONS) + (before + report.size()) * sizeof(PDEVICE_OBJECT);
    auto* relations =
        static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, kHubTag));
    if (relations == nullptr) {
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    relations->Count = before;
    if (previous != nullptr) {
        std::memcpy(relations->Objects, previous->Objects, before * sizeof(PDEVICE_OBJECT));
        // Freed only after its pointers were copied; the references they carry move to the new
        // list.
        ExFreePool(previous);
    }
    for (PDEVICE_OBJECT pdo : report) {
        // The PnP manager drops one reference per reported PDO, so each report has to take one,
        // also for PDOs it has reported before.
        ObReferenceObject(pdo);
        relations->Objects[relations->Count++] = pdo;
    }
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    irp->IoStatus.Status = STATUS_SUCCESS;
    // Asks for another query, since this answer was built without the device that has just
    // returned to its port.
    if (reconnected) {
        InvalidateBusRelations(ext->pdo);
    }
    return PassDown(ext->lower, irp);
}

NTSTATUS HubPnp(HubFdoExt* ext, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The lower drivers must have started before the hub can be configured through them.
        // Waiting keeps the IRP here, so it can be completed with the result of StartHub.
        NTSTATUS status = ForwardAndWait(ext->lower, irp);
        if (NT_SUCCESS(status)) {
            status = StartHub(ext);
        }
        return Complete(irp, status);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // Other relation types, and queries to a hub that is not started, travel down unchanged.
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations && ext->started) {
            return BusRelationsOf(ext, irp);
        }
        return PassDown(ext->lower, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        StopHub(ext);
        return AcceptAndPassDown(ext->lower, irp);
    case IRP_MN_REMOVE_DEVICE: {
        StopHub(ext);
        std::vector<PDEVICE_OBJECT> children;
        {
            std::lock_guard lock(BusLock());
            // The loop walks a copy because DeletePdo runs without the lock, and the list may
            // change while children go away. The children go before the FDO, as the code up to
            // RemoveFunctionDevice still needs the extension.
            children = ext->children;
        }
        for (PDEVICE_OBJECT child : children) {
            DeletePdo(child);
        }
        return RemoveFunctionDevice(ext, irp);
    }
    // Unlike removal, a stop leaves the children alone, so a restarted hub reports the same PDOs
    // for devices that stayed plugged.
    case IRP_MN_STOP_DEVICE:
        StopHub(ext);
        return AcceptAndPassDown(ext->lower, irp);
    // The hub accepts these without changing any state, so a cancel has nothing to undo.
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        return AcceptAndPassDown(ext->lower, irp);
    default:
        return PassDown(ext->lower, irp);
    }
}

// --- node queries -----------------------------------------------------------------------

NTSTATUS NodeInformation(HubFdoExt* ext, PIRP irp, ULONG outLength)
{
    if (outLength < sizeof(USB_NODE_INFORMATION)) {
        return Complete(irp, STATUS_BUFFER_TOO_SMALL);
    }
    auto* info = static_cast<PUSB_NODE_INFORMATION>(irp->AssociatedIrp.SystemBuffer);
    std::memset(info, 0, sizeof(*info));
    info->NodeType = UsbHub;
    info->u.HubInformation.HubDescriptor = ext->hubDescriptor;
    const auto& config = ext->hub->model->configurations;
    // Byte 7 of the configuration descriptor holds the attributes, and bit 0x40 means self
    // powered: 0xE0 gives false, 0x80 gives true. A missing or too short descriptor also gives
    // false.
    info->u.HubInformation.HubIsBusPowered =
        !config.empty() && config[0].size() > 7 && !(config[0][7] & USB_CONFIG_SELF_POWERED);
    return Complete(irp, STATUS_SUCCESS, sizeof(USB_NODE_INFORMATION));
}

NTSTATUS ConnectionInformation(HubFdoExt* ext, PIRP irp, ULONG inLength, ULONG outLength)
{
    constexpr ULONG kFixed = sizeof(USB_NODE_CONNECTION_INFORMATION);
    if (inLength < sizeof(ULONG) || outLength < kFixed) {
        return Complete(irp, STATUS_BUFFER_TOO_SMALL);
    }
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    auto* info = reinterpret_cast<PUSB_NODE_CONNECTION_INFORMATION>(buffer);
    // Read before the buffer is cleared, because request and reply share the same system buffer.
    ULONG index = info->ConnectionIndex;
    // Ports count from 1: a hub of 4 ports takes 1 to 4, and refusing 0 keeps index - 1 from
    // wrapping round.
    if (index == 0 || index > ext->hub->ports.size()) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    std::shared_ptr<Device> device;
    USHORT address = 0;
    {
        std::lock_guard lock(BusLock());
        device = ext->hub->ports[index - 1].device;
        // Pointer and address are copied under one lock, so they belong to the same plugged
        // device.
        address = device ? device->address : 0;
    }
    std::memset(buffer, 0, kFixed);
    info->ConnectionIndex = index;
    ULONG written = kFixed;
    if (!device) {
        // An empty port is a valid answer, not an error, so that callers can walk all the ports.
        info->ConnectionStatus = NoDeviceConnected;
        return Complete(irp, STATUS_SUCCESS, written);
    }
    USB_DEVICE_DESCRIPTOR descriptor = device->Descriptor();
    std::vector<USB_ENDPOINT_DESCRIPTOR> pipes = device->OpenPipes();
    info->DeviceDescriptor = descriptor;
    info->CurrentConfigurationValue = device->CurrentConfiguration();
    info->LowSpeed = device->model->speed == Speed::Low;
    info->DeviceIsHub = device->IsHub();
    info->DeviceAddress = address;
    info->NumberOfOpenPipes = ULONG(pipes.size());
    info->ConnectionStatus = DeviceConnected;
    // Pipes follow the fixed part for as long as whole entries fit, while NumberOfOpenPipes keeps
    // the full count. With 3 open pipes and room for 2, two are written and 3 is reported, so the
    // caller can tell that the list was cut.
    for (const USB_ENDPOINT_DESCRIPTOR& e : pipes) {
        if (written + sizeof(USB_PIPE_INFO) > outLength) {
            break;
        }
        USB_PIPE_INFO pipe{};
        pipe.EndpointDescriptor = e;
        std::memcpy(buffer + written, &pipe, sizeof(pipe));
        written += sizeof(USB_PIPE_INFO);
    }
    return Complete(irp, STATUS_SUCCESS, written);
}

NTSTATUS DriverKeyName(HubFdoExt* ext, PIRP irp, ULONG inLength, ULONG outLength)
{
    constexpr ULONG kName = FIELD_OFFSET(USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName);
    if (inLength < sizeof(ULONG) || outLength < sizeof(USB_NODE_CONNECTION_DRIVERKEY_NAME)) {
        return Complete(irp, STATUS_BUFFER_TOO_SMALL);
    }
    auto* name = static_cast<PUSB_NODE_CONNECTION_DRIVERKEY_NAME>(irp->AssociatedIrp.SystemBuffer);
    ULONG index = name->ConnectionIndex;
    if (index == 0 || index > ext->hub->ports.size()) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    PDEVICE_OBJECT pdo = nullptr;
    {
        std::lock_guard lock(BusLock());
        if (const auto& d = ext->hub->ports[index - 1].device; d && d->pdo != nullptr) {
            pdo = d->pdo;
            // The reference is taken under the lock, so the PDO cannot be freed while its name is
            // queried without the lock.
            ObReferenceObject(pdo);
        }
    }
    // An empty port and a device that has no PDO yet get the same answer.
    if (pdo == nullptr) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    std::u16string key;
    NTSTATUS status = QueryDriverKeyName(pdo, key);
    ObDereferenceObject(pdo);
    if (!NT_SUCCESS(status)) {
        return Complete(irp, status);
    }
    // Counts the bytes before the name, the name and its terminator: 10 characters add (10 + 1) *
    // 2 = 22 bytes.
    ULONG actual = kName + ULONG((key.size() + 1) * sizeof(WCHAR));
    name->ActualLength = actual;
    if (outLength < actual) {
        // Too small for the name: the caller learns the size it needs.
        name->DriverKeyName[0] = 0;
        return Complete(irp, STATUS_SUCCESS, sizeof(USB_NODE_CONNECTION_DRIVERKEY_NAME));
    }
    std::memcpy(name->DriverKeyName, key.data(), key.size() * sizeof(WCHAR));
    name->DriverKeyName[key.size()] = 0;
    return Complete(irp, STATUS_SUCCESS, actual);
}

NTSTATUS HubDeviceControl(HubFdoExt* ext, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // Before a successful start the hub pointer may be null, and the handlers below use it
    // unchecked.
    if (!ext->started) {
        return Complete(irp, STATUS_DEVICE_NOT_READY);
    }
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_USB_GET_NODE_INFORMATION:
        return NodeInformation(ext, irp, out);
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION:
        return ConnectionInformation(ext, irp, in, out);
    case IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME:
        return DriverKeyName(ext, irp, in, out);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS HubDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    // The dispatch table belongs to the driver, so requests for its PDOs arrive here too. The cast
    // in ExtOf is valid for hub FDOs alone, so this test comes first.
    if (KindOf(device) != ExtKind::HubFdo) {
        return PdoDispatch(device, irp);
    }
    HubFdoExt* ext = ExtOf(device);
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_PNP:
        return HubPnp(ext, irp);
    case IRP_MJ_POWER:
        return PassDownPower(ext->lower, irp);
    case IRP_MJ_DEVICE_CONTROL:
        return HubDeviceControl(ext, irp);
    // Handles carry no state here, so opening and closing always succeed.
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return Complete(irp, STATUS_SUCCESS);
    default:
        return PassDown(ext->lower, irp);
    }
}

}  // namespace

NTSTATUS HubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // Every slot gets the same routine, so a major function that HubDispatch does not list still
    // reaches its default branch and goes down the stack.
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction) {
        routine = HubDispatch;
    }
    driver->DriverExtension->AddDevice = HubAddDevice;
    return STATUS_SUCCESS;
}

}  // namespace winsim::usb
