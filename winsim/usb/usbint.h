// Internal records of the simulated USB bus: devices made from models, host controllers,
// the topology lock, device extensions of the bus and function drivers, and the helpers
// the drivers share.
#pragma once

#include <bitset>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common.h"
#include "usb.h"
#include "usbdlib.h"
#include "usbioctl.h"
#include "winsim/usb.h"

namespace winsim::usb {

class ControllerState;
class Device;

// A control request as the device sees it on its default pipe.
struct Setup {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
};

struct TransferResult {
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    uint32_t length = 0;  // bytes moved
    bool pend = false;    // the device does not answer (yet): the request waits
};

// Class-specific behaviour of a device model; the bus handles every standard request.
class Function {
public:
    virtual ~Function() = default;
    virtual TransferResult Bulk(uint8_t endpoint, uint8_t* data, uint32_t length) = 0;
    virtual TransferResult ClassRequest(const Setup& setup, uint8_t* data, uint32_t length) = 0;
};
std::unique_ptr<Function> MakeMassStorage(const DeviceModel& model);

// A downstream port of a hub. Guarded by the bus lock.
struct Port {
    std::shared_ptr<Device> device;
    Model reconnect;  // set while a port cycle waits for the device to be seen gone
};

// The bus lock guards the topology: ports, addresses, the device <-> PDO links and the
// controller registry. It is never held while an IRP is sent or completed.
std::recursive_mutex& BusLock();

// One attachment of a model to a port (or a controller's root hub): its address,
// configuration, pipes and pending requests.
class Device : public std::enable_shared_from_this<Device> {
public:
    Device(Model model, ControllerState* controller, Device* parent, unsigned port);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const Model model;
    ControllerState* const controller;
    Device* const parent;  // the hub device it is plugged into; null for a root hub
    const unsigned port;   // 1-based port on the parent; 0 for a root hub

    // Guarded by the bus lock.
    std::vector<Port> ports;       // hubs: one per downstream port
    uint16_t address = 0;          // 0 until enumerated
    PDEVICE_OBJECT pdo = nullptr;  // while its PDO exists
    unsigned hubNumber = 0;        // hubs: numbered per controller when their FDO starts

    USB_DEVICE_DESCRIPTOR Descriptor() const;  // zero-filled beyond what the model holds
    bool IsHub() const { return model->ports > 0; }
    std::u16string String(uint8_t index) const;  // "" when the model has no such string

    // Runs a URB for IRP (the PDO's current stack location). Completes it or, when the
    // device does not answer, queues it cancellably and returns STATUS_PENDING.
    NTSTATUS SubmitUrb(PIRP irp, PURB urb);
    // The device left the bus: pending requests fail, new ones are refused.
    void Disconnect();
    // Fails the requests waiting on the device (its PDO is going away).
    void FailPending();

    uint8_t CurrentConfiguration();
    std::vector<USB_ENDPOINT_DESCRIPTOR> OpenPipes();

private:
    struct Pipe {
        uint8_t configuration, interface, alternate;
        USB_ENDPOINT_DESCRIPTOR endpoint;
    };
    struct Handle {
        uint8_t configuration, interface, alternate;
    };

    TransferResult Run(PURB urb);  // one request, without queueing or completing it
    TransferResult Control(const Setup& setup, uint8_t* data, uint32_t length);
    TransferResult GetDescriptor(uint8_t type, uint8_t index, uint8_t* data, uint32_t length);
    USBD_STATUS SelectConfiguration(struct _URB_SELECT_CONFIGURATION& urb);
    USBD_STATUS SelectInterface(struct _URB_SELECT_INTERFACE& urb);
    USBD_STATUS FillInterface(uint8_t configuration, USBD_INTERFACE_INFORMATION& info,
                              ULONG available);
    TransferResult Bulk(struct _URB_BULK_OR_INTERRUPT_TRANSFER& urb);
    const std::vector<uint8_t>* ConfigurationByValue(uint8_t value) const;
    PVOID ConfigurationHandle(uint8_t value);
    void Queue(PIRP irp);

