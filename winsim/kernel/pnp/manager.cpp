// The PnP manager's thread, its work queue, the driver database and the host's view of the
// device tree.
//
// The real manager's device-action worker maps onto one host thread that waits for work on
// a kernel event, so the clock's auto-advance sees it as blocked while it is idle or waiting
// for a driver, and as running while it works.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <stdexcept>

#include "io/iomgr.h"
#include "pnp/manager.h"
#include "winsim/clock.h"
#include "winsim/pool.h"

namespace winsim::pnp {
namespace {

// Work queued before a Reset must not run after it (it names devnodes Reset freed).
uint64_t gGeneration = 0;
std::deque<std::pair<uint64_t, std::function<void()>>> gQueue;  // guarded by M().lock

// Frees the removed devnodes older than the newest removedHistory. Only with the queue
// empty: queued work may name a devnode. Caller holds the lock.
void ForgetOldRemovedLocked(Manager& m)
{
    auto removed = [&m](const std::unique_ptr<Devnode>& n) {
        return !n->Present() && n.get() != m.root;
    };
    size_t count = size_t(std::count_if(m.devnodes.begin(), m.devnodes.end(), removed));
    if (count <= m.removedHistory) {
        return;
    }
    size_t excess = count - m.removedHistory;
    std::erase_if(m.devnodes, [&](const std::unique_ptr<Devnode>& n) {
        if (excess == 0 || !removed(n)) {
            return false;
        }
        --excess;
        ++m.forgotten;
        return true;
    });
}

void RunWork(std::function<void()>& work)
{
    work();
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        verifier::BugCheck(verifier::kIrqlNotLessOrEqual, KeGetCurrentIrql(), 0, 0, 0,
                           "PnP work returned to the PnP thread above PASSIVE_LEVEL");
    }
    RefreshStacks();
}

void WorkerMain()
{
    clock::SimThread participant;
    Manager& m = M();
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(m.lock);
            while (!gQueue.empty() && !work) {
                auto [generation, item] = std::move(gQueue.front());
                gQueue.pop_front();
                if (generation == gGeneration) {
                    work = std::move(item);
                }
            }
            if (!work) {
                if (m.stopping) {
                    return;
                }
                ForgetOldRemovedLocked(m);
                KeSetEvent(&m.quiet, IO_NO_INCREMENT, FALSE);
            }
        }
        if (work) {
            RunWork(work);
            continue;
        }
        KeWaitForSingleObject(&m.workReady, Executive, KernelMode, FALSE, nullptr);
    }
}

void AddFilter(FilterRule rule)
{
    std::lock_guard lock(M().lock);
    if (FindDriverLocked(rule.service) == nullptr) {
        throw std::invalid_argument("filter service " + rule.service + " is not registered");
    }
    M().filters.push_back(std::move(rule));
}

DevnodeInfo InfoLocked(const Devnode& n)
{
    DevnodeInfo info;
    info.instancePath = n.instancePath;
    info.parent = n.parent ? n.parent->instancePath : std::string();
    info.deviceId = n.deviceId;
    info.instanceId = n.reportedInstanceId;
    info.hardwareIds = n.hardwareIds;
    info.compatibleIds = n.compatibleIds;
    info.description = n.description;
    info.location = n.location;
    info.capabilities = n.capabilities;
    info.deviceState = n.deviceState;
    info.state = n.state;
    info.problem = n.problem;
    info.hidden = n.Hidden();
    info.raw = n.raw;
    info.service = n.service;
    if (n.installed) {
        info.setupClass = GuidText(n.setupClass);
    }
    info.driverKey = n.driverKey;
    info.stack = n.stack;
    for (const Devnode* child : n.children) {
        info.children.push_back(child->instancePath);
    }
    for (const Interface& i : M().interfaces) {
        if (i.devnode == &n && i.enabled) {
            info.interfaces.push_back(i.link);
        }
    }
    info.pdo = n.pdo;
    return info;
}

