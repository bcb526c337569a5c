// The soak: the driver image on the simulated machine with the reference policy service, for
// thousands of plug/unplug cycles across the root hub and an external hub, a policy flip
// every 100 cycles, a service restart every 1,000, and block I/O meanwhile to an allowed
// stick (written, then read back) and a restricted one (read, and refused its writes). At
// the end it checks that nothing leaked, the verifier said nothing, the allowed stick holds
// what was written, the restricted stick its first image, and every message the driver made
// was answered, timed out or cancelled; then it measures the time and pool per decided
// device behind hubs for 1 to 127 devices. The devices are the default scenario's.
//
//   soak_bench [--cycles N] [--rounds R] [--size S] [--no-scale] [--rss-growth-mb M]
//
// N: plug/unplug cycles, 10,000 by default; R: rounds of each size of the scale table, 5;
// S: one size only (1 to 127) instead of 1, 8, 32 and 127.
//
// The host's own memory is watched too: the process's resident size (VmRSS) and the
// simulated machine's host records (devnodes, trace events kept) at the start, after a
// warm-up of a tenth of the cycles (at most 1,000), at every further tenth and at the end.
// The resident size may not grow by more than M MB (16) from the warm-up to the end, nor the
// records at all.
//
// Exit status 0 when every check held; 1 with the failed checks listed otherwise (a leak at
// unload or a verifier rule broken stops the process with the kernel's report); 2 for a bad
// option, such as a value that is not a number or is out of its bounds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <time.h>

#include "cli_number.h"
#include "machine_run.h"
#include "olmardc.h"
#include "olmardc_protocol.h"
#include "policy_service/policy_service.h"
#include "scenario.h"
#include "winsim/clock.h"
#include "winsim/etw.h"
#include "winsim/loader.h"
#include "winsim/machine.h"
#include "winsim/pnp.h"
#include "winsim/pool.h"
#include "winsim/usb.h"
#include "winsim/verifier.h"

namespace {

namespace usb = winsim::usb;
namespace pnp = winsim::pnp;
namespace ps = olmardc::policy_service;
namespace sp = olmardc::service_protocol;
using Clock = std::chrono::steady_clock;

constexpr const char* kService = olmardc::sim::kDriverService;
constexpr const char* kMaskedDeviceId = "USB\\Vid_FFFF&Pid_AFCE&Rev_0001";
const std::string kImage = std::filesystem::path(OLMARDC_IMAGE).filename().string();

std::vector<std::string> gFailures;

void Fail(const std::string& what)
{
    if (gFailures.size() < 50) {
        std::fprintf(stderr, "soak: %s\n", what.c_str());
    }
    gFailures.push_back(what);
}

// The process's resident size in KB (VmRSS), 0 where /proc cannot tell.
size_t ResidentKb()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return 0;
    }
    char line[256];
    size_t kb = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmRSS: %zu kB", &kb) == 1) {
            break;
        }
    }
    std::fclose(status);
    return kb;
}

// What the host holds for the machine, at one point of the soak.
struct HostMemory {
    unsigned cycle = 0;
    size_t residentKb = 0;
    pnp::DevnodeCounts devnodes;
    size_t events = 0;  // kept by trace sessions

    static HostMemory Now(unsigned cycle)
    {
        pnp::WaitForQuiet();  // removed devnodes beyond the history go once the PnP thread idles
        return {cycle, ResidentKb(), pnp::CountDevnodes(), winsim::etw::Session::KeptEverywhere()};
    }
    void Print(const char* what) const
    {
        std::printf("host memory%s%s (cycle %u): VmRSS %.1f MB, devnodes %zu present + %zu "
                    "removed kept (%llu freed), trace events kept %zu\n",
                    *what != '\0' ? " " : "", what, cycle, residentKb / 1024.0, devnodes.present,
                    devnodes.removed, static_cast<unsigned long long>(devnodes.forgotten), events);
    }
};

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// ---------------------------------------------------------------------------------------
// The devices: the default scenario's models, copied under another name where two of a kind
// must be told apart, each copy with a medium of its own.

