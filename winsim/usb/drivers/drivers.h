// The driver side of the simulated USB bus: the controller driver (the only one that touches
// the hardware, by submitting packets), the hub driver (ports, enumeration through URBs,
// child PDOs), the composite parent and the function drivers. Drivers learn about a device
// only through requests; what they share is declared here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "usb.h"
#include "usbdlib.h"
#include "usbioctl.h"
#include "winsim/usb.h"

namespace winsim::usb {

// ---------------------------------------------------------------------------------------
// Device extensions. Each starts with its kind; the records are host objects constructed
// in place in the extension and destroyed before IoDeleteDevice.

enum class ExtKind : ULONG {
    ControllerFdo = 0x44464355,  // "UCFD"
    RootHubPdo = 0x50485255,     // "URHP"
    HubFdo = 0x44464855,         // "UHFD"
    ChildPdo = 0x50434855,       // "UHCP"
    StorageFdo = 0x44465355,     // "USFD"
    MediaFdo = 0x44464D55,       // "UMFD"
    GenericFdo = 0x44464755,     // "UGFD"
    CompositeFdo = 0x44465055,   // "UPFD"
    FunctionPdo = 0x50465055,    // "UPFP"
};

struct ExtHeader {
    ExtKind kind;
};

inline ExtKind KindOf(PDEVICE_OBJECT device)
{
    return static_cast<ExtHeader*>(device->DeviceExtension)->kind;
}

// ---------------------------------------------------------------------------------------
// The bus interface: what the controller driver offers the hub drivers above its root hub
// (USB_BUS_INTERFACE_HUB's part the simulation needs), answered to IRP_MN_QUERY_INTERFACE
// by the root hub's PDO and, for hubs behind it, by the hub PDO the parent hub made.
// {6d8bd7a1-43c4-4a49-9d3e-3b1b3d7a55e1}
DEFINE_GUID(GUID_WINSIM_USB_BUS_INTERFACE, 0x6d8bd7a1, 0x43c4, 0x4a49, 0x9d, 0x3e, 0x3b, 0x1b, 0x3d,
            0x7a, 0x55, 0xe1);

using DeviceHandle = struct UsbdDevice*;  // the controller driver's record of a device

// What the controller driver can tell about a device.
struct DeviceSummary {
    USHORT address;
    UCHAR configuration;  // bConfigurationValue selected through it; 0 when none
    std::vector<USB_ENDPOINT_DESCRIPTOR> openPipes;  // by endpoint address
};

struct BusInterface {
    INTERFACE header;
    PVOID context;              // the controller FDO's extension
    PDEVICE_OBJECT rootHubPdo;  // where the URBs of every device of this controller go
    DeviceHandle hub;           // the device handle of the hub that asked
    // A record for the device on Port of Hub (its port was reset), at address 0.
    NTSTATUS(*CreateDevice)
    (PVOID context, DeviceHandle hub, USHORT port, Speed speed, DeviceHandle* device);
    // Gives the device its address (SET_ADDRESS).
    NTSTATUS (*InitializeDevice)(PVOID context, DeviceHandle device);
    // Ends the device's transfers and frees its record and address.
    void (*RemoveDevice)(PVOID context, DeviceHandle device);
    void (*QueryDevice)(PVOID context, DeviceHandle device, DeviceSummary* summary);
    // Names the PDO that stands for the device (null once it is gone), for the host's view.
    void (*NotePdo)(PVOID context, DeviceHandle device, PDEVICE_OBJECT pdo);
    // The hub's number on its controller (Hub_#), given at its first start and kept.
    ULONG (*HubNumber)(PVOID context, DeviceHandle hub);
};

// ---------------------------------------------------------------------------------------
// What enumeration learned of a device on a port: its descriptors and strings, or how its
// enumeration failed. IDs, text and capabilities are built from it (ids.cpp).

enum class EnumFailure {
    None,
    DeviceDescriptor,            // the device descriptor request failed
    DeviceDescriptorValidation,  // the device descriptor is invalid
    ConfigDescriptor,            // the configuration descriptor request failed
    ConfigDescriptorValidation,  // the configuration descriptor is invalid
};

struct Identity {
    EnumFailure failure = EnumFailure::None;
    USB_DEVICE_DESCRIPTOR device{};
    std::vector<uint8_t> configuration;  // the first configuration, wTotalLength bytes
    std::u16string product, serial;      // "" when the device has none or did not answer
    unsigned port = 0;                   // 1-based port on its hub
    unsigned hubNumber = 0;              // the hub's number on its controller
};

// The identification a PDO answers with.
struct IdSet {
    std::u16string deviceId;
    std::vector<std::u16string> hardwareIds, compatibleIds;
    std::u16string instanceId;
    bool uniqueId = false;
    std::u16string description, location;
};

// A USB device on a hub port (or the unknown device its failed enumeration left).
IdSet DeviceIds(const Identity& identity);
// The generic parent's child for one function of a composite device: the interface
// FirstInterface (with what follows it in its association).
IdSet FunctionIds(const Identity& identity, const USB_INTERFACE_DESCRIPTOR& first,
                  std::u16string functionName, std::u16string parentInstance);
// Windows' rule for the generic parent: more than one interface, exactly one configuration,
// device class 0, or EF/02/01 (interface associations).
bool IsComposite(const USB_DEVICE_DESCRIPTOR& device, const std::vector<uint8_t>& configuration);
// The hardware IDs of a root hub, from its controller's identity.
std::vector<std::u16string> RootHubIds(const ControllerConfig& config);
// "Port_#0003.Hub_#0002"
std::u16string LocationOf(unsigned port, unsigned hubNumber);
// The usb.inf entry installing no service for the unknown devices of failed enumerations.
const std::vector<std::u16string>& FailureHardwareIds();

// ---------------------------------------------------------------------------------------
// Helpers the drivers share (util.cpp).

// Sends Irp down to Lower and waits until it comes back; the IRP is handed back uncompleted.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp);
// Completes a request with Status and Information at the caller's IRQL.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
// Sends a URB to Target with an internal I/O control and waits for it; with a time-out
// (100 ns units, relative) a request still pending then is cancelled and waited for.
NTSTATUS SubmitUrbSync(PDEVICE_OBJECT target, PURB urb, std::optional<LONGLONG> timeout = {});
// Reads configuration 0 (header, then wTotalLength bytes), validates it and selects it with
// alternate setting 0 of every interface. On success *Select is the completed URB (pool;
// the caller frees it with ExFreePool) and Config holds the descriptor.
NTSTATUS SelectFirstConfiguration(PDEVICE_OBJECT lower, std::vector<uint8_t>& config, PURB* select);
// One bulk or interrupt transfer on Pipe, waited for (up to Timeout, as SubmitUrbSync);
// *Transferred is what moved.
NTSTATUS PipeTransfer(PDEVICE_OBJECT lower, USBD_PIPE_HANDLE pipe, PVOID data, ULONG length,
                      bool in, ULONG* transferred, USBD_STATUS* usbd = nullptr,
                      std::optional<LONGLONG> timeout = {});
// The first pipe of a type and direction in a completed selection, or null.
USBD_PIPE_HANDLE FindPipe(PURB select, USBD_PIPE_TYPE type, bool in,
                          std::optional<UCHAR> interfaceClass = std::nullopt);
// The function device of Kind in the stack above Pdo, or null.
PDEVICE_OBJECT FunctionDeviceOf(PDEVICE_OBJECT pdo, ExtKind kind, PDRIVER_DISPATCH dispatch);
// Pool strings for PnP answers (the PnP manager frees them with ExFreePool).
PWCHAR PoolString(const std::u16string& text);
PWCHAR PoolMultiString(const std::vector<std::u16string>& list);
// Answers IRP_MN_QUERY_ID and IRP_MN_QUERY_DEVICE_TEXT for a PDO from its IDs.
NTSTATUS AnswerId(const IdSet& ids, PIRP irp);
NTSTATUS AnswerText(const IdSet& ids, PIRP irp);
// Passes a request down with the current stack location skipped.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp);
NTSTATUS PassDownPower(PDEVICE_OBJECT lower, PIRP irp);
// Answers a power request at a PDO: set and query succeed, anything else is left as it came.
NTSTATUS CompletePowerAtPdo(PIRP irp);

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

// The PnP handling every function device of the bus shares, with what each driver does of
// its own: Start once the devices below started (its status is the start's); BusRelations,
// for a bus, answers the query (null while it has no children to report); Stop at a
// surprise removal or stop; Remove does the whole IRP_MN_REMOVE_DEVICE. Every other state
// change is agreed to and passed down.
struct FunctionPnpRoutines {
    std::function<NTSTATUS()> start;
    std::function<bool()> reportsChildren;  // null: not a bus
    std::function<NTSTATUS(PIRP)> busRelations;
    std::function<void()> stop;
    std::function<NTSTATUS(PIRP)> remove;
};
NTSTATUS FunctionPnp(PDEVICE_OBJECT lower, PIRP irp, const FunctionPnpRoutines& routines);

// What a PDO of the bus answers of its own. Pnp sees each PnP request first and answers the
// minor functions it owns (nothing for the others); the capabilities and internal I/O
// controls are its own too.
struct PdoRoutines {
    const IdSet* ids = nullptr;
    std::function<std::optional<NTSTATUS>(PIRP)> pnp;
    std::function<NTSTATUS(PIRP)> capabilities;
    std::function<NTSTATUS(PIRP)> internalControl;
};
// A request to a PDO of the bus, answered the way every PDO of it answers what Routines
// leave: state changes succeed, identification comes from its IDs, TargetDeviceRelation
// names it, power requests and opens succeed, WMI and other PnP requests are left as they
// came, any other major function is invalid.
NTSTATUS AnswerPdo(PDEVICE_OBJECT self, PIRP irp, const PdoRoutines& routines);

// A PDO of the bus named \Device\USBPDO-n, with an extension of Size bytes (zeroed), ready to
// be reported.
NTSTATUS CreateBusPdo(PDRIVER_OBJECT driver, ULONG extensionSize, PDEVICE_OBJECT* pdo);
// The device power states a PDO reports: D0 when working, D3 in every sleep state.
void SetDeviceStates(PDEVICE_CAPABILITIES caps);
// Answers IRP_MN_QUERY_DEVICE_RELATIONS at a PDO: TargetDeviceRelation names Self, other
// relations are left as they came.
NTSTATUS AnswerTargetRelation(PDEVICE_OBJECT self, PIRP irp);

// Creates a function device object of Ext's kind and attaches it above Pdo.
template <class Ext>
NTSTATUS AddFunctionDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, DEVICE_TYPE type,
                           ULONG characteristics, Ext** out)
{
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(Ext), nullptr, type, characteristics, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* ext = new (fdo->DeviceExtension) Ext;
    ext->self = fdo;
    ext->pdo = pdo;
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (ext->lower == nullptr) {
        ext->~Ext();
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    if (out != nullptr) {
        *out = ext;
    }
    return STATUS_SUCCESS;
}

// The PnP manager's routines the drivers call.
NTSTATUS QueryDriverKeyName(PDEVICE_OBJECT pdo, std::u16string& key);
NTSTATUS RegisterHubInterface(PDEVICE_OBJECT pdo, std::u16string& link);
NTSTATUS SetInterfaceState(const std::u16string& link, bool enable);

// Driver entries.
NTSTATUS ControllerDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS HubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS CompositeDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS StorageDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS MediaDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS GenericDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// The controller driver's view for the host API (host.cpp): the PDO standing for the device
// at a route of a controller, and the port path of a PDO; null and "" when there is none.
PDEVICE_OBJECT PdoAt(const std::string& controller, const std::vector<uint8_t>& route);
// The PDO and the enumeration number of the controller's device record at Route.
struct DeviceRecordView {
    PDEVICE_OBJECT pdo = nullptr;
    uint64_t enumeration = 0;
};
DeviceRecordView RecordAt(const std::string& controller, const std::vector<uint8_t>& route);
std::string PathOfPdo(PDEVICE_OBJECT pdo);

}  // namespace winsim::usb