void DumpLocked(const Devnode& n, int depth, std::string& out)
{
    out.append(size_t(depth) * 2, ' ');
    out += n.instancePath;
    if (!n.description.empty()) {
        out += " \"" + n.description + "\"";
    }
    out += " ";
    out += StateName(n.state);
    if (n.problem != 0) {
        out += " problem " + std::to_string(n.problem);
    }
    if (n.Hidden()) {
        out += " hidden";
    }
    if (n.raw) {
        out += " raw";
    }
    out += " [";
    for (size_t i = 0; i < n.stack.size(); ++i) {
        out += (i ? " " : "") + n.stack[i];
    }
    out += "]\n";
    for (const Devnode* child : n.children) {
        DumpLocked(*child, depth + 1, out);
    }
}

}  // namespace

DriverRecord* FindDriverLocked(std::string_view service)
{
    for (auto& record : M().drivers) {
        if (EqualIds(record->def.service, service)) {
            return record.get();
        }
    }
    return nullptr;
}

Manager::Manager()
{
    KeInitializeEvent(&workReady, SynchronizationEvent, FALSE);
    KeInitializeEvent(&quiet, NotificationEvent, TRUE);
}

Manager& M()
{
    static Manager* manager = new Manager;  // lives to process exit, like the kernel
    return *manager;
}

std::string Upper(std::string_view s)
{
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = char(c - 'a' + 'A');
        }
    }
    return out;
}

bool EqualIds(std::string_view a, std::string_view b)
{
    // Called for every devnode on each new one: no copies.
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](char x, char y) { return upper(x) == upper(y); });
}

std::string Narrow(std::u16string_view s)
{
    std::string out;
    for (char16_t c : s) {
        out += c < 0x80 ? char(c) : '?';
    }
    return out;
}

std::u16string Widen(std::string_view s)
{
    return std::u16string(s.begin(), s.end());
}

std::string GuidText(const GUID& g)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

Devnode* DevnodeOf(PDEVICE_OBJECT device)
{
    io::HeaderOf(device);  // bug-checks on anything that is no kernel object
    if (device->Type != IO_TYPE_DEVICE || device->DeviceObjectExtension == nullptr) {
        return nullptr;
    }
    auto* devnode = static_cast<Devnode*>(device->DeviceObjectExtension->DeviceNode);
    return devnode != nullptr && devnode->pdo == device ? devnode : nullptr;
}

void* AllocateAnswer(size_t bytes)
{
    // Named by the bus routine that answers, should the block be left at the machine's end.
    return pool::Allocate(PagedPool, bytes, pool::Tag("PnpA"), WINSIM_CALLER());
}

void Post(std::function<void()> work)
{
    Manager& m = M();
    std::lock_guard lock(m.lock);
    if (!m.worker.joinable()) {
        m.stopping = false;
        gQueue.emplace_back(gGeneration, [] { CreateRootDevnode(); });
        m.worker = std::thread(WorkerMain);
        m.workerId = m.worker.get_id();
    }
    gQueue.emplace_back(gGeneration, std::move(work));
    KeClearEvent(&m.quiet);
    KeSetEvent(&m.workReady, IO_NO_INCREMENT, FALSE);
}

// ---------------------------------------------------------------------------------------
// Host API.

void RegisterDriver(DriverDef driver)
{
    int ways = (driver.entry != nullptr) + !driver.image.empty() + (driver.object != nullptr);
    if (driver.service.empty() || ways != (driver.noService ? 0 : 1)) {
        throw std::invalid_argument(
            "driver " + driver.service +
            ": give a name and one of entry, image, object (none for an entry with no service)");
    }
    std::lock_guard lock(M().lock);
    if (FindDriverLocked(driver.service) != nullptr) {
        throw std::invalid_argument("service " + driver.service + " is already registered");
    }
    auto record = std::make_unique<DriverRecord>();
    record->def = std::move(driver);
    M().drivers.push_back(std::move(record));
}

void AddDeviceLowerFilter(std::string_view hardwareId, std::string_view service)
{
    AddFilter({FilterKind::DeviceLower, std::string(hardwareId), {}, std::string(service)});
}

void AddDeviceUpperFilter(std::string_view hardwareId, std::string_view service)
{
    AddFilter({FilterKind::DeviceUpper, std::string(hardwareId), {}, std::string(service)});
}

