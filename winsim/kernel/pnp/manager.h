// Internal records of the simulated PnP manager.
//
// Threads and locks: the PnP thread alone changes the tree (devnode states, parents,
// children) and calls drivers for PnP work; it writes devnode fields under Manager::lock
// and may read them without it. Every other reader (the property and interface routines,
// the host queries) takes the lock. Nobody calls a driver while holding the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "winsim/io.h"
#include "winsim/loader.h"
#include "winsim/pnp.h"

namespace winsim::pnp {

struct DriverRecord;

struct Devnode {
    uint64_t number = 0;  // creation order since Reset
    std::string instancePath;
    std::string deviceId;
    std::string reportedInstanceId;  // the bus driver's answer
    std::string instanceId;          // as used in the instance path (maybe parent-scoped)
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string description;
    std::string location;
    DEVICE_CAPABILITIES capabilities{};
    PNP_DEVICE_STATE deviceState = 0;
    DevnodeState state = DevnodeState::Initialized;
    ULONG problem = 0;
    bool raw = false;
    std::string service;     // function driver
    GUID setupClass{};       // valid when installed
    bool installed = false;  // a function driver was found
    std::string driverKey;
    int depth = 0;
    Devnode* parent = nullptr;
    std::vector<Devnode*> children;  // present children, in the order their bus reports them
    PDEVICE_OBJECT pdo = nullptr;    // referenced by the devnode until it is removed
    std::vector<std::string> stack;  // service names, PDO first, as of the last refresh
    // The drivers the manager loaded for its stack (AddDevice called), until the stack is
    // torn down (IRP_MN_REMOVE_DEVICE): while any devnode lists a driver, it stays loaded.
    std::vector<DriverRecord*> drivers;
    bool gone = false;                     // its bus no longer reports it: removal is under way
    int openFiles = 0;                     // file objects open on a device of its stack (io)
    void* resourceRequirements = nullptr;  // the bus's list, from identification to the start

    bool Present() const { return state != DevnodeState::Removed; }
    bool Hidden() const
    {
        return capabilities.NoDisplayInUI || (deviceState & PNP_DEVICE_DONT_DISPLAY_IN_UI);
    }
};

// A driver of the database, with what loading it produced.
struct DriverRecord {
    DriverDef def;
    std::unique_ptr<io::DriverHolder> holder;  // host driver, once DriverEntry succeeded
    std::unique_ptr<ldr::Driver> image;        // image driver, once loaded
    PDRIVER_OBJECT object = nullptr;           // set once loaded (or given)
};

enum class FilterKind { DeviceLower, DeviceUpper, ClassLower, ClassUpper };
struct FilterRule {
    FilterKind kind;
    std::string hardwareId;  // device filters
    GUID setupClass{};       // class filters
    std::string service;
};

struct Interface {
    std::u16string link;  // "\??\USB#VID_...#{guid}[\ref]"
    GUID guid{};
    std::string instancePath;
    Devnode* devnode = nullptr;  // the present devnode it belongs to, or null
    bool enabled = false;
};

// A removal waiting for files on a stack to close: Order's devnodes get IRP_MN_REMOVE_DEVICE
// in turn, the first once nothing is open on it any more. Withdraw: a failed device whose PDO
// stays (FailedPostStart) rather than one that left (Removed).
struct PendingRemoval {
    std::vector<Devnode*> order;
    bool withdraw = false;
};

struct Manager {
    std::mutex lock;  // guards every field below

    // The PnP thread (its work queue lives in manager.cpp).
    KEVENT workReady;  // synchronization event: the queue has work
    KEVENT quiet;      // notification event: set while the queue is empty and the thread idle
    std::thread worker;
    std::thread::id workerId;
    bool stopping = false;
    bool resetting = false;  // Reset removes everything: removals wait for no open file

    // Creation order. Removed ones stay for the host to look at, the newest
    // removedHistory of them; older ones are freed once the PnP thread is idle (no queued
    // work names them then).
    std::vector<std::unique_ptr<Devnode>> devnodes;
    Devnode* root = nullptr;
    uint64_t created = 0;  // devnodes created since Reset
    size_t removedHistory = kDefaultRemovedHistory;
    uint64_t forgotten = 0;  // removed devnodes freed since Reset

    std::vector<std::unique_ptr<DriverRecord>> drivers;   // registration order
    std::vector<FilterRule> filters;                      // registration order
    std::map<std::string, std::string> driverKeys;        // by upper-case instance path
    std::map<std::string, std::string> parentIdPrefixes;  // by upper-case instance path
    std::map<std::string, unsigned> classInstances;       // next driver key number by class

    std::vector<Interface> interfaces;            // registration order
    std::vector<PendingRemoval> pendingRemovals;  // waiting for files to close

