#include "machine_run.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "ntstatus.h"
#include "olmardc_protocol.h"
#include "service_host.h"
#include "winsim/clock.h"
#include "winsim/etw.h"
#include "winsim/uuid.h"
#include "winsim/faults.h"
#include "winsim/machine.h"
#include "winsim/pool.h"
#include "winsim/registry.h"
#include "winsim/text.h"
#include "winsim/user.h"

namespace olmardc::sim {
namespace {

namespace pnp = winsim::pnp;
namespace usb = winsim::usb;
using json = nlohmann::ordered_json;

void ApplyRegistry(const Scenario& s)
{
    namespace registry = winsim::registry;
    // Starts from an empty registry, so that the scenario alone decides what the drivers find
    // there.
    registry::Clear();
    // Keys listed on their own can exist without holding a value.
    for (const std::string& key : s.registryKeys) {
        registry::CreateKey(key);
    }
    for (const RegistryValue& v : s.registry) {
        switch (v.type) {
        case RegistryValue::Type::Dword:
            // Both integer types share one number field; a Dword takes its low 32 bits.
            registry::SetDword(v.key, v.name, ULONG(v.number));
            break;
        case RegistryValue::Type::Qword:
            registry::SetQword(v.key, v.name, v.number);
            break;
        case RegistryValue::Type::Sz:
            registry::SetString(v.key, v.name, std::string_view(v.text));
            break;
        case RegistryValue::Type::ExpandSz:
            registry::SetExpandString(v.key, v.name, v.text);
            break;
        case RegistryValue::Type::MultiSz:
            registry::SetMultiString(v.key, v.name, v.strings);
            break;
        case RegistryValue::Type::Binary:
            registry::SetBinary(v.key, v.name, v.bytes);
            break;
        }
    }
}

// Declared ahead because Runner::Finish calls it and the definition follows the class.
json FaultsRecord(const RunOptions& o);

class Runner {
public:
    Runner(const Scenario& s, const RunOptions& o, RecordSink& sink) : s_(s), o_(o), sink_(sink) {}

    void Boot()
    {
        ApplyRegistry(s_);
        winsim::machine::InstallUsbDrivers();
        for (const ExtraDriver& d : s_.drivers) {
            pnp::DriverDef def;
            def.service = d.name;
            def.entry = usb::DriverEntryFor(d.kind);
            def.ids = d.ids;
            def.setupClass = usb::UsbClassGuid();
            pnp::RegisterDriver(std::move(def));
        }
        if (s_.driverInstalled) {
            winsim::machine::InstallUsbClassFilter(kDriverService, o_.driverImage);
        }
        for (const usb::ControllerConfig& c : s_.controllers) {
            controllers_[c.name] = winsim::machine::AddController(c);
        }
        Settle();
        if (s_.service) {
            service_ = MakeServiceHost(*s_.service, Observe());
            if (s_.service->start) {
                service_->Start();
                Settle();
            }
        }
    }

    void Steps()
    {
        for (size_t i = 0; i < s_.steps.size(); ++i) {
            const Step& step = s_.steps[i];
            currentStep_ = i;
            json record = {{"record", "step"}, {"index", i}, {"step", step.kind}};
            std::visit([&](const auto& action) { Run(action, record); }, step.action);
            Settle();
            record["driver_loaded"] = DriverLoaded();
            sink_.Write(record);
            Finish();
        }
    }

    // The devnodes and the injected faults as they stand now: sent after boot and after every
    // step, so that a run a bug check ends still reports the tree as the last finished step
    // left it, and which call failed.
    void Finish()
    {
        sink_.Write({{"record", "devnodes"}, {"devnodes", Devnodes()}});
        sink_.Write(FaultsRecord(o_));
    }

    // Handles close with their processes, then every device goes and the drivers unload
    // (the loader checks each image for pool it still holds).
    void Teardown()
    {
        // The service goes first, while its devices are still there, and the work its shutdown
        // causes is waited for.
        if (service_) {
            service_->Shutdown();
            Settle();
            service_.reset();  // its process exits
        }
        // Drops only the names. The entries point into processes_, so they go before the processes
        // do.
        handles_.clear();
        processes_.clear();
        winsim::machine::Reset();
    }

private:
    struct Seen {
        std::string port, device;
        bool known = false;
        json decision;  // as of the last settle at which the devnode had its PDO
        bool gone = false;
        json removedAtStep;  // the step whose work removed it; null: during boot
    };
    // The guid tells which device the decision is about, since a PDO address alone can be used
    // again by a later device.
    struct Decision {
        std::u16string guid;
        json decision;
    };
    struct OpenHandle {
        // Not owned: it belongs to processes_, whose entries stay until Teardown.
        winsim::user::Process* process;
        HANDLE handle;
    };