void AddClassLowerFilter(const GUID& setupClass, std::string_view service)
{
    AddFilter({FilterKind::ClassLower, {}, setupClass, std::string(service)});
}

void AddClassUpperFilter(const GUID& setupClass, std::string_view service)
{
    AddFilter({FilterKind::ClassUpper, {}, setupClass, std::string(service)});
}

PDRIVER_OBJECT LoadedDriver(std::string_view service)
{
    std::lock_guard lock(M().lock);
    DriverRecord* record = FindDriverLocked(service);
    return record ? record->object : nullptr;
}

void Queue(std::function<void()> work)
{
    Post(std::move(work));
}

bool OnPnpThread()
{
    std::lock_guard lock(M().lock);
    return M().worker.joinable() && std::this_thread::get_id() == M().workerId;
}

void WaitForQuiet()
{
    if (OnPnpThread()) {
        Misuse("WaitForQuiet on the PnP thread would wait for itself");
    }
    KeWaitForSingleObject(&M().quiet, Executive, KernelMode, FALSE, nullptr);
}

void Reset()
{
    if (OnPnpThread()) {
        Misuse("Reset on the PnP thread");
    }
    Manager& m = M();
    bool running;
    {
        std::lock_guard lock(m.lock);
        running = m.worker.joinable();
    }
    if (running) {
        {
            std::lock_guard lock(m.lock);
            m.resetting = true;
        }
        Post([] {
            ResumeRemovals();
            UnplugAllRootDevices();
            DeleteRootBus();
            UnloadDrivers();
        });
        WaitForQuiet();
        {
            std::lock_guard lock(m.lock);
            m.stopping = true;
        }
        KeSetEvent(&m.workReady, IO_NO_INCREMENT, FALSE);
        m.worker.join();
    }
    std::lock_guard lock(m.lock);
    m.worker = std::thread();
    m.stopping = false;
    m.resetting = false;
    m.pendingRemovals.clear();
    ++gGeneration;
    gQueue.clear();
    m.devnodes.clear();
    m.root = nullptr;
    m.created = 0;
    m.forgotten = 0;
    m.removedHistory = kDefaultRemovedHistory;
    m.drivers.clear();
    m.filters.clear();
    m.driverKeys.clear();
    m.parentIdPrefixes.clear();
    m.classInstances.clear();
    m.interfaces.clear();
    KeSetEvent(&m.quiet, IO_NO_INCREMENT, FALSE);
}

std::vector<DevnodeInfo> Devnodes()
{
    std::lock_guard lock(M().lock);
    std::vector<DevnodeInfo> out;
    for (const auto& n : M().devnodes) {
        out.push_back(InfoLocked(*n));
    }
    return out;
}

void SetRemovedDevnodeHistory(size_t devnodes)
{
    std::lock_guard lock(M().lock);
    M().removedHistory = devnodes;
}

DevnodeCounts CountDevnodes()
{
    std::lock_guard lock(M().lock);
    DevnodeCounts counts;
    for (const auto& n : M().devnodes) {
        ++(n->Present() ? counts.present : counts.removed);
    }
    counts.forgotten = M().forgotten;
    return counts;
}

std::optional<DevnodeInfo> Find(std::string_view instancePath)
{
    std::lock_guard lock(M().lock);
    const Devnode* found = nullptr;
    for (const auto& n : M().devnodes) {
        if (EqualIds(n->instancePath, instancePath) && (found == nullptr || !found->Present())) {
            found = n.get();
        }
    }
    return found ? std::optional(InfoLocked(*found)) : std::nullopt;
}

std::optional<DevnodeInfo> FindByPdo(PDEVICE_OBJECT pdo)
{
    std::lock_guard lock(M().lock);
    for (const auto& n : M().devnodes) {
        if (n->pdo == pdo && n->Present()) {
            return InfoLocked(*n);
        }
    }
    return std::nullopt;
}

std::string DumpTree()
{
    std::lock_guard lock(M().lock);
    std::string out;
    if (M().root != nullptr && M().root->Present()) {
        DumpLocked(*M().root, 0, out);
    }
    return out;
}

}  // namespace winsim::pnp