    Manager();
};

Manager& M();

// ---------------------------------------------------------------------------------------
// Helpers shared by the manager's files.

// Reports a misuse of the manager (a host call from the wrong thread, an impossible devnode
// transition) and stops the process.
[[noreturn]] void Misuse(const std::string& what);

// The devnode state machine (devnode.cpp): SetState takes the lock and stops on a
// transition the machine does not have; RequireState stops when Request is not legal in
// the devnode's state.
void SetState(Devnode& n, DevnodeState to, ULONG problem = 0);
void RequireState(const Devnode& n, std::initializer_list<DevnodeState> legal, const char* request);

// The registered driver of a service name (any case), or null. Caller holds the lock.
DriverRecord* FindDriverLocked(std::string_view service);

std::string Upper(std::string_view s);
bool EqualIds(std::string_view a, std::string_view b);  // case-insensitive
std::string Narrow(std::u16string_view s);              // ASCII-only text
std::u16string Widen(std::string_view s);
std::string GuidText(const GUID& guid);  // "{xxxxxxxx-...}", lower case

// The devnode of a PDO (present or not), or null for any other device object. Caller
// holds the lock.
Devnode* DevnodeOf(PDEVICE_OBJECT device);

// Pool for answers the manager's own bus driver hands out (freed by whoever receives them).
void* AllocateAnswer(size_t bytes);

// Queues work for the PnP thread.
void Post(std::function<void()> work);

// ---------------------------------------------------------------------------------------
// The requests the manager sends (requests.cpp): one wrapper per minor function, each sent
// from the PnP thread to the top of the devnode's stack and waited for, each checking that
// the devnode is in a state where the request is legal. Answers in pool are taken over and
// freed.

struct Ids {
    std::vector<std::u16string> ids;
    bool terminated = true;  // false: the answer ran to the end of its pool block
};
// BusQueryDeviceID and BusQueryInstanceID give one entry; nothing when the bus has no answer.
std::optional<Ids> QueryId(const Devnode& n, BUS_QUERY_ID_TYPE type);
std::string QueryDeviceText(const Devnode& n, DEVICE_TEXT_TYPE type);  // "" when none
// The capabilities the stack reports, from the manager's defaults; the defaults alone when
// the request fails. Asked of a new devnode and again once it started.
DEVICE_CAPABILITIES QueryCapabilities(const Devnode& n);
std::optional<DEVICE_CAPABILITIES> QueryStartedCapabilities(const Devnode& n);
// The bus, boot configuration and resource requirements of a new devnode (freed; a
// requirements list is kept for the filter request); then the stack's filtering of that
// list before the start (the answer freed).
void QueryBusInformation(const Devnode& n);
void QueryResources(const Devnode& n);
void* QueryResourceRequirements(const Devnode& n);  // null when the bus reports none
void FilterResourceRequirements(const Devnode& n, void* requirements);
NTSTATUS StartDevice(const Devnode& n);
// The stack's PNP_DEVICE_STATE bits; nothing when the request fails.
std::optional<PNP_DEVICE_STATE> QueryPnpDeviceState(const Devnode& n);
struct Relations {
    NTSTATUS status;
    std::vector<PDEVICE_OBJECT> objects;  // each referenced once by the bus driver
};
Relations QueryBusRelations(const Devnode& n);
void SurpriseRemoval(const Devnode& n);
void RemoveDevice(const Devnode& n);
// "PDO 0x... of \Driver\x", for reports.
std::string Describe(PDEVICE_OBJECT pdo);
std::string ServiceOf(PDRIVER_OBJECT driver);

// ---------------------------------------------------------------------------------------
// Work the PnP thread does (enumerate.cpp).

// Queries a started devnode's bus relations and brings its children in line: missing ones
// are removed, new ones identified, installed, started and enumerated in turn.
void Enumerate(Devnode& devnode);
// A device left its bus: its subtree is removed, children first.
void RemoveSubtree(Devnode& top);
// Sends the IRP_MN_REMOVE_DEVICE requests of a removal in order, as far as no file is open
// on the stacks; the rest waits in pendingRemovals (during a Reset nothing waits: files
// left open are reported). PnP thread.
void FinishRemoval(PendingRemoval removal);
// Goes on with the removals whose next stack has no file open any more. PnP thread.
void ResumeRemovals();
// Refreshes the stack snapshots of the present devnodes.
void RefreshStacks();

// The root devnode HTREE\ROOT\0 over the root bus's PDO, entered started; and its removal.
Devnode& AddRootDevnode(PDEVICE_OBJECT pdo);
void RemoveRootDevnode();

// The root bus (root.cpp): the manager's own bus driver.
void CreateRootDevnode();
void UnplugAllRootDevices();
void DeleteRootBus();

// Unloads the drivers the manager loaded (the PnP thread, at Reset).
void UnloadDrivers();
// Unloads each driver the manager loaded that no devnode's stack uses any more and that has
// no device object left, as Windows unloads a PnP driver once its last device is gone: its
// unload routine runs and the image is checked for leaked pool; the next device that needs
// it loads it afresh (DriverEntry again). A driver without an unload routine stays. PnP
// thread.
void UnloadUnusedDrivers();

// Interfaces (interfaces.cpp): at removal, a devnode's interfaces are disabled and unbound.
void DetachInterfaces(Devnode& devnode);

}  // namespace winsim::pnp