std::map<std::string, usb::Model> ScenarioModels()
{
    olmardc::sim::LoadResult loaded = olmardc::sim::LoadScenarioFile(OLMARDC_SCENARIO);
    if (!loaded.problems.empty()) {
        std::fprintf(stderr, "soak: %s\n", ToString(loaded.problems.front()).c_str());
        std::exit(2);
    }
    std::map<std::string, usb::Model> out;
    for (const auto& [name, device] : loaded.scenario.devices) {
        out[name] = device.model;
    }
    return out;
}

// Model as another device: its product string (index 2) and, when given, its serial number
// (index 3) replaced; a storage model gets a fresh medium of Blocks blocks.
usb::Model Copy(const usb::Model& model, const std::string& product,
                std::optional<std::string> serial = std::nullopt, uint32_t blocks = 0)
{
    auto copy = std::make_shared<usb::DeviceModel>(*model);
    copy->name = product;
    copy->strings[2] = std::u16string(product.begin(), product.end());
    if (serial) {
        copy->strings[3] = std::u16string(serial->begin(), serial->end());
    }
    if (copy->disk) {
        usb::StorageDef storage;
        storage.blocks = blocks != 0 ? blocks : copy->disk->Blocks();
        storage.blockSize = copy->disk->BlockSize();
        copy->disk = std::make_shared<usb::Disk>(storage);
    }
    return copy;
}

// ---------------------------------------------------------------------------------------
// What was said between the driver and the service: the service's side from its observer,
// the driver's from its log (each outcome of a message is logged once).

struct Conversation {
    std::mutex lock;
    std::map<uint32_t, size_t> received;  // by request type
    size_t accepted = 0;                  // replies the driver took
    size_t decided = 0;                   // of them, action replies
    size_t refused = 0;                   // replies it did not (late, unknown)
    // The driver's side.
    size_t answered = 0, timedOut = 0, timedOutUnsent = 0, cancelled = 0, failed = 0;
    size_t deliveryFailed = 0;  // a query's or an instance ID's get-request gone meanwhile
    size_t noticeFailed = 0, noticeDropped = 0;
    size_t notRunning = 0;  // asked with no service: no message made

    void Log(const std::string& text)
    {
        auto starts = [&](const char* prefix) { return text.rfind(prefix, 0) == 0; };
        std::lock_guard guard(lock);
        if (starts("Request Completed")) {
            ++answered;
        } else if (text == "Request timed out") {
            ++timedOut;
        } else if (text == "Request timed out no pending IRP found") {
            ++timedOutUnsent;
        } else if (text == "Service shutting down request cancelled") {
            ++cancelled;
        } else if (text == "Error occured while querying USB action" || text == "Request Failed") {
            ++failed;
        } else if (starts("Failed to complete the pending IRP request")) {
            ++deliveryFailed;
        } else if (starts("Failed to notify svc error") ||
                   starts("Failed to complete IO request")) {
            ++noticeFailed;
        } else if (starts("Service stopped: removal notice")) {
            ++noticeDropped;
        } else if (text == "Olmar service not running") {
            ++notRunning;
        }
    }
    size_t Received(uint32_t type)
    {
        std::lock_guard guard(lock);
        return received[type];
    }
    size_t Decided()
    {
        std::lock_guard guard(lock);
        return decided;
    }
};

ps::Observer ObserverOf(Conversation& c)
{
    ps::Observer o;
    o.received = [&c](const sp::Message& m) {
        std::lock_guard guard(c.lock);
        ++c.received[m.requestType];
    };
    o.replied = [&c](const sp::Message& m, const ServiceReply&, NTSTATUS status) {
        std::lock_guard guard(c.lock);
        ++(NT_SUCCESS(status) ? c.accepted : c.refused);
        c.decided += NT_SUCCESS(status) && m.requestType != SVC_REQUEST_INSTANCE_ID;
    };
    return o;
}

// ---------------------------------------------------------------------------------------
// The machine.

size_t DriverPool()
{
    return winsim::pool::UsageOf(kImage).bytes;
}

// The driver's pool by tag, in bytes.
std::map<std::string, long> PoolByTag()
{
    std::map<std::string, long> out;
    for (const winsim::pool::Block& b : winsim::pool::OutstandingFor(kImage)) {
        out[winsim::pool::TagText(b.tag)] += long(b.size);
    }
    return out;
}