    // Waits for the work a step caused, then notes where each new devnode sits: a removed
    // devnode's PDO is gone, so its port is known only from when it was present.
    // The service's answers can cause PnP work (a port cycled) and PnP work messages to the
    // service (a removal notice), so both are waited for.
    void Settle()
    {
        pnp::WaitForQuiet();
        if (service_) {
            service_->WaitIdle();
            pnp::WaitForQuiet();
        }
        std::vector<pnp::DevnodeInfo> nodes = pnp::Devnodes();
        seen_.resize(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (!seen_[i].gone && Gone(nodes[i].state)) {
                seen_[i].gone = true;
                seen_[i].removedAtStep = currentStep_;
            }
            if (nodes[i].pdo != nullptr) {
                std::lock_guard lock(decisionLock_);
                auto it = decisions_.find(reinterpret_cast<uint64_t>(nodes[i].pdo));
                seen_[i].decision = it != decisions_.end() ? it->second.decision : json();
            }
            if (seen_[i].known || nodes[i].pdo == nullptr) {
                continue;
            }
            seen_[i].known = true;
            seen_[i].port = usb::PortPathOf(nodes[i].pdo);
            if (!seen_[i].port.empty()) {
                if (usb::Model model = usb::PortAt(seen_[i].port).model) {
                    seen_[i].device = model->name;
                }
                continue;
            }
            for (const usb::ControllerConfig& c : s_.controllers) {
                if (usb::RootHubPdo(c.name) == nodes[i].pdo) {
                    seen_[i].port = c.name;
                }
            }
        }
    }

    // A surprise-removed devnode (gone from its bus, or failed while started) is out of use
    // too: only its last handle keeps it until its removal.
    static bool Gone(pnp::DevnodeState state)
    {
        return state == pnp::DevnodeState::Removed || state == pnp::DevnodeState::SurpriseRemoved;
    }

    json Devnodes() const
    {
        json out = json::array();
        std::vector<pnp::DevnodeInfo> nodes = pnp::Devnodes();
        for (size_t i = 0; i < nodes.size(); ++i) {
            const pnp::DevnodeInfo& n = nodes[i];
            if (n.parent.empty()) {
                continue;  // the root of the tree, HTREE\ROOT\0
            }
            const Seen* seen = i < seen_.size() ? &seen_[i] : nullptr;
            auto optional = [](const std::string& text) {
                return text.empty() ? json(nullptr) : json(text);
            };
            const DEVICE_CAPABILITIES& c = n.capabilities;
            out.push_back({
                {"instance_path", n.instancePath},
                {"port", optional(seen ? seen->port : "")},
                {"device", optional(seen ? seen->device : "")},
                {"parent", n.parent},
                {"device_id", n.deviceId},
                {"hardware_ids", n.hardwareIds},
                {"compatible_ids", n.compatibleIds},
                {"instance_id", n.instanceId},
                {"description", n.description},
                {"decision", seen ? seen->decision : json()},
                {"status", pnp::StateName(n.state)},
                {"problem", n.problem},
                {"hidden", n.hidden},
                {"pnp_device_state", n.deviceState},
                {"capabilities",
                 {{"removable", bool(c.Removable)},
                  {"raw_device_ok", bool(c.RawDeviceOK)},
                  {"eject_supported", bool(c.EjectSupported)},
                  {"no_display_in_ui", bool(c.NoDisplayInUI)},
                  {"silent_install", bool(c.SilentInstall)},
                  {"unique_id", bool(c.UniqueID)}}},
                {"service", optional(n.service)},
                // Top of the stack first, as a person reads a stack.
                {"stack", std::vector<std::string>(n.stack.rbegin(), n.stack.rend())},
            });
            if (Gone(n.state)) {
                out.back()["removed_at_step"] = seen ? seen->removedAtStep : json();
            }
        }
        return out;
    }

