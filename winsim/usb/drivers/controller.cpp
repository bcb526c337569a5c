// The host controller driver: its FDO sits on the controller's root-enumerated PDO, runs the
// controller, reports the root hub's PDO and keeps a record (a device handle) for every
// device on the bus; the root hub's PDO takes every URB of the controller's devices and
// offers hub drivers the bus interface through which they create those records.
#include <algorithm>
#include <atomic>

#include "drivers/controller.h"

namespace winsim::usb {
namespace {

// Runs a simulated USB host controller and keeps the list of devices on its bus. AddDevice binds
// the hardware and start creates the root hub's record and PDO; hub drivers then query that PDO
// for the bus interface, whose functions turn a device handle into a record through Find. URBs
// arriving at the same PDO go to SubmitUrb. The controller's lock guards the records and
// gRunningLock the list of started controllers; where both are held, gRunningLock is taken first.
// Find takes the controller's lock itself, so callers must not hold it.
constexpr ULONG kRelationsTag = 0x52435355;  // "USCR"

// The running controllers, for the host's view of which PDO stands for which port.
std::mutex gRunningLock;
std::vector<ControllerFdoExt*> gRunning;  // guarded by gRunningLock

// The header must stay the first member: KindOf reads the kind from the very start of the device
// extension.
struct RootHubPdoExt {
    ExtHeader header{ExtKind::RootHubPdo};
    PDEVICE_OBJECT self = nullptr;
    ControllerFdoExt* controller = nullptr;
    IdSet ids;
};

ControllerFdoExt* FromContext(PVOID context)
{
    return static_cast<ControllerFdoExt*>(context);
}

// --- the bus interface ---------------------------------------------------------------------

NTSTATUS BusCreateDevice(PVOID context, DeviceHandle hub, USHORT port, Speed speed,
                         DeviceHandle* device)
{
    ControllerFdoExt* c = FromContext(context);
    std::shared_ptr<UsbdDevice> parent = c->Find(hub);
    if (!parent) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // One counter serves every controller. It is incremented before use, so the first record gets
    // 1; the root hub's record, made in StartController, keeps 0.
    static std::atomic<uint64_t> enumerations{0};
    auto record = std::make_shared<UsbdDevice>();
    record->enumeration = ++enumerations;
    record->controller = c;
    record->route = parent->route;
    // A route is the list of ports from the root hub down, and the root hub's own is empty. A
    // device on root port 3 gets {3}; one on port 2 of a hub there gets {3, 2}.
    record->route.push_back(uint8_t(port));
    record->speed = speed;
    std::lock_guard guard(c->lock);
    // The list owns the record; the handle given to the caller is a bare pointer that adds no
    // reference.
    c->devices.push_back(record);
    *device = record.get();
    return STATUS_SUCCESS;
}

NTSTATUS BusInitializeDevice(PVOID context, DeviceHandle handle)
{
    ControllerFdoExt* c = FromContext(context);
    std::shared_ptr<UsbdDevice> device = c->Find(handle);
    if (!device) {
        return STATUS_NO_SUCH_DEVICE;
    }
    USHORT address = 0;
    {
        std::lock_guard guard(c->lock);
        // Takes the lowest free address: with 1 and 2 in use, the loop stops at 3. Address 0 is
        // skipped because USB devices answer there before they have one. The bit is set under the
        // lock, so two devices initialized at once cannot get the same number.
        for (USHORT a = 1; a < 128 && address == 0; ++a) {
            if (!c->addresses.test(a)) {
                c->addresses.set(a);
                address = a;
            }
        }
    }
    if (address == 0) {
        return STATUS_INSUFFICIENT_RESOURCES;  // 127 devices on the bus already
    }
    // Sent without the lock, as the call waits for the device. The record still says address 0
    // meanwhile, and takes the new one only once the request has succeeded.
    USBD_STATUS status =
        ControlRequest(c, device.get(), {0x00, USB_REQUEST_SET_ADDRESS, address, 0, 0});
    std::lock_guard guard(c->lock);
    if (!USBD_SUCCESS(status)) {
        // The device did not take the address, so the reservation is undone for the next caller.
        c->addresses.reset(address);
        return STATUS_UNSUCCESSFUL;
    }
    device->address = address;
    return STATUS_SUCCESS;
}

void BusRemoveDevice(PVOID context, DeviceHandle handle)
{
    ControllerFdoExt* c = FromContext(context);
    std::shared_ptr<UsbdDevice> device = c->Find(handle);
    if (!device) {
        return;
    }
    // Transfers are ended while the address is still reserved, so it cannot pass to another device
    // before they have been dealt with.
    EndTransfers(c, device.get(), USBD_STATUS_CANCELED);
    std::lock_guard guard(c->lock);
    device->removed = true;
    device->pdo = nullptr;
    // A record that was never initialized has address 0 and holds no bit in the set.
    if (device->address != 0) {
        c->addresses.reset(device->address);
    }
    // Drops only the list's reference. The local one lasts until the function returns, after the
    // guard has unlocked, and URBs in progress may hold others.
    std::erase(c->devices, device);
}

void BusQueryDevice(PVOID context, DeviceHandle handle, DeviceSummary* summary)
{
    ControllerFdoExt* c = FromContext(context);
    *summary = DeviceSummary{};
    // The summary was cleared before this, so an unknown handle reads as address 0, configuration
    // 0 and no pipes.
    std::shared_ptr<UsbdDevice> device = c->Find(handle);
    if (!device) {
        return;
    }
    std::lock_guard guard(c->lock);
    summary->address = device->address;
    summary->configuration = device->configuration;
    for (const Pipe* p : device->open) {
        summary->openPipes.push_back(p->endpoint);
    }
    // The set is ordered by pipe pointer, which means nothing to a caller. Sorting gives a stable
    // order, for example 0x02 before 0x81.
    std::sort(summary->openPipes.begin(), summary->openPipes.end(),
              [](const auto& a, const auto& b) { return a.bEndpointAddress < b.bEndpointAddress; });
}

void BusNotePdo(PVOID context, DeviceHandle handle, PDEVICE_OBJECT pdo)
{
    ControllerFdoExt* c = FromContext(context);
    if (std::shared_ptr<UsbdDevice> device = c->Find(handle)) {
        std::lock_guard guard(c->lock);
        device->pdo = pdo;
    }
}

ULONG BusHubNumber(PVOID context, DeviceHandle hub)
{
    ControllerFdoExt* c = FromContext(context);
    // Find locks and unlocks on its own, so it has to run before the guard below: the mutex is not
    // recursive.
    std::shared_ptr<UsbdDevice> device = c->Find(hub);
    std::lock_guard guard(c->lock);
    if (!device) {
        return 0;
    }
    // 0 means not numbered yet, so the first call assigns the next number and later calls return
    // the same one. An unknown hub also gets 0.
    if (device->hubNumber == 0) {
        device->hubNumber = ++c->hubs;
    }
    return device->hubNumber;
}

NTSTATUS AnswerBusInterface(RootHubPdoExt* ext, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto& query = stack->Parameters.QueryInterface;
    // A query for another interface, or with too small a buffer, completes with the status it
    // arrived with. A larger buffer is accepted, but only sizeof(BusInterface) bytes are filled.
    if (query.InterfaceType == nullptr ||
        !IsEqualGUID(query.InterfaceType, &GUID_WINSIM_USB_BUS_INTERFACE) ||
        query.Size < sizeof(BusInterface)) {
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
    ControllerFdoExt* c = ext->controller;
    auto* out = reinterpret_cast<BusInterface*>(query.Interface);
    *out = BusInterface{};
    out->header.Size = sizeof(BusInterface);
    out->header.Version = 1;
    out->context = c;
    out->rootHubPdo = ext->self;
    {
        std::lock_guard guard(c->lock);
        out->hub = c->rootHub.get();
    }
    out->CreateDevice = BusCreateDevice;
    out->InitializeDevice = BusInitializeDevice;
    out->RemoveDevice = BusRemoveDevice;
    out->QueryDevice = BusQueryDevice;
    out->NotePdo = BusNotePdo;
    out->HubNumber = BusHubNumber;
    return Complete(irp, STATUS_SUCCESS);
}

// --- the root hub's PDO ----------------------------------------------------------------------

NTSTATUS RootHubQueryCapabilities(RootHubPdoExt*, PIRP irp)
{
    PDEVICE_CAPABILITIES caps =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    caps->Removable = FALSE;
    caps->UniqueID = FALSE;
    caps->SurpriseRemovalOK = FALSE;
    caps->RawDeviceOK = FALSE;
    caps->Address = 0;
    caps->UINumber = 0;
    SetDeviceStates(caps);
    return Complete(irp, STATUS_SUCCESS);
}

// The controller deletes the root hub's PDO when it goes itself: a remove request changes
// nothing here.
NTSTATUS RootHubDispatch(RootHubPdoExt* ext, PIRP irp)
{
    PdoRoutines routines;
    routines.ids = &ext->ids;
    routines.pnp = [ext](PIRP request) -> std::optional<NTSTATUS> {
        if (IoGetCurrentIrpStackLocation(request)->MinorFunction == IRP_MN_QUERY_INTERFACE) {
            return AnswerBusInterface(ext, request);
        }
        // An empty result leaves the request to AnswerPdo's common handling.
        return std::nullopt;
    };
    routines.capabilities = [ext](PIRP request) { return RootHubQueryCapabilities(ext, request); };
    routines.internalControl = [ext](PIRP request) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(request);
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
            // From here SubmitUrb owns the IRP and either completes it or pends it.
            return SubmitUrb(ext->controller, request);
        }
        return Complete(request, STATUS_INVALID_DEVICE_REQUEST);  // a root hub has no port
    };
    return AnswerPdo(ext->self, irp, routines);
}

NTSTATUS CreateRootHubPdo(ControllerFdoExt* c, PDEVICE_OBJECT* pdo)
{
    NTSTATUS status = CreateBusPdo(c->self->DriverObject, sizeof(RootHubPdoExt), pdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The extension is raw memory, but the IDs are C++ strings and vectors, so the object is
    // constructed in place. DeleteRootHubPdo has to run the destructor by hand before the memory
    // goes.
    auto* ext = new ((*pdo)->DeviceExtension) RootHubPdoExt;
    ext->self = *pdo;
    ext->controller = c;
    std::vector<std::u16string> ids = RootHubIds(c->hardware->config);
    // The last entry of the list serves as the device ID, so RootHubIds must return at least one.
    ext->ids.deviceId = ids.back();
    ext->ids.hardwareIds = ids;
    ext->ids.description =
        c->hardware->config.usb == 3 ? u"USB Root Hub (USB 3.0)" : u"USB Root Hub";
    return STATUS_SUCCESS;
}

void DeleteRootHubPdo(PDEVICE_OBJECT pdo)
{
    auto* ext = static_cast<RootHubPdoExt*>(pdo->DeviceExtension);
    ext->~RootHubPdoExt();
    IoDeleteDevice(pdo);
}

// --- the controller's FDO --------------------------------------------------------------------

NTSTATUS ControllerAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    hw::Controller* hardware = hw::BindControllerFor(pdo);
    if (hardware == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    ControllerFdoExt* ext = nullptr;
    NTSTATUS status = AddFunctionDevice(driver, pdo, FILE_DEVICE_CONTROLLER, 0, &ext);
    if (NT_SUCCESS(status)) {
        ext->hardware = hardware;
        InitializePending(ext);
    }
    return status;
}

// Starts the hardware first, then publishes the root hub only when its PDO exists. A failure halts
// the hardware again and leaves the controller unstarted and unlisted.
NTSTATUS StartController(ControllerFdoExt* c)
{
    c->hardware->Run();
    auto rootHub = std::make_shared<UsbdDevice>();
    rootHub->controller = c;
    rootHub->speed = c->hardware->config.usb == 3   ? Speed::Super
                     : c->hardware->config.usb == 2 ? Speed::High
                                                    : Speed::Full;
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status = CreateRootHubPdo(c, &pdo);
    if (!NT_SUCCESS(status)) {
        c->hardware->Halt();
        return status;
    }
    rootHub->pdo = pdo;
    {
        std::lock_guard guard(c->lock);
        c->rootHub = rootHub;
        c->devices.push_back(rootHub);
        c->rootHubPdo = pdo;
        c->started = true;
    }
    // The controller's lock was released above. Taking this one inside it would reverse the order
    // RecordAt and PathOfPdo use and could deadlock.
    std::lock_guard running(gRunningLock);
    gRunning.push_back(c);
    return STATUS_SUCCESS;
}

NTSTATUS ControllerRelations(ControllerFdoExt* c, PIRP irp)
{
    PDEVICE_OBJECT rootHub;
    {
        std::lock_guard guard(c->lock);
        rootHub = c->rootHubPdo;
    }
    // DEVICE_RELATIONS already has room for one object, which is enough for a count of 0 or 1.
    auto* relations = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kRelationsTag));
    if (relations == nullptr) {
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    relations->Count = rootHub != nullptr ? 1 : 0;
    if (rootHub != nullptr) {
        // The PnP manager drops one reference for each object in the list, so the PDO needs one
        // taken here.
        ObReferenceObject(rootHub);
        relations->Objects[0] = rootHub;
    }
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(c->lower, irp);
}

// The controller goes: its root hub's PDO (the PnP manager removed the hub stack above it
// first) and every device record with it, then the FDO itself.
NTSTATUS RemoveController(ControllerFdoExt* c, PIRP irp)
{
    {
        // Leaving the list comes first: the host lookups hold this lock for their whole walk, so
        // none can still be using the controller when it is destroyed below.
        std::lock_guard running(gRunningLock);
        std::erase(gRunning, c);
    }
    PDEVICE_OBJECT rootHubPdo;
    std::vector<std::shared_ptr<UsbdDevice>> devices;
    {
        // State is moved out under the lock and worked on after its release. From here Find
        // returns null for any handle, while the local vector keeps the records alive for
        // EndTransfers.
        std::lock_guard guard(c->lock);
        rootHubPdo = c->rootHubPdo;
        c->rootHubPdo = nullptr;
        devices.swap(c->devices);
        c->rootHub.reset();
        c->started = false;
    }
    for (auto& d : devices) {
        EndTransfers(c, d.get(), USBD_STATUS_DEVICE_GONE);
    }
    c->hardware->Halt();
    {
        // The binding belongs to the hardware object, so it is cleared under the bus lock, not the
        // controller's.
        std::lock_guard lock(hw::BusLock());
        c->hardware->bound = false;
        c->hardware->boundPdo = nullptr;
    }
    if (rootHubPdo != nullptr) {
        DeleteRootHubPdo(rootHubPdo);
    }
    // Destroys the extension, its mutex included, so c must not be used afterwards and no guard on
    // it may still be open.
    return RemoveFunctionDevice(c, irp);
}

NTSTATUS ControllerPnp(ControllerFdoExt* c, PIRP irp)
{
    // The routines are matched by position: start, reportsChildren, busRelations, stop (null here)
    // and remove.
    return FunctionPnp(c->lower, irp,
                       {[c] { return StartController(c); },
                        [c] {
                            std::lock_guard guard(c->lock);
                            return c->started;
                        },
                        [c](PIRP relations) { return ControllerRelations(c, relations); }, nullptr,
                        [c](PIRP remove) { return RemoveController(c, remove); }});
}

NTSTATUS ControllerDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    // Both kinds of device object share this dispatch routine, so the kind decides which type the
    // extension is cast to.
    if (KindOf(device) == ExtKind::RootHubPdo) {
        return RootHubDispatch(static_cast<RootHubPdoExt*>(device->DeviceExtension), irp);
    }
    auto* ext = static_cast<ControllerFdoExt*>(device->DeviceExtension);
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_PNP:
        return ControllerPnp(ext, irp);
    case IRP_MJ_POWER:
        return PassDownPower(ext->lower, irp);
    default:
        return PassDown(ext->lower, irp);
    }
}

}  // namespace