class Machine {
public:
    Machine(const std::vector<std::string>& controllers, ps::Rules rules)
    {
        winsim::machine::Reset();
        winsim::machine::InstallUsbDrivers();
        winsim::machine::InstallUsbClassFilter(kService, OLMARDC_IMAGE);
        for (const std::string& name : controllers) {
            winsim::machine::AddController({name, 3, 4, {}, 0, 0, 0});
        }
        pnp::WaitForQuiet();
        ps::Settings settings;
        settings.rules = std::move(rules);
        settings.policyStamp = 1;
        service_ = std::make_unique<ps::PolicyService>(std::move(settings), ObserverOf(talk));
        if (!NT_SUCCESS(service_->Start())) {
            Fail("the policy service did not start");
        }
        Settle();
    }
    ~Machine() { Shutdown(); }

    // Stops the service and removes every device: the driver unloads, and the loader stops
    // the process if the image still holds pool.
    void Shutdown()
    {
        if (service_) {
            service_->Shutdown();
            pnp::WaitForQuiet();
            service_.reset();
        }
        winsim::machine::Reset();
        if (size_t left = DriverPool(); left != 0) {
            Fail("driver pool left after unload: " + std::to_string(left) + " bytes");
        }
    }

    ps::PolicyService& Service() { return *service_; }

    // The PnP manager and the service both done with what was asked of them: an answer can
    // cause PnP work (a port cycled) and PnP work messages (a removal).
    void Settle()
    {
        for (int i = 0; i < 2; ++i) {
            pnp::WaitForQuiet();
            if (service_) {
                service_->WaitIdle();
            }
        }
        pnp::WaitForQuiet();
    }

    // The driver's next event ID: how many messages it has made since its control device
    // was created.
    ULONG MessagesMade()
    {
        PDRIVER_OBJECT driver = pnp::LoadedDriver(kService);
        if (driver == nullptr) {
            return 0;
        }
        auto* next = static_cast<ULONG*>(winsim::ldr::DriverSymbol(driver, "NextEventId"));
        return __atomic_load_n(next, __ATOMIC_ACQUIRE);
    }

    Conversation talk;

private:
    std::unique_ptr<ps::PolicyService> service_;
};

ps::Rule RuleFor(std::optional<std::string> serial, std::optional<std::string> product,
                 uint32_t action)
{
    ps::Rule rule;
    rule.match.serial = std::move(serial);
    rule.match.product = std::move(product);
    rule.action = action;
    return rule;
}

// ---------------------------------------------------------------------------------------
// The soak.

constexpr const char* kAllowedSerial = "4C530001230815112324";  // the scenario's flash drive
constexpr const char* kRestrictedSerial = "000000001532";       // its card reader
constexpr const char* kFlipProduct = "Flip Keyboard";

struct Ports {
    const char* allowed = "xhci0/1";
    const char* hub = "xhci0/2";
    const char* restricted = "xhci0/2/1";
    const char* flipBehindHub = "xhci0/2/2";
    const char* flipOnRoot = "xhci0/4";
    const char* cycled[2] = {"xhci0/3", "xhci0/2/3"};  // the root hub's, the external hub's
};

ps::Rules SoakRules(uint32_t flipAction)
{
    ps::Rules rules;
    rules.defaultAction = USB_ACTION_ALLOW;
    rules.rules = {RuleFor(kAllowedSerial, std::nullopt, USB_ACTION_ALLOW),
                   RuleFor(kRestrictedSerial, std::nullopt, USB_ACTION_RESTRICT),
                   RuleFor(std::nullopt, kFlipProduct, flipAction)};
    return rules;
}

struct Traffic {
    size_t allowedWrites = 0, allowedReads = 0, allowedMismatches = 0, allowedFailures = 0;
    size_t restrictedReads = 0, restrictedReadFailures = 0, restrictedReadMismatches = 0;
    size_t restrictedWrites = 0, restrictedWritesPassed = 0;
};

class Soak {
public:
    Soak(std::map<std::string, usb::Model>& models, unsigned cycles, unsigned rssGrowthMb)
        : cycles_(cycles), rssGrowthMb_(rssGrowthMb), allowed_(models.at("flash_drive")),
          restricted_(models.at("card_reader")), hub_(models.at("hub")),
          keyboard_(models.at("keyboard")), phone_(models.at("phone")),
          flip_(Copy(models.at("keyboard"), kFlipProduct))
    {
        // The restricted stick starts with something to keep: a pattern in every block.
        usb::Disk& disk = *restricted_->disk;
        std::vector<uint8_t> image(size_t(disk.Blocks()) * disk.BlockSize());
        for (size_t i = 0; i < image.size(); ++i) {
            image[i] = uint8_t(i * 131 + (i >> 9));
        }
        disk.Write(0, image);
        restrictedImage_ = image;
        allowedShadow_ = allowed_->disk->Read(0, allowed_->disk->Blocks());
    }