    static void CsqInsert(PIO_CSQ csq, PIRP irp);
    static void CsqRemove(PIO_CSQ csq, PIRP irp);
    static PIRP CsqPeek(PIO_CSQ csq, PIRP irp, PVOID context);
    static void CsqAcquire(PIO_CSQ csq, PKIRQL irql);
    static void CsqRelease(PIO_CSQ csq, KIRQL irql);
    static void CsqCompleteCanceled(PIO_CSQ csq, PIRP irp);

    std::mutex lock_;  // guards the state below
    bool gone_ = false;
    uint8_t configuration_ = 0;
    std::map<uint8_t, uint8_t> alternates_;  // interface -> selected alternate setting
    // Handles are host records that live as long as the device, so selecting the same
    // setting again hands out the same handles.
    std::map<std::tuple<uint8_t, uint8_t, uint8_t, uint8_t>, std::unique_ptr<Pipe>> pipes_;
    std::map<std::tuple<uint8_t, uint8_t, uint8_t>, std::unique_ptr<Handle>> interfaces_;
    std::map<uint8_t, std::unique_ptr<Handle>> configurations_;
    std::set<const Pipe*> open_;
    std::unique_ptr<Function> function_;

    // Requests the device does not answer, cancellable: a cancel-safe queue whose record
    // starts with the IO_CSQ, so the callbacks find the queue from it.
    struct PendingQueue {
        IO_CSQ csq;
        KSPIN_LOCK lock;
        LIST_ENTRY list;
    } queue_{};
};

// A registered host controller.
class ControllerState {
public:
    explicit ControllerState(const ControllerConfig& config);
    ControllerConfig config;  // defaults resolved
    Model rootHubModel;
    // Guarded by the bus lock.
    PDEVICE_OBJECT boundPdo = nullptr;  // its PDO, once bound
    bool bound = false;
    std::shared_ptr<Device> rootHub;  // while the controller is started
    std::bitset<128> addresses;       // USB addresses in use (1..127)
    unsigned hubs = 0;                // hub numbers handed out