// Compares the handle with the listed records without reading through it. The returned reference
// keeps the record alive after the lock is released, even if the device is removed meanwhile.
std::shared_ptr<UsbdDevice> ControllerFdoExt::Find(DeviceHandle handle)
{
    std::lock_guard guard(lock);
    if (handle == nullptr) {
        return rootHub;
    }
    for (auto& d : devices) {
        if (d.get() == handle) {
            return d;
        }
    }
    return nullptr;
}

NTSTATUS ControllerDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction) {
        routine = ControllerDispatch;
    }
    driver->DriverExtension->AddDevice = ControllerAddDevice;
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT PdoAt(const std::string& controller, const std::vector<uint8_t>& route)
{
    return RecordAt(controller, route).pdo;
}

// Finds a record by controller name and exact route; an empty route matches the root hub. Without
// a match the result is a null PDO and enumeration 0.
DeviceRecordView RecordAt(const std::string& controller, const std::vector<uint8_t>& route)
{
    std::lock_guard running(gRunningLock);
    for (ControllerFdoExt* c : gRunning) {
        if (c->hardware->config.name != controller) {
            continue;
        }
        std::lock_guard guard(c->lock);
        for (auto& d : c->devices) {
            if (d->route == route) {
                return {d->pdo, d->enumeration};
            }
        }
    }
    return {};
}

std::string PathOfPdo(PDEVICE_OBJECT pdo)
{
    std::lock_guard running(gRunningLock);
    for (ControllerFdoExt* c : gRunning) {
        std::lock_guard guard(c->lock);
        for (auto& d : c->devices) {
            // Records whose PDO is not noted yet hold null, so a null argument would match them
            // without the check. The root hub has an empty route and gets no path.
            if (d->pdo == pdo && pdo != nullptr && !d->route.empty()) {
                std::string path = c->hardware->config.name;
                for (uint8_t port : d->route) {
                    // A controller named HC0 and the route {3, 2} give "HC0/3/2".
                    path += "/" + std::to_string(port);
                }
                return path;
            }
        }
    }
    return "";
}

}  // namespace winsim::usb