    void Run()
    {
        Machine machine({"xhci0"}, SoakRules(USB_ACTION_ALLOW));
        machine_ = &machine;
        winsim::etw::Session session;
        session.SetCapacity(0);  // read through the observer only
        session.OnEvent([&machine](const winsim::etw::Event& event) {
            if (const winsim::etw::Field* f = event.FindField("ol_krnl_log_msg")) {
                machine.talk.Log(f->text);
            }
        });
        session.Enable(olmardc::sim::kDriverProvider, 4);  // information and above

        usb::Plug(ports_.allowed, allowed_);
        usb::Plug(ports_.hub, hub_);
        machine.Settle();
        usb::Plug(ports_.restricted, restricted_);
        usb::Plug(ports_.flipOnRoot, flip_);
        usb::Plug(ports_.flipBehindHub, flip_);
        machine.Settle();
        CheckFlippers(USB_ACTION_ALLOW, 0);
        idlePool_ = DriverPool();
        winsim::pool::ResetPeak(kImage);

        uint32_t flipAction = USB_ACTION_ALLOW;
        unsigned tenth = std::max(cycles_ / 10, 1u);
        unsigned warmUp = std::min(tenth, 1000u);
        HostMemory::Now(0).Print("at the start");
        std::optional<HostMemory> warm;
        auto start = Clock::now();
        for (unsigned i = 0; i < cycles_; ++i) {
            if (i == warmUp) {
                warm = HostMemory::Now(i);
                warm->Print("after the warm-up");
            } else if (i > warmUp && i % tenth == 0) {
                HostMemory::Now(i).Print("");
            }
            const char* port = ports_.cycled[i % 2];
            usb::Plug(port, i % 2 == 0 ? keyboard_ : phone_);
            if (i % 1000 == 999) {
                // While the new device is being enumerated and asked about.
                machine.Service().Shutdown();
                ++restarts_;
                if (!NT_SUCCESS(machine.Service().Start())) {
                    Fail("the service did not start again at cycle " + std::to_string(i));
                }
            }
            Exchange(i);
            machine.Settle();
            CheckStarted(port, i);
            usb::Unplug(port);
            Exchange(i);
            machine.Settle();
            if (i % 100 == 99) {
                flipAction = flipAction == USB_ACTION_ALLOW ? USB_ACTION_BLOCK : USB_ACTION_ALLOW;
                NTSTATUS status = machine.Service().ChangePolicy(std::nullopt, std::nullopt,
                                                                 SoakRules(flipAction).rules);
                if (!NT_SUCCESS(status)) {
                    Fail("policy change failed at cycle " + std::to_string(i));
                }
                ++flips_;
                machine.Settle();
                CheckFlippers(flipAction, i);
            }
            session.Clear();  // the observer has counted them
        }
        elapsed_ = Clock::now() - start;
        peakPool_ = winsim::pool::UsageOf(kImage).peakBytes;
        HostMemory end = HostMemory::Now(cycles_);
        end.Print("at the end");
        if (warm) {
            CheckHostMemory(*warm, end);
        }

        for (const char* port : {ports_.flipBehindHub, ports_.flipOnRoot, ports_.restricted}) {
            usb::Unplug(port);
        }
        machine.Settle();
        usb::Unplug(ports_.hub);
        usb::Unplug(ports_.allowed);
        machine.Settle();
        machine.Service().Shutdown();
        pnp::WaitForQuiet();
        made_ = machine.MessagesMade();
        machine.Shutdown();
        machine_ = nullptr;
        CheckMedia();
        Report(machine.talk);
    }

private:
    // From the warm-up on the machine holds the same devices each cycle: its records may not
    // grow, and the resident size only by the allocator's slack.
    void CheckHostMemory(const HostMemory& warm, const HostMemory& end)
    {
        double growthMb = (double(end.residentKb) - double(warm.residentKb)) / 1024.0;
        std::printf("host memory growth from the warm-up: %+.1f MB over %u cycles (%+.0f bytes "
                    "a cycle; bound %u MB)\n",
                    growthMb, end.cycle - warm.cycle,
                    growthMb * 1024 * 1024 / std::max(end.cycle - warm.cycle, 1u), rssGrowthMb_);
        if (warm.residentKb != 0 && growthMb > rssGrowthMb_) {
            Fail("the resident size grew by " + std::to_string(growthMb) + " MB from cycle " +
                 std::to_string(warm.cycle) + ", more than " + std::to_string(rssGrowthMb_) +
                 " MB");
        }
        if (end.devnodes.present != warm.devnodes.present ||
            end.devnodes.removed > std::max(warm.devnodes.removed, pnp::kDefaultRemovedHistory)) {
            Fail("devnodes: " + std::to_string(end.devnodes.present) + " present and " +
                 std::to_string(end.devnodes.removed) + " removed kept at the end, " +
                 std::to_string(warm.devnodes.present) + " and " +
                 std::to_string(warm.devnodes.removed) + " after the warm-up");
        }
        if (end.events > warm.events) {
            Fail("trace events kept: " + std::to_string(end.events) + " at the end, " +
                 std::to_string(warm.events) + " after the warm-up");
        }
    }

