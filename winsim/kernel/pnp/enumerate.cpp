// The PnP thread's work on the device tree: enumeration of a bus, identification of new
// devices (with the ID checks that make a broken bus driver a fatal PnP error), driver
// selection and AddDevice, start, and removal of devices that left their bus.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "io/iomgr.h"
#include "pnp/handles.h"
#include "pnp/manager.h"

namespace winsim::pnp {
namespace {

using verifier::BugCheck;
using verifier::kPnpDetectedFatalError;

// PNP_DETECTED_FATAL_ERROR's first parameter.
constexpr ULONG_PTR kDuplicatePdo = 0x1;
constexpr ULONG_PTR kInvalidPdo = 0x2;
constexpr ULONG_PTR kInvalidId = 0x3;
constexpr ULONG_PTR kDeletedPdoEnumerated = 0x4;

constexpr size_t kMaxDeviceIdLength = 200;  // MAX_DEVICE_ID_LEN: IDs must be shorter

// ---------------------------------------------------------------------------------------
// Identification.

const char* IdName(BUS_QUERY_ID_TYPE type)
{
    switch (type) {
    case BusQueryDeviceID:
        return "device ID";
    case BusQueryHardwareIDs:
        return "hardware ID";
    case BusQueryCompatibleIDs:
        return "compatible ID";
    case BusQueryInstanceID:
        return "instance ID";
    default:
        return "ID";
    }
}

std::string Printable(const std::u16string& id)
{
    std::string out;
    for (char16_t c : id) {
        if (c > 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", unsigned(c));
            out += escape;
        }
    }
    return out;
}

[[noreturn]] void InvalidId(const Devnode& parent, PDEVICE_OBJECT pdo, const std::string& deviceId,
                            BUS_QUERY_ID_TYPE type, const std::u16string& id,
                            const std::string& problem)
{
    std::string who = "the new devnode " +
                      (deviceId.empty() ? std::string() : "of device ID " + deviceId + " ") +
                      "under " + parent.instancePath + " (" + Describe(pdo) + ")";
    BugCheck(
        kPnpDetectedFatalError, kInvalidId, reinterpret_cast<ULONG_PTR>(pdo), ULONG_PTR(type), 0,
        who + " reported an invalid " + IdName(type) + " \"" + Printable(id) + "\": " + problem);
}

// The ID rules of IRP_MN_QUERY_ID: no character at or below 0x20 (a space neither) or above
// 0x7F, no comma, no backslash in an instance ID, shorter than MAX_DEVICE_ID_LEN.
void CheckId(const Devnode& parent, PDEVICE_OBJECT pdo, const std::string& deviceId,
             BUS_QUERY_ID_TYPE type, const std::u16string& id, bool terminated)
{
    if (!terminated) {
        InvalidId(parent, pdo, deviceId, type, id, "not terminated within its pool block");
    }
    if (id.size() >= kMaxDeviceIdLength) {
        InvalidId(parent, pdo, deviceId, type, id, "not shorter than MAX_DEVICE_ID_LEN (200)");
    }
    for (char16_t c : id) {
        char problem[48];
        if (c <= 0x20 || c > 0x7F) {
            std::snprintf(problem, sizeof problem, "invalid character 0x%02X", unsigned(c));
            InvalidId(parent, pdo, deviceId, type, id, problem);
        }
        if (c == u',') {
            InvalidId(parent, pdo, deviceId, type, id, "a comma");
        }
        if (c == u'\\' && type == BusQueryInstanceID) {
            InvalidId(parent, pdo, deviceId, type, id, "a backslash in an instance ID");
        }
    }
}

std::vector<std::string> QueryIdList(const Devnode& parent, const Devnode& n,
                                     BUS_QUERY_ID_TYPE type)
{
    std::vector<std::string> out;
    if (auto ids = QueryId(n, type)) {
        for (const auto& id : ids->ids) {
            CheckId(parent, n.pdo, n.deviceId, type, id, ids->terminated);
            out.push_back(Narrow(id));
        }
    }
    return out;
}

uint32_t Hash(std::string_view text)
{
    uint32_t hash = 2166136261u;  // FNV-1a
    for (char c : Upper(text)) {
        hash = (hash ^ uint8_t(c)) * 16777619u;
    }
    return hash;
}

// The prefix that makes a child's non-unique instance ID unique: "<level>&<hash>&<n>" in
// Windows' form, from the parent's instance path; kept by instance path, so a device that
// comes back gets the same one. Caller holds the lock.
std::string ParentIdPrefixLocked(const Devnode& parent)
{
    Manager& m = M();
    std::string key = Upper(parent.instancePath);
    if (auto it = m.parentIdPrefixes.find(key); it != m.parentIdPrefixes.end()) {
        return it->second;
    }
    char prefix[48];
    for (unsigned n = 0;; ++n) {
        std::snprintf(prefix, sizeof prefix, "%x&%x&%x", unsigned(parent.depth + 1),
                      Hash(parent.instancePath), n);
        bool taken = std::any_of(m.parentIdPrefixes.begin(), m.parentIdPrefixes.end(),
                                 [&](const auto& entry) { return entry.second == prefix; });
        if (!taken) {
            break;
        }
    }
    m.parentIdPrefixes[key] = prefix;
    return prefix;
}

// Identifies a PDO its parent reported for the first time and enters its devnode in the
// tree. The devnode keeps the reference the bus driver took for the answer.
Devnode& Identify(Devnode& parent, PDEVICE_OBJECT pdo)
{
    auto devnode = std::make_unique<Devnode>();
    Devnode& n = *devnode;
    n.pdo = pdo;
    n.parent = &parent;
    n.depth = parent.depth + 1;

    auto deviceId = QueryId(n, BusQueryDeviceID);
    if (!deviceId) {
        InvalidId(parent, pdo, "", BusQueryDeviceID, u"", "no device ID");
    }
    const std::u16string& id = deviceId->ids.front();
    CheckId(parent, pdo, "", BusQueryDeviceID, id, deviceId->terminated);
    if (id.empty()) {
        InvalidId(parent, pdo, "", BusQueryDeviceID, id, "empty");
    }
    n.deviceId = Narrow(id);
    // In the order a real NT kernel asks: the capabilities (UniqueID decides how the
    // instance ID is used) right after the device ID.
    DEVICE_CAPABILITIES caps = QueryCapabilities(n);
    n.capabilities = caps;
    if (auto instance = QueryId(n, BusQueryInstanceID)) {
        CheckId(parent, pdo, n.deviceId, BusQueryInstanceID, instance->ids.front(),
                instance->terminated);
        n.reportedInstanceId = Narrow(instance->ids.front());
    }
    n.hardwareIds = QueryIdList(parent, n, BusQueryHardwareIDs);
    n.compatibleIds = QueryIdList(parent, n, BusQueryCompatibleIDs);
    n.description = QueryDeviceText(n, DeviceTextDescription);
    n.location = QueryDeviceText(n, DeviceTextLocationInformation);
    QueryBusInformation(n);
    n.resourceRequirements = QueryResourceRequirements(n);
    QueryResources(n);

    std::lock_guard lock(M().lock);
    if (caps.UniqueID) {
        n.instanceId = n.reportedInstanceId;
    } else {
        n.instanceId = ParentIdPrefixLocked(parent);
        if (!n.reportedInstanceId.empty()) {
            n.instanceId += "&" + n.reportedInstanceId;
        }
    }
    n.instancePath = n.deviceId + "\\" + n.instanceId;
    if (n.instancePath.size() >= kMaxDeviceIdLength) {
        BugCheck(kPnpDetectedFatalError, kInvalidId, reinterpret_cast<ULONG_PTR>(pdo),
                 ULONG_PTR(BusQueryInstanceID), 0,
                 "devnode " + n.instancePath + " (" + Describe(pdo) +
                     "): the instance path is not shorter than MAX_DEVICE_ID_LEN (200)");
    }
    for (const auto& other : M().devnodes) {
        if (other->Present() && EqualIds(other->instancePath, n.instancePath)) {
            BugCheck(kPnpDetectedFatalError, kDuplicatePdo, reinterpret_cast<ULONG_PTR>(pdo),
                     reinterpret_cast<ULONG_PTR>(other->pdo), 0,
                     "devnode " + n.instancePath + " (" + Describe(pdo) +
                         ") collides with the present devnode of " + Describe(other->pdo) +
                         ": duplicate instance ID \"" + n.reportedInstanceId + "\" for device ID " +
                         n.deviceId + " under " + parent.instancePath);
        }
    }
    n.number = M().created++;
    pdo->DeviceObjectExtension->DeviceNode = &n;
    M().devnodes.push_back(std::move(devnode));
    return n;
}

// ---------------------------------------------------------------------------------------
// Drivers.

// The function driver: the first of the device's hardware IDs, then compatible IDs, that a
// driver serves; of several drivers for one ID the last registered. Caller holds the lock.
DriverRecord* FunctionDriverLocked(const Devnode& n)
{
    for (const auto* list : {&n.hardwareIds, &n.compatibleIds}) {
        for (const auto& id : *list) {
            for (auto it = M().drivers.rbegin(); it != M().drivers.rend(); ++it) {
                for (const auto& served : (*it)->def.ids) {
                    if (EqualIds(served, id)) {
                        return it->get();
                    }
                }
            }
        }
    }
    return nullptr;
}

// The stack's drivers in AddDevice order. Caller holds the lock.
std::vector<DriverRecord*> StackDriversLocked(const Devnode& n, DriverRecord* function)
{
    auto filters = [&n](FilterKind kind) {
        std::vector<DriverRecord*> out;
        for (const FilterRule& rule : M().filters) {
            bool applies = false;
            if (rule.kind != kind) {
                continue;
            }
            if (kind == FilterKind::DeviceLower || kind == FilterKind::DeviceUpper) {
                for (const auto& id : n.hardwareIds) {
                    applies = applies || EqualIds(id, rule.hardwareId);
                }
            } else {
                applies = IsEqualGUID(&rule.setupClass, &n.setupClass);
            }
            if (applies) {
                out.push_back(FindDriverLocked(rule.service));
            }
        }
        return out;
    };
    std::vector<DriverRecord*> order;
    for (auto* r : filters(FilterKind::DeviceLower)) {
        order.push_back(r);
    }
    for (auto* r : filters(FilterKind::ClassLower)) {
        order.push_back(r);
    }
    order.push_back(function);
    for (auto* r : filters(FilterKind::DeviceUpper)) {
        order.push_back(r);
    }
    for (auto* r : filters(FilterKind::ClassUpper)) {
        order.push_back(r);
    }
    return order;
}

void CheckIrqlAfter(KIRQL before, const void* routine, const char* what)
{
    if (KeGetCurrentIrql() != before) {
        BugCheck(verifier::kDriverVerifierDetectedViolation, 0x3A, KeGetCurrentIrql(), before, 0,
                 std::string(what) + " returned at another IRQL than it was called at", routine);
    }
}

// Loads a driver the first time a device needs it (DriverEntry runs on the PnP thread).
PDRIVER_OBJECT Load(DriverRecord& record)
{
    {
        std::lock_guard lock(M().lock);
        if (record.object != nullptr) {
            return record.object;
        }
    }
    const DriverDef& def = record.def;
    PDRIVER_OBJECT object = def.object;
    if (def.entry != nullptr) {
        auto holder = std::make_unique<io::DriverHolder>(def.service);
        holder->Object()->DriverInit = def.entry;
        KIRQL before = KeGetCurrentIrql();
        NTSTATUS status = def.entry(holder->Object(), holder->RegistryPath());
        CheckIrqlAfter(before, reinterpret_cast<const void*>(def.entry), "DriverEntry");
        if (!NT_SUCCESS(status)) {
            return nullptr;
        }
        io::FinishDriverInitialization(holder->Object());
        object = holder->Object();
        record.holder = std::move(holder);
    } else if (!def.image.empty()) {
        NTSTATUS status = STATUS_SUCCESS;
        auto image = ldr::Driver::Load(def.image, def.service, &status);
        if (image == nullptr) {
            return nullptr;
        }
        object = image->Object();
        record.image = std::move(image);
    }
    std::lock_guard lock(M().lock);
    record.object = object;
    return object;
}

void Start(Devnode& n, bool raw);

// IRP_MN_REMOVE_DEVICE to the devnode's stack: its drivers have let go of it, so those that
// serve nothing else any more unload.
void TearDownStack(Devnode& n)
{
    RemoveDevice(n);
    {
        std::lock_guard lock(M().lock);
        n.drivers.clear();
    }
    UnloadUnusedDrivers();
}

// A stack that could not be built: what was attached is removed again.
void FailInstall(Devnode& n, ULONG problem)
{
    if (n.pdo->AttachedDevice != nullptr) {
        TearDownStack(n);
    } else {
        {
            std::lock_guard lock(M().lock);
            n.drivers.clear();
        }
        UnloadUnusedDrivers();
    }
    SetState(n, DevnodeState::AddFailed, problem);
}

// Selects the device's drivers, loads them and calls their AddDevice routines in stack
// order, then starts the device. Without a function driver the device stays as it is
// (problem 28), unless it may run raw. An entry that installs no service starts the device
// with its PDO and filters alone.
void Install(Devnode& n)
{
    // A devnode that does not get as far as its start lets go of its requirements here.
    struct Release {
        Devnode& n;
        ~Release()
        {
            if (n.resourceRequirements != nullptr) {
                pool::Free(n.resourceRequirements, 0, nullptr);
                n.resourceRequirements = nullptr;
            }
        }
    } release{n};
    DriverRecord* function;
    std::vector<DriverRecord*> order;
    {
        std::lock_guard lock(M().lock);
        function = FunctionDriverLocked(n);
        if (function != nullptr) {
            Manager& m = M();
            n.service = function->def.noService ? std::string() : function->def.service;
            n.setupClass = function->def.setupClass;
            n.installed = true;
            std::string& key = m.driverKeys[Upper(n.instancePath)];
            if (key.empty()) {
                std::string setupClass = GuidText(n.setupClass);
                char number[16];
                std::snprintf(number, sizeof number, "\\%04u", m.classInstances[setupClass]++);
                key = setupClass + number;
            }
            n.driverKey = key;
            order = StackDriversLocked(n, function);
        }
    }
    if (function == nullptr) {
        SetState(n, DevnodeState::NoDriver, kProblemFailedInstall);
        if (n.capabilities.RawDeviceOK) {
            Start(n, true);
        }
        return;
    }
    for (DriverRecord* record : order) {
        if (record->def.noService) {
            continue;
        }
        PDRIVER_OBJECT driver = Load(*record);
        if (driver == nullptr) {
            FailInstall(n, kProblemFailedDriverEntry);
            return;
        }
        {
            std::lock_guard lock(M().lock);
            n.drivers.push_back(record);
        }
        PDRIVER_ADD_DEVICE addDevice =
            driver->DriverExtension ? driver->DriverExtension->AddDevice : nullptr;
        if (addDevice == nullptr) {
            continue;
        }
        PDEVICE_OBJECT topBefore = IoGetAttachedDevice(n.pdo);
        KIRQL before = KeGetCurrentIrql();
        NTSTATUS status = addDevice(driver, n.pdo);
        CheckIrqlAfter(before, reinterpret_cast<const void*>(addDevice), "AddDevice");
        if (!NT_SUCCESS(status)) {
            FailInstall(n, kProblemFailedAdd);
            return;
        }
        PDEVICE_OBJECT top = IoGetAttachedDevice(n.pdo);
        if (top != topBefore && (top->Flags & DO_DEVICE_INITIALIZING)) {
            verifier::Warn("AddDevice left DO_DEVICE_INITIALIZING set on the device it attached",
                           "\\Driver\\" + record->def.service + " on " + n.instancePath,
                           reinterpret_cast<const void*>(addDevice));
        }
    }
    SetState(n, DevnodeState::DriversAdded);
    Start(n, false);
}

void Withdraw(Devnode& n);

// Starts the device; a failed start removes the stack again (problem 10). A started device
// reports its PnP state: one that reports itself failed is withdrawn (problem 43), any
// other is enumerated.
void Start(Devnode& n, bool raw)
{
    void* requirements = std::exchange(n.resourceRequirements, nullptr);
    FilterResourceRequirements(n, requirements);
    NTSTATUS started = StartDevice(n);
    if (!NT_SUCCESS(started)) {
        SetState(n, DevnodeState::StartFailed, kProblemFailedStart);
        TearDownStack(n);
        return;
    }
    SetState(n, DevnodeState::Started);
    // Asked again of the whole stack once its drivers started it; that answer is the one kept.
    std::optional<DEVICE_CAPABILITIES> caps = QueryStartedCapabilities(n);
    std::optional<PNP_DEVICE_STATE> state = QueryPnpDeviceState(n);
    {
        std::lock_guard lock(M().lock);
        n.raw = raw;
        if (caps) {
            n.capabilities = *caps;
        }
        if (state) {
            n.deviceState = *state;
        }
    }
    if (state && (*state & PNP_DEVICE_FAILED)) {
        Withdraw(n);
        return;
    }
    Enumerate(n);
}

// ---------------------------------------------------------------------------------------
// Removal.

void PostOrder(Devnode& n, std::vector<Devnode*>& out)
{
    for (Devnode* child : n.children) {
        PostOrder(*child, out);
    }
    out.push_back(&n);
}

std::vector<std::string> StackOf(PDEVICE_OBJECT pdo)
{
    std::vector<std::string> services;
    for (PDEVICE_OBJECT d = pdo; d != nullptr; d = d->AttachedDevice) {
        services.push_back(ServiceOf(d->DriverObject));
    }
    return services;
}

// The devnode's removal is done: it leaves the tree and lets go of its PDO.
void Forget(Devnode& n, std::vector<std::string> stack)
{
    SetState(n, DevnodeState::Removed);
    PDEVICE_OBJECT pdo;
    {
        std::lock_guard lock(M().lock);
        n.stack = std::move(stack);
        if (n.parent != nullptr) {
            std::erase(n.parent->children, &n);
        }
        DetachInterfaces(n);
        pdo = n.pdo;
        pdo->DeviceObjectExtension->DeviceNode = nullptr;
        n.pdo = nullptr;
    }
    ObDereferenceObject(pdo);
}

// IRP_MN_SURPRISE_REMOVAL, after which opens of any device of the stack fail.
void Surprise(Devnode& n)
{
    SurpriseRemoval(n);
    SetState(n, DevnodeState::SurpriseRemoved, n.problem);
    for (PDEVICE_OBJECT d = n.pdo; d != nullptr; d = d->AttachedDevice) {
        std::atomic_ref<ULONG>(d->DeviceObjectExtension->ExtensionFlags) |= kDoeRemovePending;
    }
}

// A started device that reported itself failed: its subtree goes, and its own stack gets
// IRP_MN_SURPRISE_REMOVAL, then IRP_MN_REMOVE_DEVICE once no file is open on it, while the
// PDO stays (problem 43).
void Withdraw(Devnode& n)
{
    for (Devnode* child : std::vector<Devnode*>(n.children)) {
        RemoveSubtree(*child);
    }
    Surprise(n);
    FinishRemoval({{&n}, true});
}

}  // namespace

void FinishRemoval(PendingRemoval removal)
{
    for (size_t i = 0; i < removal.order.size(); ++i) {
        Devnode& n = *removal.order[i];
        bool left = false;
        {
            std::lock_guard lock(M().lock);
            if (n.openFiles > 0 && !M().resetting) {
                // IRP_MN_REMOVE_DEVICE waits for the last file on the stack to close, and
                // the devnodes after this one (its parents) wait with it.
                removal.order.erase(removal.order.begin(), removal.order.begin() + ptrdiff_t(i));
                M().pendingRemovals.push_back(std::move(removal));
                return;
            }
            left = n.openFiles > 0;
        }
        if (left) {
            verifier::Warn("device removed at reset with files still open on its stack",
                           n.instancePath);
        }
        auto stack = StackOf(n.pdo);
        TearDownStack(n);
        if (removal.withdraw) {
            SetState(n, DevnodeState::FailedPostStart, kProblemFailedPostStart);
        } else {
            Forget(n, std::move(stack));
        }
    }
}

// A device left its bus: the subtree gets IRP_MN_SURPRISE_REMOVAL where started, then
// IRP_MN_REMOVE_DEVICE, children first, each once no file is open on its stack. The bus
// driver deletes the PDOs it no longer reports.
void RemoveSubtree(Devnode& top)
{
    std::vector<Devnode*> order;
    PostOrder(top, order);
    for (Devnode* n : order) {
        std::lock_guard lock(M().lock);
        n->gone = true;
    }
    for (Devnode* n : order) {
        if (n->state == DevnodeState::Started) {
            Surprise(*n);
        }
    }
    FinishRemoval({std::move(order), false});
}

namespace {

[[noreturn]] void BadRelation(const Devnode& bus, PDEVICE_OBJECT object, ULONG_PTR kind,
                              const std::string& problem)
{
    BugCheck(kPnpDetectedFatalError, kind, reinterpret_cast<ULONG_PTR>(object),
             reinterpret_cast<ULONG_PTR>(bus.pdo), 0,
             "bus relations of " + bus.instancePath + " name " + problem);
}

}  // namespace

void Enumerate(Devnode& bus)
{
    if (bus.state != DevnodeState::Started) {
        return;
    }
    Relations answer = QueryBusRelations(bus);
    if (!NT_SUCCESS(answer.status) && answer.status != STATUS_NOT_SUPPORTED) {
        return;  // a failed query changes nothing; not handled at all means no children
    }
    const std::vector<PDEVICE_OBJECT>& reported = answer.objects;

    // Each object is referenced once for the answer. Known children keep the reference
    // their devnode holds; new ones hand this one to their devnode.
    std::vector<PDEVICE_OBJECT> fresh;
    std::vector<Devnode*> present;
    std::set<PDEVICE_OBJECT> seen;
    for (PDEVICE_OBJECT object : reported) {
        io::HeaderOf(object);
        if (object->Type != IO_TYPE_DEVICE) {
            BadRelation(bus, object, kInvalidPdo, "an object that is not a device object");
        }
        if (io::IsDeleted(object)) {
            BadRelation(bus, object, kDeletedPdoEnumerated, "a deleted " + Describe(object));
        }
        if (object->DeviceObjectExtension->AttachedTo != nullptr) {
            BadRelation(bus, object, kInvalidPdo,
                        "a device object attached to another one (not a PDO), of \\Driver\\" +
                            ServiceOf(object->DriverObject));
        }
        if (!seen.insert(object).second) {
            ObDereferenceObject(object);
            continue;
        }
        Devnode* known;
        {
            std::lock_guard lock(M().lock);
            known = DevnodeOf(object);
        }
        if (known != nullptr && known->parent != &bus) {
            BadRelation(bus, object, kInvalidPdo,
                        Describe(object) + ", the PDO of " + known->instancePath);
        }
        if (known != nullptr) {
            present.push_back(known);
            ObDereferenceObject(object);
        } else {
            fresh.push_back(object);
        }
    }
    std::vector<Devnode*> missing;
    for (Devnode* child : bus.children) {
        if (std::find(present.begin(), present.end(), child) == present.end()) {
            missing.push_back(child);
        }
    }
    for (Devnode* child : missing) {
        RemoveSubtree(*child);
    }
    std::vector<Devnode*> added;
    for (PDEVICE_OBJECT object : fresh) {
        added.push_back(&Identify(bus, object));
    }
    {
        std::lock_guard lock(M().lock);
        bus.children.clear();
        for (PDEVICE_OBJECT object : reported) {
            Devnode* child = DevnodeOf(object);
            if (child != nullptr &&
                std::find(bus.children.begin(), bus.children.end(), child) == bus.children.end()) {
                bus.children.push_back(child);
            }
        }
    }
    for (Devnode* child : added) {
        Install(*child);
    }
}

void RefreshStacks()
{
    Manager& m = M();
    std::vector<std::pair<Devnode*, PDEVICE_OBJECT>> present;
    {
        std::lock_guard lock(m.lock);
        for (const auto& n : m.devnodes) {
            if (n->Present()) {
                present.emplace_back(n.get(), n->pdo);
            }
        }
    }
    for (auto& [n, pdo] : present) {
        auto stack = StackOf(pdo);
        std::lock_guard lock(m.lock);
        n->stack = std::move(stack);
    }
}

Devnode& AddRootDevnode(PDEVICE_OBJECT pdo)
{
    auto devnode = std::make_unique<Devnode>();
    Devnode& n = *devnode;
    n.deviceId = "HTREE\\ROOT";
    n.instanceId = n.reportedInstanceId = "0";
    n.instancePath = "HTREE\\ROOT\\0";
    n.description = "Root of the device tree";
    n.capabilities.Size = sizeof(DEVICE_CAPABILITIES);
    n.capabilities.Version = 1;
    n.capabilities.UniqueID = TRUE;
    n.raw = true;
    ObReferenceObject(pdo);
    n.pdo = pdo;
    SetState(n, DevnodeState::DriversAdded);
    SetState(n, DevnodeState::Started);
    std::lock_guard lock(M().lock);
    pdo->DeviceObjectExtension->DeviceNode = &n;
    M().root = &n;
    n.number = M().created++;
    M().devnodes.push_back(std::move(devnode));
    return n;
}

void RemoveRootDevnode()
{
    Devnode* root = M().root;
    if (root == nullptr || !root->Present()) {
        return;
    }
    SetState(*root, DevnodeState::Removed);
    PDEVICE_OBJECT pdo;
    {
        std::lock_guard lock(M().lock);
        pdo = root->pdo;
        pdo->DeviceObjectExtension->DeviceNode = nullptr;
        root->pdo = nullptr;
    }
    ObDereferenceObject(pdo);
}

namespace {

// Unloads one driver the manager loaded. PnP thread.
void UnloadRecord(DriverRecord& record)
{
    if (record.image) {
        record.image.reset();  // runs the unload routine and checks the image's pool
    } else if (record.holder) {
        PDRIVER_OBJECT driver = record.holder->Object();
        if (driver->DriverUnload != nullptr) {
            driver->Flags |= DRVO_UNLOAD_INVOKED;
            driver->DriverUnload(driver);
        }
        if (driver->DeviceObject != nullptr) {
            verifier::Warn("driver unloaded with device objects left",
                           "\\Driver\\" + record.def.service);
            (void)record.holder.release();  // its devices still point at it
        }
        record.holder.reset();
    }
    std::lock_guard lock(M().lock);
    record.object = nullptr;
}

}  // namespace

void UnloadUnusedDrivers()
{
    std::vector<DriverRecord*> unused;
    {
        std::lock_guard lock(M().lock);
        for (auto& record : M().drivers) {
            PDRIVER_OBJECT object = record->object;
            // A driver the host loaded itself is the host's to unload.
            if (object == nullptr || record->def.object != nullptr ||
                object->DriverUnload == nullptr) {
                continue;
            }
            bool used = std::any_of(M().devnodes.begin(), M().devnodes.end(), [&](const auto& n) {
                return std::find(n->drivers.begin(), n->drivers.end(), record.get()) !=
                       n->drivers.end();
            });
            if (!used && io::LiveDeviceCount(object) == 0) {
                unused.push_back(record.get());
            }
        }
    }
    for (DriverRecord* record : unused) {
        UnloadRecord(*record);
    }
}

void DriverDevicesGone(PDRIVER_OBJECT driver)
{
    {
        std::lock_guard lock(M().lock);
        if (!M().worker.joinable() || M().stopping) {
            return;
        }
        bool ours = std::any_of(M().drivers.begin(), M().drivers.end(), [&](const auto& record) {
            return record->object == driver && record->def.object == nullptr &&
                   driver->DriverUnload != nullptr;
        });
        if (!ours) {
            return;
        }
    }
    // The unload routine runs in a system thread once the caller, which may be returning
    // through the driver's code, is done with it.
    Post([] { UnloadUnusedDrivers(); });
}

void UnloadDrivers()
{
    std::vector<DriverRecord*> records;
    {
        std::lock_guard lock(M().lock);
        for (auto& record : M().drivers) {
            records.push_back(record.get());
        }
    }
    for (DriverRecord* record : records) {
        UnloadRecord(*record);
    }
}

}  // namespace winsim::pnp