    uint16_t AllocateAddress();          // 0 when all are taken
    void FreeAddresses(Device& device);  // the device's and everything behind it
    std::vector<std::u16string> RootHubHardwareIds() const;
};

std::vector<std::shared_ptr<ControllerState>>& Controllers();  // under the bus lock
// Takes the controller bound to Pdo, or the first unbound one; null when none is left.
std::shared_ptr<ControllerState> BindControllerFor(PDEVICE_OBJECT pdo);
// The device at a port path, and the hub device and port number of a port path.
Device* DeviceAtHub(const std::string& hubPath);                   // under the bus lock
std::pair<Device*, unsigned> PortOfPath(const std::string& path);  // under the bus lock
// Takes the device on a port (and everything behind it) off the bus and frees their
// addresses; under the bus lock. The caller disconnects the devices returned once it has
// released the lock (that fails their pending requests).
std::vector<std::shared_ptr<Device>> DetachPort(Device& hub, unsigned port);

// ---------------------------------------------------------------------------------------
// Device extensions. Each starts with its kind; the records are host objects constructed
// in place in the extension and destroyed before IoDeleteDevice.

enum class ExtKind : ULONG {
    ControllerFdo = 0x44464355,  // "UCFD"
    RootHubPdo = 0x50485255,     // "URHP"
    HubFdo = 0x44464855,         // "UHFD"
    ChildPdo = 0x50434855,       // "UHCP"
    StorageFdo = 0x44465355,     // "USFD"
    GenericFdo = 0x44464755,     // "UGFD"
};

struct ExtHeader {
    ExtKind kind;
};

inline ExtKind KindOf(PDEVICE_OBJECT device)
{
    return static_cast<ExtHeader*>(device->DeviceExtension)->kind;
}

struct HubFdoExt;

// A USB device's PDO: the root hub's (controller driver) or a port's (hub driver).
struct PdoExt {
    ExtHeader header;
    PDEVICE_OBJECT self = nullptr;
    std::shared_ptr<Device> device;
    HubFdoExt* hub = nullptr;  // child PDOs: the hub FDO that created it
    bool present = true;       // reported in the last BusRelations answer
    bool started = false;
    bool removed = false;  // REMOVE_DEVICE seen
};

// Creates a PDO for Device with Driver; the caller links it and clears initialising.
NTSTATUS CreatePdo(PDRIVER_OBJECT driver, ExtKind kind, std::shared_ptr<Device> device,
                   HubFdoExt* hub, PDEVICE_OBJECT* pdo);
// Deletes a PDO: unlinks it from its device and destroys the extension.
void DeletePdo(PDEVICE_OBJECT pdo);
// Dispatch of every request to a PDO of either kind.
NTSTATUS PdoDispatch(PDEVICE_OBJECT device, PIRP irp);

// Answer of the PDO to the private bus-interface query: the hub FDO finds its hub device.
// {6d8bd7a1-43c4-4a49-9d3e-3b1b3d7a55e1}
DEFINE_GUID(GUID_WINSIM_USB_BUS_INTERFACE, 0x6d8bd7a1, 0x43c4, 0x4a49, 0x9d, 0x3e, 0x3b, 0x1b, 0x3d,
            0x7a, 0x55, 0xe1);
struct BusInterface {
    INTERFACE header;
    Device* device;  // valid while the PDO lives
};

struct HubFdoExt {
    ExtHeader header;
    PDEVICE_OBJECT self = nullptr, pdo = nullptr, lower = nullptr;
    std::shared_ptr<Device> hub;
    bool started = false;
    USB_HUB_DESCRIPTOR hubDescriptor{};
    std::u16string interfaceLink;
    std::vector<PDEVICE_OBJECT> children;  // PDOs it created and has not deleted (bus lock)
};

// ---------------------------------------------------------------------------------------
// Helpers the drivers share.

// Sends Irp down to Lower and waits until it comes back; the IRP is handed back uncompleted.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp);
// Completes a request with Status and Information at the caller's IRQL.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
// Sends a URB to Target with an internal I/O control and waits for it.
NTSTATUS SubmitUrbSync(PDEVICE_OBJECT target, PURB urb);
// Reads configuration 0 (header, then wTotalLength bytes), validates it and selects it with
// alternate setting 0 of every interface. On success *Select is the completed URB (pool;
// the caller frees it with ExFreePool) and Config holds the descriptor.
NTSTATUS SelectFirstConfiguration(PDEVICE_OBJECT lower, std::vector<uint8_t>& config, PURB* select);
// Pool strings for PnP answers (the PnP manager frees them with ExFreePool).
PWCHAR PoolString(const std::u16string& text);
PWCHAR PoolMultiString(const std::vector<std::u16string>& list);
// Common PnP handling of a function driver's FDO for minor functions it does not own.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp);

// The end of a function device at IRP_MN_REMOVE_DEVICE: the request goes down first, then
// the device detaches, its host state is destroyed and the device object deleted.
template <class Ext> NTSTATUS RemoveFunctionDevice(Ext* ext, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS status = PassDown(ext->lower, irp);
    IoDetachDevice(ext->lower);
    PDEVICE_OBJECT self = ext->self;
    ext->~Ext();
    IoDeleteDevice(self);
    return status;
}

// A PnP request a function driver agrees to without work of its own: success, passed down.
inline NTSTATUS AcceptAndPassDown(PDEVICE_OBJECT lower, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(lower, irp);
}
NTSTATUS PassDownPower(PDEVICE_OBJECT lower, PIRP irp);

// The PnP manager's routines the drivers call.
NTSTATUS QueryDriverKeyName(PDEVICE_OBJECT pdo, std::u16string& key);
NTSTATUS RegisterHubInterface(PDEVICE_OBJECT pdo, std::u16string& link);
NTSTATUS SetInterfaceState(const std::u16string& link, bool enable);
void InvalidateBusRelations(PDEVICE_OBJECT pdo);

std::u16string Hex(unsigned value, int digits);  // upper-case

// Driver entries.
NTSTATUS ControllerDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS HubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS StorageDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS GenericDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace winsim::usb