    // One block written to the allowed stick and read back; one block read from the
    // restricted stick and one write to it attempted.
    void Exchange(unsigned cycle)
    {
        PDEVICE_OBJECT allowed = usb::PortAt(ports_.allowed).pdo;
        PDEVICE_OBJECT restricted = usb::PortAt(ports_.restricted).pdo;
        uint32_t blockSize = allowed_->disk->BlockSize();
        uint64_t lba = (uint64_t(cycle) * 7 + traffic_.allowedWrites) % allowed_->disk->Blocks();
        std::vector<uint8_t> data(blockSize);
        for (size_t k = 0; k < data.size(); ++k) {
            data[k] = uint8_t(cycle + k * 3 + traffic_.allowedWrites);
        }
        ++traffic_.allowedWrites;
        if (NT_SUCCESS(usb::WriteBlocks(allowed, lba, data))) {
            std::copy(data.begin(), data.end(), allowedShadow_.begin() + long(lba * blockSize));
        } else {
            ++traffic_.allowedFailures;
        }
        std::vector<uint8_t> back;
        ++traffic_.allowedReads;
        if (!NT_SUCCESS(usb::ReadBlocks(allowed, lba, 1, back))) {
            ++traffic_.allowedFailures;
        } else if (!std::equal(back.begin(), back.end(),
                               allowedShadow_.begin() + long(lba * blockSize))) {
            ++traffic_.allowedMismatches;
        }

        uint32_t rBlock = restricted_->disk->BlockSize();
        uint64_t rLba = uint64_t(cycle) % restricted_->disk->Blocks();
        ++traffic_.restrictedReads;
        back.clear();
        if (!NT_SUCCESS(usb::ReadBlocks(restricted, rLba, 1, back))) {
            ++traffic_.restrictedReadFailures;
        } else if (!std::equal(back.begin(), back.end(),
                               restrictedImage_.begin() + long(rLba * rBlock))) {
            ++traffic_.restrictedReadMismatches;
        }
        ++traffic_.restrictedWrites;
        std::vector<uint8_t> overwrite(rBlock, uint8_t(0xEE));
        if (NT_SUCCESS(usb::WriteBlocks(restricted, rLba, overwrite))) {
            ++traffic_.restrictedWritesPassed;
        }
    }

    void CheckStarted(const char* port, unsigned cycle)
    {
        auto node = pnp::FindByPdo(usb::PortAt(port).pdo);
        if (!node || node->state != pnp::DevnodeState::Started) {
            Fail(std::string("cycle ") + std::to_string(cycle) + ": the device at " + port +
                 " is " + (node ? pnp::StateName(node->state) : "missing"));
        }
    }

