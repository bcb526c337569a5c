// The PDO of a USB device, for the root hub (created by the controller driver) and for a
// device on a hub port (created by the hub driver): identification from the descriptors,
// capabilities, and the internal I/O controls through which clients reach the device.
#include <atomic>
#include <cstring>

#include "usbint.h"

namespace winsim::usb {
namespace {

constexpr ULONG kPdoTag = 0x50425355;  // "USBP"

PdoExt* ExtOf(PDEVICE_OBJECT device)
{
    return static_cast<PdoExt*>(device->DeviceExtension);
}

bool IsRootHub(const PdoExt* ext)
{
    return ext->header.kind == ExtKind::RootHubPdo;
}

constexpr size_t kMaxDeviceIdLength = 200;  // MAX_DEVICE_ID_LEN, the terminator included

// Windows takes a serial number as the instance ID only when it is a valid one: no
// character at or below 0x20 or above 0x7F, no comma, no backslash, and short enough for
// the instance path (device ID, backslash, serial number) to stay below MAX_DEVICE_ID_LEN.
bool ValidSerial(const std::u16string& deviceId, const std::u16string& serial)
{
    if (serial.empty() || deviceId.size() + 1 + serial.size() >= kMaxDeviceIdLength) {
        return false;
    }
    for (char16_t c : serial) {
        if (c <= 0x20 || c > 0x7F || c == u',' || c == u'\\') {
            return false;
        }
    }
    return true;
}

struct Identity {
    uint8_t cls, subclass, protocol;
    bool composite;
};

Identity IdentityOf(const Device& device)
{
    USB_DEVICE_DESCRIPTOR d = device.Descriptor();
    Identity id{d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, false};
    const std::vector<uint8_t>* config =
        device.model->configurations.empty() ? nullptr : &device.model->configurations[0];
    uint8_t interfaces = config != nullptr && config->size() > 4 ? (*config)[4] : 0;
    if (d.bDeviceClass == 0 && config != nullptr) {
        const uint8_t* p = config->data();
        const uint8_t* end = p + config->size();
        for (; p + 2 <= end && p[0] >= 2 && p + p[0] <= end; p += p[0]) {
            if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
                auto* i = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(p);
                id.cls = i->bInterfaceClass;
                id.subclass = i->bInterfaceSubClass;
                id.protocol = i->bInterfaceProtocol;
                break;
            }
        }
        id.composite = interfaces > 1;
    }
    if (d.bDeviceClass == 0xEF && d.bDeviceSubClass == 0x02 && d.bDeviceProtocol == 0x01) {
        id.composite = true;
    }
    return id;
}

std::u16string DeviceIdOf(const PdoExt* ext)
{
    if (IsRootHub(ext)) {
        return ext->device->controller->RootHubHardwareIds().back();
    }
    USB_DEVICE_DESCRIPTOR d = ext->device->Descriptor();
    return u"USB\\VID_" + Hex(d.idVendor, 4) + u"&PID_" + Hex(d.idProduct, 4);
}

std::vector<std::u16string> HardwareIdsOf(const PdoExt* ext)
{
    if (IsRootHub(ext)) {
        return ext->device->controller->RootHubHardwareIds();
    }
    std::u16string id = DeviceIdOf(ext);
    return {id + u"&REV_" + Hex(ext->device->Descriptor().bcdDevice, 4), id};
}

std::vector<std::u16string> CompatibleIdsOf(const PdoExt* ext)
{
    Identity id = IdentityOf(*ext->device);
    std::u16string cls = u"USB\\Class_" + Hex(id.cls, 2);
    std::u16string sub = cls + u"&SubClass_" + Hex(id.subclass, 2);
    std::vector<std::u16string> ids = {sub + u"&Prot_" + Hex(id.protocol, 2), sub, cls};
    if (id.composite) {
        ids.push_back(u"USB\\COMPOSITE");
    }
    return ids;
}

std::u16string SerialOf(const PdoExt* ext)
{
    return ext->device->String(ext->device->Descriptor().iSerialNumber);
}

std::u16string Decimal(unsigned n)
{
    std::u16string out;
    do {
        out.insert(out.begin(), char16_t(u'0' + n % 10));
        n /= 10;
    } while (n != 0);
    return out;
}

NTSTATUS QueryId(PdoExt* ext, PIRP irp)
{
    std::vector<std::u16string> list;
    std::u16string single;
    bool multi = false;
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
        single = DeviceIdOf(ext);
        break;
    case BusQueryHardwareIDs:
        list = HardwareIdsOf(ext);
        multi = true;
        break;
    case BusQueryCompatibleIDs:
        if (IsRootHub(ext)) {
            return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        }
        list = CompatibleIdsOf(ext);
        multi = true;
        break;
    case BusQueryInstanceID: {
        std::u16string serial = IsRootHub(ext) ? u"" : SerialOf(ext);
        // Without a usable serial number the ID only tells ports apart; the PnP manager
        // makes it unique by the parent's (UniqueID is FALSE then).
        single = ValidSerial(DeviceIdOf(ext), serial) ? serial : Decimal(ext->device->port);
        break;
    }
    default:
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
    PWCHAR text = multi ? PoolMultiString(list) : PoolString(single);
    if (text == nullptr) {
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(text));
}

NTSTATUS QueryText(PdoExt* ext, PIRP irp)
{
    std::u16string text;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
        if (IsRootHub(ext)) {
            text = ext->device->controller->config.usb == 3 ? u"USB Root Hub (USB 3.0)"
                                                            : u"USB Root Hub";
        } else {
            text = ext->device->String(ext->device->Descriptor().iProduct);
        }
    } else if (!IsRootHub(ext)) {
        unsigned hubNumber;
        {
            std::lock_guard lock(BusLock());
            hubNumber = ext->device->parent != nullptr ? ext->device->parent->hubNumber : 0;
        }
        auto padded = [](unsigned n) {
            std::u16string digits = Decimal(n);
            return std::u16string(digits.size() < 4 ? 4 - digits.size() : 0, u'0') + digits;
        };
        text = u"Port_#" + padded(ext->device->port) + u".Hub_#" + padded(hubNumber);
    }
    if (text.empty()) {
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
    PWCHAR out = PoolString(text);
    if (out == nullptr) {
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(out));
}

NTSTATUS QueryCapabilities(PdoExt* ext, PIRP irp)
{
    PDEVICE_CAPABILITIES caps =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    bool child = !IsRootHub(ext);
    caps->Removable = child;
    caps->UniqueID = child && ValidSerial(DeviceIdOf(ext), SerialOf(ext));
    caps->SurpriseRemovalOK = FALSE;
    caps->EjectSupported = FALSE;
    caps->RawDeviceOK = FALSE;
    caps->Address = ext->device->port;
    caps->UINumber = ext->device->port;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) {
        caps->DeviceState[s] = PowerDeviceD3;
    }
    caps->SystemWake = PowerSystemUnspecified;
    caps->DeviceWake = PowerDeviceUnspecified;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS QueryRelations(PdoExt* ext, PIRP irp)
{
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type !=
        TargetDeviceRelation) {
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
    auto* relations = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kPdoTag));
    if (relations == nullptr) {
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    ObReferenceObject(ext->self);
    relations->Count = 1;
    relations->Objects[0] = ext->self;
    return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
}