using namespace winsim::pnp;

NTKERNELAPI void IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type)
{
    const void* caller = WINSIM_CALLER();
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        winsim::verifier::BugCheck(winsim::verifier::kIrqlNotLessOrEqual, KeGetCurrentIrql(), 0, 0,
                                   0, "IoInvalidateDeviceRelations above DISPATCH_LEVEL", caller);
    }
    std::optional<uint64_t> number;
    {
        std::lock_guard lock(M().lock);
        if (Devnode* devnode = DevnodeOf(DeviceObject)) {
            number = devnode->number;
        }
    }
    if (!number) {
        winsim::verifier::BugCheck(
            winsim::verifier::kPnpDetectedFatalError, 0x2,
            reinterpret_cast<ULONG_PTR>(DeviceObject), 0, 0,
            "IoInvalidateDeviceRelations on a device object that is not a PDO PnP knows", caller);
    }
    if (Type != BusRelations) {
        return;  // removal, ejection and power relations are not modelled
    }
    // The work names the devnode by number: it may be removed, and freed, before the work
    // runs.
    Post([number = *number] {
        Devnode* devnode = nullptr;
        {
            std::lock_guard lock(M().lock);
            for (const auto& n : M().devnodes) {
                if (n->number == number) {
                    devnode = n.get();
                }
            }
        }
        if (devnode != nullptr) {
            Enumerate(*devnode);  // a removed one is no longer started: nothing to do
        }
    });
}