    // Each flipper shows the policy's decision: a blocked one under the masked identity.
    void CheckFlippers(uint32_t action, unsigned cycle)
    {
        for (const char* port : {ports_.flipOnRoot, ports_.flipBehindHub}) {
            auto node = pnp::FindByPdo(usb::PortAt(port).pdo);
            bool masked = node && node->deviceId == kMaskedDeviceId;
            if (!node || masked != (action == USB_ACTION_BLOCK)) {
                ++flipMisses_;
                Fail(std::string("after the policy flip at cycle ") + std::to_string(cycle) +
                     ", the keyboard at " + port + " is " +
                     (node ? node->deviceId : std::string("missing")) + ", not " +
                     (action == USB_ACTION_BLOCK ? "blocked" : "allowed"));
            }
        }
    }

    void CheckMedia()
    {
        if (allowed_->disk->Read(0, allowed_->disk->Blocks()) != allowedShadow_) {
            Fail("the allowed stick's medium differs from what was written to it");
        }
        if (restricted_->disk->Read(0, restricted_->disk->Blocks()) != restrictedImage_) {
            Fail("the restricted stick's medium is not its first image");
        }
        const Traffic& t = traffic_;
        if (t.allowedFailures != 0 || t.allowedMismatches != 0) {
            Fail("allowed stick: " + std::to_string(t.allowedFailures) + " failed transfers, " +
                 std::to_string(t.allowedMismatches) + " reads that differ from the write");
        }
        if (t.restrictedReadFailures != 0 || t.restrictedReadMismatches != 0) {
            Fail("restricted stick: " + std::to_string(t.restrictedReadFailures) +
                 " failed reads, " + std::to_string(t.restrictedReadMismatches) +
                 " reads that differ from its image");
        }
        if (t.restrictedWritesPassed != 0) {
            Fail("restricted stick: " + std::to_string(t.restrictedWritesPassed) +
                 " writes succeeded");
        }
    }

    void Report(Conversation& c)
    {
        std::printf("soak: %u cycles in %.2f s: %.1f cycles/s (%u policy flips, %u service "
                    "restarts)\n",
                    cycles_, Seconds(elapsed_), cycles_ / Seconds(elapsed_), flips_, restarts_);
        std::printf("driver pool: %zu bytes with the five standing devices, peak %zu bytes\n",
                    idlePool_, peakPool_);
        const Traffic& t = traffic_;
        std::printf("allowed stick: %zu writes, %zu reads, %zu mismatches, %zu failures\n",
                    t.allowedWrites, t.allowedReads, t.allowedMismatches, t.allowedFailures);
        std::printf("restricted stick: %zu reads (%zu failed, %zu mismatches), %zu writes "
                    "attempted, %zu passed\n",
                    t.restrictedReads, t.restrictedReadFailures, t.restrictedReadMismatches,
                    t.restrictedWrites, t.restrictedWritesPassed);
        std::printf("policy flips with a keyboard showing the wrong decision: %zu\n", flipMisses_);

        std::lock_guard guard(c.lock);
        size_t queries = c.received[SVC_REQUEST_ATTACHED] + c.received[SVC_REQUEST_REQUERY];
        size_t instanceIds = c.received[SVC_REQUEST_INSTANCE_ID];
        size_t notices = c.received[SVC_REQUEST_REMOVED];
        std::printf("messages made by the driver: %u\n", made_);
        std::printf("  received by the service: %zu attached, %zu requery, %zu instance ID, "
                    "%zu removed\n",
                    c.received[SVC_REQUEST_ATTACHED], c.received[SVC_REQUEST_REQUERY], instanceIds,
                    notices);
        std::printf("  service replies: %zu taken by the driver, %zu refused\n", c.accepted,
                    c.refused);
        std::printf("  waits for a reply (driver): %zu answered, %zu timed out after delivery, "
                    "%zu timed out undelivered, %zu cancelled, %zu failed, %zu failed at "
                    "delivery\n",
                    c.answered, c.timedOut, c.timedOutUnsent, c.cancelled, c.failed,
                    c.deliveryFailed);
        std::printf("  removal notices: %zu delivered, %zu failed at delivery, %zu dropped at a "
                    "stop\n",
                    notices, c.noticeFailed, c.noticeDropped);
        std::printf("  decisions taken without a service (no message): %zu\n", c.notRunning);
        size_t waits =
            c.answered + c.timedOut + c.timedOutUnsent + c.cancelled + c.failed + c.deliveryFailed;
        size_t accounted = waits + notices + c.noticeFailed + c.noticeDropped;
        std::printf("  accounted for: %zu of %u; lost: %lld\n", accounted, made_,
                    static_cast<long long>(made_) - static_cast<long long>(accounted));
        if (accounted != made_) {
            Fail("messages made " + std::to_string(made_) + ", accounted for " +
                 std::to_string(accounted));
        }
        if (c.accepted + c.refused != queries + instanceIds) {
            Fail("the service received " + std::to_string(queries + instanceIds) +
                 " messages that want a reply and sent " + std::to_string(c.accepted + c.refused));
        }
        if (c.answered != c.accepted) {
            Fail("the driver took " + std::to_string(c.accepted) + " replies but logged " +
                 std::to_string(c.answered) + " answered");
        }
    }