NTSTATUS QueryInterface(PdoExt* ext, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.QueryInterface.InterfaceType == nullptr ||
        !IsEqualGUID(stack->Parameters.QueryInterface.InterfaceType,
                     &GUID_WINSIM_USB_BUS_INTERFACE) ||
        stack->Parameters.QueryInterface.Size < sizeof(BusInterface)) {
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
    auto* out = reinterpret_cast<BusInterface*>(stack->Parameters.QueryInterface.Interface);
    std::memset(out, 0, sizeof(*out));
    out->header.Size = sizeof(BusInterface);
    out->header.Version = 1;
    out->device = ext->device.get();
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS Pnp(PdoExt* ext, PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        ext->started = true;
        ext->removed = false;
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_SURPRISE_REMOVAL:
        ext->started = false;
        ext->device->FailPending();
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE: {
        ext->started = false;
        ext->removed = true;
        ext->device->FailPending();
        bool present;
        {
            std::lock_guard lock(BusLock());
            present = ext->present;
        }
        PDEVICE_OBJECT self = ext->self;
        Complete(irp, STATUS_SUCCESS);
        // A device still on its port keeps its PDO until the bus reports it gone or the
        // bus itself goes away.
        if (!present) {
            DeletePdo(self);
        }
        return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_ID:
        return QueryId(ext, irp);
    case IRP_MN_QUERY_DEVICE_TEXT:
        return QueryText(ext, irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return QueryCapabilities(ext, irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return QueryRelations(ext, irp);
    case IRP_MN_QUERY_INTERFACE:
        return QueryInterface(ext, irp);
    default:
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

// Cycle port: the hub takes the device off the port and invalidates its relations; once
// the PnP manager has seen it gone, the hub connects it again as a new device. The request
// completes at once: drivers send it from inside PnP work.
NTSTATUS CyclePort(PdoExt* ext, PIRP irp)
{
    PDEVICE_OBJECT hubPdo = nullptr;
    std::vector<std::shared_ptr<Device>> gone;
    {
        std::lock_guard lock(BusLock());
        Device* hub = ext->device->parent;
        if (hub != nullptr && hub->ports[ext->device->port - 1].device == ext->device) {
            hub->ports[ext->device->port - 1].reconnect = ext->device->model;
            gone = DetachPort(*hub, ext->device->port);
            hubPdo = hub->pdo;
        }
    }
    for (const auto& d : gone) {
        d->Disconnect();
    }
    if (hubPdo != nullptr) {
        InvalidateBusRelations(hubPdo);
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS InternalControl(PdoExt* ext, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        return ext->device->SubmitUrb(irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
        if (IsRootHub(ext)) {
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
        return CyclePort(ext, irp);
    case IOCTL_INTERNAL_USB_RESET_PORT:
        return Complete(irp, IsRootHub(ext) ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS);
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto* status = static_cast<PULONG>(stack->Parameters.Others.Argument1);
        if (status == nullptr) {
            return Complete(irp, STATUS_INVALID_PARAMETER);
        }
        std::lock_guard lock(BusLock());
        Device* hub = ext->device->parent;
        bool connected = hub == nullptr || hub->ports[ext->device->port - 1].device == ext->device;
        *status = connected ? USBD_PORT_ENABLED | USBD_PORT_CONNECTED : 0;
        return Complete(irp, STATUS_SUCCESS);
    }
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

std::atomic<unsigned> gPdoNumber{0};

}  // namespace

NTSTATUS CreatePdo(PDRIVER_OBJECT driver, ExtKind kind, std::shared_ptr<Device> device,
                   HubFdoExt* hub, PDEVICE_OBJECT* pdo)
{
    // Named as the USB stack names its PDOs.
    std::u16string name = u"\\Device\\USBPDO-" + Decimal(gPdoNumber++);
    UNICODE_STRING text;
    text.Buffer = reinterpret_cast<PWCH>(name.data());
    text.Length = USHORT(name.size() * sizeof(WCHAR));
    text.MaximumLength = text.Length;
    NTSTATUS status = IoCreateDevice(driver, sizeof(PdoExt), &text, FILE_DEVICE_USB,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, pdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* ext = new ((*pdo)->DeviceExtension) PdoExt;
    ext->header.kind = kind;
    ext->self = *pdo;
    ext->device = std::move(device);
    ext->hub = hub;
    ext->device->pdo = *pdo;
    (*pdo)->Flags |= DO_POWER_PAGABLE;
    (*pdo)->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void DeletePdo(PDEVICE_OBJECT pdo)
{
    PdoExt* ext = ExtOf(pdo);
    {
        std::lock_guard lock(BusLock());
        if (ext->device->pdo == pdo) {
            ext->device->pdo = nullptr;
        }
        if (ext->hub != nullptr) {
            std::erase(ext->hub->children, pdo);
        }
    }
    ext->device->FailPending();
    ext->~PdoExt();
    IoDeleteDevice(pdo);
}

NTSTATUS PdoDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PdoExt* ext = ExtOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        return Pnp(ext, irp);
    case IRP_MJ_POWER: {
        PoStartNextPowerIrp(irp);
        bool handled =
            stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER;
        return Complete(irp, handled ? STATUS_SUCCESS : irp->IoStatus.Status);
    }
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return InternalControl(ext, irp);
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_SYSTEM_CONTROL:
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace winsim::usb