    // Makes one process per account at first use and keeps it, so a handle opened in one step
    // still works in a later one.
    winsim::user::Process& ProcessOf(Account account)
    {
        auto& process = processes_[account];
        if (!process) {
            process = std::make_unique<winsim::user::Process>(
                TokenOf(account), std::string("olmardc-sim-") + AccountName(account) + ".exe");
        }
        return *process;
    }

    void Run(const PlugStep& s, json& record)
    {
        // An undeclared device name makes at() throw, which RunMachine reports as an error record.
        usb::Plug(s.port, s_.devices.at(s.device).model);
        record["port"] = s.port;
        record["device"] = s.device;
    }

    void Run(const UnplugStep& s, json& record)
    {
        usb::Unplug(s.port);
        record["port"] = s.port;
    }

    void Run(const UnplugControllerStep& s, json& record)
    {
        winsim::machine::RemoveController(controllers_.at(s.controller));
        record["controller"] = s.controller;
    }

    void Run(const PlugControllerStep& s, json& record)
    {
        controllers_[s.controller] = winsim::machine::PlugControllerAgain(s.controller);
        record["controller"] = s.controller;
    }

    // Whether the driver is loaded now: the PnP manager unloads it once its last device is
    // gone and loads it afresh for the next USB device.
    bool DriverLoaded() const
    {
        return s_.driverInstalled && pnp::LoadedDriver(kDriverService) != nullptr;
    }

    // Nothing to do here: the step's effect is the Settle that follows it in Steps.
    void Run(const IdleStep&, json&) {}

    void Run(const AdvanceStep& s, json& record)
    {
        winsim::clock::Advance(s.by);
        record["ns"] = s.by.count();
    }

    void Run(const WriteStep& s, json& record)
    {
        // An empty port is an outcome to record, not a failure of the run: the step then reports
        // STATUS_NO_SUCH_DEVICE.
        PDEVICE_OBJECT pdo = usb::PortAt(s.port).pdo;
        NTSTATUS status =
            pdo != nullptr ? usb::WriteBlocks(pdo, s.lba, s.data) : STATUS_NO_SUCH_DEVICE;
        record["port"] = s.port;
        record["status"] = StatusText(status);
    }

    void Run(const ReadStep& s, json& record)
    {
        PDEVICE_OBJECT pdo = usb::PortAt(s.port).pdo;
        std::vector<uint8_t> data;
        NTSTATUS status =
            pdo != nullptr ? usb::ReadBlocks(pdo, s.lba, s.blocks, data) : STATUS_NO_SUCH_DEVICE;
        record["port"] = s.port;
        record["status"] = StatusText(status);
        // Data is shown only for a successful read; after a failure the buffer's contents would
        // mislead.
        record["hex"] = NT_SUCCESS(status) ? HexText(data.data(), data.size()) : "";
    }

    void Run(const OpenStep& s, json& record)
    {
        winsim::user::Process& process = ProcessOf(s.account);
        HANDLE handle = nullptr;
        NTSTATUS status;
        {
            winsim::user::Thread thread(process);
            status = thread.Open(winsim::Utf16(s.path), AccessMask(s.access), &handle);
        }
        // A failed open leaves the name bound to no handle: using it fails as Windows would.
        handles_[s.as] = OpenHandle{&process, NT_SUCCESS(status) ? handle : nullptr};
        record["path"] = s.path;
        record["handle"] = s.as;
        record["status"] = StatusText(status);
    }

    void Run(const IoctlStep& s, json& record)
    {
        std::vector<uint8_t> output(s.output);
        ULONG information = 0;
        NTSTATUS status;
        auto call = [&](winsim::user::Thread& thread, HANDLE handle) {
            return thread.DeviceIoControl(handle, s.code, s.input.data(), ULONG(s.input.size()),
                                          output.data(), ULONG(output.size()), &information);
        };
        if (s.handle) {
            const OpenHandle& open = handles_.at(*s.handle);
            winsim::user::Thread thread(*open.process);
            status = call(thread, open.handle);
        } else {
            winsim::user::Thread thread(ProcessOf(s.account));
            HANDLE handle = nullptr;
            status = thread.Open(winsim::Utf16(s.path), AccessMask(s.access), &handle);
            record["path"] = s.path;
            record["open_status"] = StatusText(status);
            if (NT_SUCCESS(status)) {
                status = call(thread, handle);
                thread.CloseHandle(handle);
            }
        }
        size_t shown = std::min<size_t>(information, output.size());
        record["code"] = s.code;
        record["status"] = StatusText(status);
        record["information"] = information;
        record["hex"] = HexText(output.data(), shown);
    }