    unsigned cycles_;
    unsigned rssGrowthMb_;
    usb::Model allowed_, restricted_, hub_, keyboard_, phone_, flip_;
    Ports ports_;
    Machine* machine_ = nullptr;
    std::vector<uint8_t> restrictedImage_, allowedShadow_;
    Traffic traffic_;
    unsigned flips_ = 0, restarts_ = 0;
    size_t flipMisses_ = 0;
    size_t idlePool_ = 0, peakPool_ = 0;
    ULONG made_ = 0;
    Clock::duration elapsed_{};
};

// ---------------------------------------------------------------------------------------
// The scale table: N sticks behind hubs, decided all at once. Each controller's four root
// ports hold a four-port hub, and each of those four more: 20 hubs and 64 device ports a
// controller, 84 USB addresses of its 127; 127 devices take two controllers.

std::vector<std::string> DevicePorts()
{
    std::vector<std::string> out;
    for (const char* controller : {"xhci0", "xhci1"}) {
        for (int r = 1; r <= 4; ++r) {
            for (int h = 1; h <= 4; ++h) {
                for (int p = 1; p <= 4; ++p) {
                    out.push_back(std::string(controller) + "/" + std::to_string(r) + "/" +
                                  std::to_string(h) + "/" + std::to_string(p));
                }
            }
        }
    }
    return out;
}

// CPU time of the whole process (every simulated thread): less moved by other work on the
// host than the wall clock.
double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void ScaleTable(std::map<std::string, usb::Model>& models, int rounds,
                const std::vector<size_t>& sizes)
{
    std::printf("\nscale: N sticks behind two tiers of hubs, plugged at once and decided; the "
                "best and the median of %d rounds\n",
                rounds);
    std::printf("%5s %13s %13s %13s %15s %15s\n", "N", "best ms/dev", "median ms/dev", "cpu ms/dev",
                "pool bytes", "pool bytes/dev");
    std::vector<std::string> ports = DevicePorts();
    for (size_t n : sizes) {
        std::vector<usb::Model> sticks;
        for (size_t i = 0; i < n; ++i) {
            char serial[32];
            std::snprintf(serial, sizeof serial, "SOAK%08zu", i);
            sticks.push_back(Copy(models.at("flash_drive"), "Scale Stick", serial, 64));
        }
        ps::Rules rules;
        rules.defaultAction = USB_ACTION_RESTRICT;  // decided, and their pipes inspected
        ps::Rule hubs;
        hubs.match.type = DeviceTypeHub;
        rules.rules = {hubs};
        Machine machine({"xhci0", "xhci1"}, rules);
        for (const char* controller : {"xhci0", "xhci1"}) {
            for (int r = 1; r <= 4; ++r) {
                std::string root = std::string(controller) + "/" + std::to_string(r);
                usb::Plug(root, models.at("hub"));
                machine.Settle();
                for (int h = 1; h <= 4; ++h) {
                    usb::Plug(root + "/" + std::to_string(h), models.at("hub"));
                }
            }
        }
        machine.Settle();
        size_t before = DriverPool();
        std::map<std::string, long> tagsBefore = PoolByTag(), tagsAfter;
        std::vector<double> ms;
        double cpu = 0;
        size_t pool = 0;
        for (int round = 0; round < rounds; ++round) {
            size_t decidedBefore = machine.talk.Decided();
            double cpuStart = ProcessCpuSeconds();
            auto start = Clock::now();
            for (size_t i = 0; i < n; ++i) {
                usb::Plug(ports[i], sticks[i]);
            }
            machine.Settle();
            ms.push_back(Seconds(Clock::now() - start) * 1e3 / double(n));
            cpu += (ProcessCpuSeconds() - cpuStart) * 1e3 / double(n);
            pool = DriverPool() - before;
            tagsAfter = PoolByTag();
            size_t decided = machine.talk.Decided() - decidedBefore;
            if (decided != n) {
                Fail("scale " + std::to_string(n) + ": " + std::to_string(decided) +
                     " sticks decided");
            }
            for (size_t i = 0; i < n; ++i) {
                auto node = pnp::FindByPdo(usb::PortAt(ports[i]).pdo);
                if (!node || node->state != pnp::DevnodeState::Started) {
                    Fail("scale " + std::to_string(n) + ": the stick at " + ports[i] +
                         " did not start");
                }
            }
            for (size_t i = 0; i < n; ++i) {
                usb::Unplug(ports[i]);
            }
            machine.Settle();
        }
        std::sort(ms.begin(), ms.end());
        double perDevice = double(pool) / double(n);
        std::printf("%5zu %13.3f %13.3f %13.3f %15zu %15.0f\n", n, ms.front(), ms[ms.size() / 2],
                    cpu / rounds, pool, perDevice);
        std::string split;
        for (const auto& [tag, bytes] : tagsAfter) {
            if (long grown = bytes - tagsBefore[tag]; grown != 0) {
                char part[64];
                std::snprintf(part, sizeof part, " '%s' %.0f", tag.c_str(),
                              double(grown) / double(n));
                split += part;
            }
        }
        std::printf("      per device by tag:%s\n", split.c_str());
        if (perDevice > 2048) {
            Fail("scale " + std::to_string(n) + ": " + std::to_string(perDevice) +
                 " bytes of driver pool per attached device (at most 2048)");
        }
        machine.Shutdown();
    }
}

}  // namespace

