// Host control of the simulated PnP manager: the driver database (which driver serves
// which device), root-enumerated devices, the device tree as the manager sees it, and
// waiting until PnP work is done.
//
// One PnP thread does all work on the device tree (enumeration, driver loading, AddDevice,
// starts, removals), in the order it was asked for, as the real manager does. Drivers ask
// for work with IoInvalidateDeviceRelations; the host with AddRootDevice, RemoveRootDevice
// and Queue. The thread is a participating simulated thread (winsim::clock::SimThread): it
// waits for work, and for drivers to complete its requests, with kernel waits, so its idle
// wait counts in winsim::clock::BlockedWaits while the manager runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/api.h"
#include "ntdef.h"
#include "nt/io.h"

namespace winsim::pnp {

// ---------------------------------------------------------------------------------------
// The driver database. IDs match case-insensitively, as INF matching does.

struct DriverDef {
    std::string service;                 // service name; the driver object is \Driver\<service>
    PDRIVER_INITIALIZE entry = nullptr;  // a host driver: called once, with a DriverHolder's
                                         // object, when a device first needs it
    std::filesystem::path image;         // or an image, loaded with winsim::ldr::Driver when needed
    PDRIVER_OBJECT object = nullptr;     // or a driver the caller has loaded (DriverEntry ran)
    std::vector<std::string> ids;        // hardware/compatible IDs it is the function driver for
    GUID setupClass{};                   // setup class of the devices it is installed on
    bool noService = false;  // or an INF section that installs no service (usb.inf's for
                             // devices that failed enumeration): the device starts with its
                             // PDO and filters alone; Service only names the entry
};

// Adds a driver (exactly one of entry, image, object set, or none with noService). For an ID served
// by several drivers the one registered last wins, so a scenario can override a built-in database.
// Throws std::invalid_argument for a service already registered or no way to load it.
WINSIM_API void RegisterDriver(DriverDef driver);
// Filters, by the service name of a registered driver (std::invalid_argument otherwise).
// Device filters apply to devices with that hardware ID; class filters to the devices whose
// function driver's setup class it is. AddDevice order: device lower filters, class lower
// filters, the function driver, device upper filters, class upper filters; each group in
// registration order.
WINSIM_API void AddDeviceLowerFilter(std::string_view hardwareId, std::string_view service);
WINSIM_API void AddDeviceUpperFilter(std::string_view hardwareId, std::string_view service);
WINSIM_API void AddClassLowerFilter(const GUID& setupClass, std::string_view service);
WINSIM_API void AddClassUpperFilter(const GUID& setupClass, std::string_view service);
// The driver object of a service while loaded; null before its first device needs it, and
// again once the manager unloaded it: a driver it loaded (an entry or an image, with an unload
// routine) is unloaded when no devnode's stack uses it and its last device object is gone,
// and loaded afresh (DriverEntry again) for the next device that needs it.
WINSIM_API PDRIVER_OBJECT LoadedDriver(std::string_view service);

// ---------------------------------------------------------------------------------------
// Root-enumerated devices: the root bus reports them as children of HTREE\ROOT\0.

struct RootDevice {
    std::vector<std::string> hardwareIds;  // the first one is also the device ID
    std::vector<std::string> compatibleIds;
    std::string instanceId;  // reported instance ID; empty: the device's number ("0", "1", ...)
    bool uniqueId = false;   // FALSE: PnP makes the instance ID unique under the parent
    std::string description;
    std::string location;
    bool rawDeviceOk = false;
    bool noDisplayInUi = false;
};
using RootDeviceHandle = uint64_t;

// Plugs a device into the root bus and queues its enumeration.
WINSIM_API RootDeviceHandle AddRootDevice(RootDevice device);
// Unplugs it: the next enumeration of the root bus misses it, so its subtree is removed.
WINSIM_API void RemoveRootDevice(RootDeviceHandle device);

// ---------------------------------------------------------------------------------------
// Work and quiet.

// Runs Work on the PnP thread, in order with the manager's own work (PASSIVE_LEVEL).
WINSIM_API void Queue(std::function<void()> work);
// Returns once all queued PnP work is done (a kernel wait: a participating caller counts as
// blocked meanwhile). Not from the PnP thread.
WINSIM_API void WaitForQuiet();
WINSIM_API bool OnPnpThread();

// Back to a fresh machine: removes every device (the root bus reports none, so every
// subtree goes as when unplugged), unloads the drivers the manager loaded (their unload
// routines run; images are checked for leaked pool), stops the PnP thread and forgets the
// database, the tree, driver keys and device interfaces.
WINSIM_API void Reset();

// ---------------------------------------------------------------------------------------
// The device tree.

enum class DevnodeState {
    Initialized,      // PDO reported and identified
    DriversAdded,     // AddDevice ran for every driver of the stack
    Started,          // IRP_MN_START_DEVICE succeeded (also raw: no function driver)
    StartFailed,      // start failed; the stack above the PDO was removed (problem 10)
    AddFailed,        // a driver failed to load or its AddDevice failed (problem 37 or 31)
    NoDriver,         // no function driver and not raw-capable (problem 28)
    SurpriseRemoved,  // IRP_MN_SURPRISE_REMOVAL sent (gone from its bus, or failed while
                      // started); IRP_MN_REMOVE_DEVICE waits for the last handle to close
    FailedPostStart,  // reported PNP_DEVICE_FAILED once started: the stack above the PDO
                      // was removed (problem 43)
    Removed,          // IRP_MN_REMOVE_DEVICE sent after it left its bus
};

// Problem codes a user sees in Device Manager (CM_PROB_*).
inline constexpr ULONG kProblemFailedStart = 10;        // CM_PROB_FAILED_START
inline constexpr ULONG kProblemFailedInstall = 28;      // CM_PROB_FAILED_INSTALL
inline constexpr ULONG kProblemFailedAdd = 31;          // CM_PROB_FAILED_ADD
inline constexpr ULONG kProblemFailedDriverEntry = 37;  // CM_PROB_FAILED_DRIVER_ENTRY
inline constexpr ULONG kProblemFailedPostStart = 43;    // CM_PROB_FAILED_POST_START

// "started", "failed_start", "add_failed", "no_driver", "removed", ...
WINSIM_API const char* StateName(DevnodeState state);

struct DevnodeInfo {
    std::string instancePath;  // device ID \ instance ID, e.g. USB\VID_0781&PID_5567\4C530001
    std::string parent;        // the parent's instance path; empty for the root
    std::string deviceId;
    std::string instanceId;  // as the bus driver reported it (BusQueryInstanceID)
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string description;
    std::string location;
    DEVICE_CAPABILITIES capabilities{};
    PNP_DEVICE_STATE deviceState = 0;  // the last IRP_MN_QUERY_PNP_DEVICE_STATE answer
    DevnodeState state = DevnodeState::Initialized;
    ULONG problem = 0;                  // CM_PROB_*; 0 when none and once removed
    bool hidden = false;                // NoDisplayInUI or PNP_DEVICE_DONT_DISPLAY_IN_UI
    bool raw = false;                   // started without a function driver (RawDeviceOK)
    std::string service;                // the function driver's service; empty when none
    std::string setupClass;             // "{36fc9e60-c465-11cf-8056-444553540000}" when installed
    std::string driverKey;              // "{setup class}\0000" when installed
    std::vector<std::string> stack;     // service of each device object, PDO first; as it
                                        // stood before removal for a removed devnode
    std::vector<std::string> children;  // instance paths of the present children
    std::vector<std::u16string> interfaces;  // symbolic links of its enabled interfaces
    PDEVICE_OBJECT pdo = nullptr;            // not referenced; null once removed
};

// Every devnode created since Reset, in creation order (the root HTREE\ROOT\0 first),
// removed ones included: the newest of them, up to the removed-devnode history (older ones
// are freed once the PnP thread is idle).
WINSIM_API std::vector<DevnodeInfo> Devnodes();
inline constexpr size_t kDefaultRemovedHistory = 256;
// How many removed devnodes stay, until the next Reset (which sets the default again).
WINSIM_API void SetRemovedDevnodeHistory(size_t devnodes);
struct DevnodeCounts {
    size_t present = 0;
    size_t removed = 0;      // kept for the host
    uint64_t forgotten = 0;  // freed since Reset
};
WINSIM_API DevnodeCounts CountDevnodes();
// The present devnode with that instance path (any case), else the last removed one kept.
WINSIM_API std::optional<DevnodeInfo> Find(std::string_view instancePath);
// The present devnode of a PDO.
WINSIM_API std::optional<DevnodeInfo> FindByPdo(PDEVICE_OBJECT pdo);
// The present tree as indented text, one devnode a line:
//   <instance path> "<description>" <state>[ problem N][ hidden][ raw] [<stack, PDO first>]
WINSIM_API std::string DumpTree();

// The PDO an enabled device interface leads to ("\??\..." or "\\?\..."); null otherwise.
// Opening it reaches the top of the PDO's stack.
WINSIM_API PDEVICE_OBJECT InterfaceTarget(std::u16string_view symbolicLink);

}  // namespace winsim::pnp