    void Run(const CloseStep& s, json& record)
    {
        // The name must come from an earlier open step. A failed open counts too: its null handle
        // is passed to CloseHandle and the resulting status recorded.
        auto it = handles_.find(s.handle);
        OpenHandle open = it->second;
        handles_.erase(it);
        winsim::user::Thread thread(*open.process);
        record["handle"] = s.handle;
        record["status"] = StatusText(thread.CloseHandle(open.handle));
    }

    void Run(const SnapshotStep& s, json& record)
    {
        record["name"] = s.name;
        // Settled here as well, because the snapshot is taken before Steps gets to its own Settle;
        // its record therefore precedes the step's.
        Settle();
        sink_.Write({{"record", "snapshot"}, {"name", s.name}, {"devnodes", Devnodes()}});
    }

    // The service's steps. Their status is the service's call's.
    void Run(const ServiceStep& s, json& record)
    {
        NTSTATUS status;
        switch (s.action) {
        case ServiceStep::Action::Start:
            status = service_->Start();
            record["action"] = "start";
            break;
        case ServiceStep::Action::Stop:
            status = service_->Stop();
            record["action"] = "stop";
            break;
        // Covers Close, and makes sure that status is set on every path.
        default:
            status = service_->Close();
            record["action"] = "close";
            break;
        }
        record["status"] = StatusText(status);
    }

    void Run(const PolicyStep& s, json& record)
    {
        NTSTATUS status = service_->ChangePolicy(s.policy);
        // Read after the change, so the record shows the stamp now in force, also when the change
        // was refused.
        record["stamp"] = service_->Stamp();
        record["status"] = StatusText(status);
        if (NT_SUCCESS(status) && service_->Stamp() == 0) {
            // No policy in force: the driver allows every device it knows without asking.
            std::lock_guard lock(decisionLock_);
            // Only the decision is replaced. The guid stays, so a later removal notice still finds
            // its entry.
            for (auto& [pdo, known] : decisions_) {
                known.decision = {{"action", USB_ACTION_ALLOW},
                                  {"name", "allow"},
                                  {"answered", false},
                                  {"policy_stamp", 0}};
            }
        }
    }

    void Run(const LogLevelStep& s, json& record)
    {
        record["level"] = s.level;
        record["status"] = StatusText(service_->SetLogLevel(s.level));
    }

    void Run(const ResetDevicesStep&, json& record)
    {
        record["status"] = StatusText(service_->ResetDevices());
    }

    // The callbacks capture this, so the host holding them must go before the Runner's members do;
    // Teardown sees to that by resetting service_.
    Conversation Observe()
    {
        Conversation c;
        c.message = [this](const json& m) {
            json record = m;
            record["record"] = "message";
            sink_.Write(record);
        };
        c.reply = [this](const json& r) {
            json record = r;
            record["record"] = "reply";
            sink_.Write(record);
        };
        c.log = [this](const std::string& line) {
            sink_.Write({{"record", "service_log"}, {"line", line}});
        };
        c.decision = [this](uint64_t pdo, const std::u16string& guid, const json& decision) {
            std::lock_guard lock(decisionLock_);
            // A null decision means the device went; anything else is the newest answer for it and
            // replaces the one before.
            if (!decision.is_null()) {
                decisions_[pdo] = Decision{guid, decision};
                return;
            }
            // Messages are handled on several threads: a notice that the device went may
            // come after the first answer about a new device that got its PDO's address.
            auto it = decisions_.find(pdo);
            // If device A had this address and device B has since been answered for at it, A's
            // late notice finds B's guid and leaves the entry alone.
            if (it != decisions_.end() && it->second.guid == guid) {
                decisions_.erase(it);
            }
        };
        return c;
    }