int main(int argc, char** argv)
try {
    unsigned cycles = 10000;
    bool noScale = false;
    unsigned rounds = 5;
    unsigned size = 0;
    CLI::App app{"Plugs and unplugs devices across two hubs with policy flips, service restarts "
                 "and block I/O, checks that nothing was lost, then measures the time and pool "
                 "per device behind hubs."};
    app.add_option("--cycles", cycles, "Plug/unplug cycles")
        ->option_text("N")
        ->check(olmardc::cli::WholeNumber(1, 100'000'000))
        ->capture_default_str();
    app.add_option("--rounds", rounds, "Rounds of each size of the scale table")
        ->option_text("R")
        ->check(olmardc::cli::WholeNumber(1, 1'000'000))
        ->capture_default_str();
    app.add_option("--size", size, "One size only of the scale table instead of 1, 8, 32 and 127")
        ->option_text("S")
        ->check(olmardc::cli::WholeNumber(1, 127));
    app.add_flag("--no-scale", noScale, "Leave the scale table out");
    unsigned rssGrowthMb = 16;
    app.add_option("--rss-growth-mb", rssGrowthMb,
                   "Resident size the soak may grow by from its warm-up to its end, in MB")
        ->option_text("M")
        ->check(olmardc::cli::WholeNumber(0, 1'000'000))
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : 2;
    }
    std::vector<size_t> sizes = {1, 8, 32, 127};
    if (size != 0) {
        sizes = {size};
    }
    // Virtual time that moves by itself when every simulated thread waits: a reply time-out
    // costs no wall time, and nothing that is not waiting is hurried.
    winsim::clock::UseVirtualClock();
    winsim::clock::SetAutoAdvance(true);
    winsim::clock::SimThread participant;

    std::map<std::string, usb::Model> models = ScenarioModels();
    Soak(models, cycles, rssGrowthMb).Run();
    if (!noScale) {
        ScaleTable(models, int(rounds), sizes);
    }
    std::vector<std::string> warnings = winsim::verifier::Warnings();
    for (const std::string& w : warnings) {
        Fail("verifier warning: " + w);
    }
    if (!gFailures.empty()) {
        std::fprintf(stderr, "soak: FAILED, %zu check(s) did not hold\n", gFailures.size());
        return 1;
    }
    std::printf("soak: every check held (no pool left at unload, no verifier report, media "
                "as expected, no message lost)\n");
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "soak: %s\n", error.what());
    return 1;
}