    const Scenario& s_;
    const RunOptions& o_;
    RecordSink& sink_;
    std::vector<Seen> seen_;  // by devnode creation index
    json currentStep_;        // the index of the step running; null during boot
    std::map<Account, std::unique_ptr<winsim::user::Process>> processes_;
    std::map<std::string, OpenHandle> handles_;
    std::map<std::string, pnp::RootDeviceHandle> controllers_;  // by name, while plugged in
    // Null when the scenario has no service; the service steps need it.
    std::unique_ptr<ServiceHost> service_;
    // Guards decisions_ and nothing else.
    std::mutex decisionLock_;
    std::map<uint64_t, Decision> decisions_;  // by PDO address, from the conversation
};

// Arms the faults the options ask for on the driver image's own calls, and counts those calls.
void ArmFaults(const RunOptions& o)
{
    // Counters and faults go by the image's bare file name; FaultsRecord must form it the same way
    // to find the counts.
    std::string image = o.driverImage.filename().string();
    // Old counts and faults are cleared before arming, so that the nth call is counted from this
    // run's start.
    winsim::pool::ResetCounters();
    winsim::pool::ClearFaults();
    winsim::faults::ClearRoutineFaults();
    winsim::faults::CountCallsBy(image);
    if (o.failAllocation != 0) {
        winsim::pool::FailNthAllocationOf(image, o.failAllocation);
    }
    if (const auto& f = o.failRoutine) {
        // Status 0 takes the routine's own failure status. An unknown routine makes at() throw,
        // and since this runs before RunMachine's try block, the exception reaches the caller.
        NTSTATUS status = f->status != 0 ? f->status : winsim::faults::FaultPoints().at(f->routine);
        winsim::faults::FailRoutineCalledBy(image, f->routine, status, f->call);
    }
}

// What the driver image asked for and which of its calls were made to fail, so far.
json FaultsRecord(const RunOptions& o)
{
    json record = {
        {"record", "faults"},
        {"driver_allocations", winsim::pool::AllocationCountOf(o.driverImage.filename().string())},
        {"driver_calls", winsim::faults::CallCounts()},
        {"failed_allocation", nullptr},
        {"failed_routine", nullptr}};
    // Stays null until the armed allocation has really failed, which may never happen if the
    // driver makes fewer. Bit 0 of the pool type tells paged pool (1) from nonpaged (0, or 512 for
    // no-execute).
    if (auto failed = winsim::pool::InjectedAllocationFailure()) {
        record["failed_allocation"] = {{"number", failed->number},
                                       {"bytes", failed->size},
                                       {"tag", winsim::pool::TagText(failed->tag)},
                                       {"paged", (failed->type & 1) != 0},
                                       {"site", failed->site}};
    }
    // Each pass overwrites the one before, which loses nothing while the options can arm a single
    // routine fault.
    for (const winsim::faults::InjectedFailure& f : winsim::faults::InjectedFailures()) {
        record["failed_routine"] = {{"routine", f.routine},
                                    {"call", f.call},
                                    {"status", StatusText(f.status)},
                                    {"site", f.site}};
    }
    return record;
}

}  // namespace

void RunMachine(const Scenario& scenario, const RunOptions& options, RecordSink& sink)
{
    if (scenario.virtualClock) {
        winsim::clock::UseVirtualClock();
        winsim::clock::SetAutoAdvance(true);
    } else {
        winsim::clock::UseRealClock();
    }
    winsim::clock::SimThread participant;
    winsim::uuid::Seed(options.seed);
    winsim::etw::Session session;
    session.SetCapacity(0);  // every event goes to the report through the observer
    session.OnEvent([&sink](const winsim::etw::Event& event) {
        const winsim::etw::Field* field = event.FindField("ol_krnl_log_msg");
        sink.Write({{"record", "etw"},
                    {"event", event.name},
                    {"level", event.level},
                    {"msg", field != nullptr ? field->text : winsim::etw::ToString(event)}});
    });
    session.Enable(kDriverProvider, UCHAR(options.etwLevel));

    ArmFaults(options);
    Runner runner(scenario, options, sink);
    try {
        runner.Boot();
        runner.Finish();
        runner.Steps();
    } catch (const std::exception& error) {
        sink.Write({{"record", "error"}, {"message", error.what()}});
        runner.Finish();
    }
    // Sent before teardown as well: a bug check there still leaves the report saying which
    // call failed.
    sink.Write(FaultsRecord(options));
    runner.Teardown();
    sink.Write(FaultsRecord(options));
    sink.Write({{"record", "end"}});
}

}  // namespace olmardc::sim
