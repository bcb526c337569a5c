#include "harness.h"

#include <algorithm>
#include <cstdarg>
#include <thread>

#include "driver/lock_order.h"
#include "winsim/clock.h"
#include "winsim/etw.h"
#include "winsim/loader.h"
#include "winsim/machine.h"
#include "winsim/pnp.h"
#include "winsim/registry.h"

namespace olmardc::fuzz {

namespace {

constexpr const char* kService = "olmar_dev_ctrl";
constexpr const char* kConfigKey = "\\Registry\\Machine\\SOFTWARE\\Corvane\\olmar\\config";
// The provider "OlmarDeviceControl".
constexpr GUID kProviderId = {
    0x6c1e5b0a, 0x2f4d, 0x4e8b, {0x9a, 0x71, 0x3d, 0x58, 0xc2, 0x0e, 0x94, 0xb6}};

// Lives to process exit: the fuzzer ends the process with exit(), after which the machine
// is taken down (the driver unloads and its pool is checked).
Machine* gMachine = nullptr;
winsim::etw::Session* gSession = nullptr;
winsim::clock::SimThread* gParticipant = nullptr;

// On a thread of its own: exit() has already destroyed the exiting thread's simulated
// thread record.
void TearDown()
{
    if (gMachine == nullptr) {
        return;
    }
    std::thread([] {
        gMachine->Service().Shutdown();
        winsim::machine::Reset();
    }).join();
}

}  // namespace

void Fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::fputs("*** fuzz check failed: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

winsim::usb::DeviceDef StickDef(std::string serial, winsim::usb::StorageDef storage)
{
    winsim::usb::DeviceDef def;
    def.name = "stick";
    def.vid = 0x0781;
    def.pid = 0x5567;
    def.manufacturer = "Acme";
    def.product = "Stick";
    def.serial = std::move(serial);
    winsim::usb::InterfaceDef interface;
    interface.cls = 0x08;
    interface.subclass = 0x06;
    interface.protocol = 0x50;
    interface.endpoints = {{0x81, winsim::usb::TransferType::Bulk, 512, 0},
                           {0x02, winsim::usb::TransferType::Bulk, 512, 0}};
    winsim::usb::ConfigurationDef configuration;
    configuration.interfaces = {interface};
    def.configurations = {configuration};
    def.storage = std::move(storage);
    return def;
}

Machine& Machine::Get()
{
    if (gMachine == nullptr) {
        gMachine = new Machine;
        gMachine->Boot();
        std::atexit(TearDown);
    }
    return *gMachine;
}

Machine::Machine() = default;

void Machine::Boot()
{
    // The fuzzer keeps pointers into the coverage counters of every image it saw.
    winsim::ldr::KeepImagesMapped(true);
    winsim::clock::UseVirtualClock();
    winsim::clock::SetAutoAdvance(true);
    // The fuzzing thread takes part in virtual time for the life of the process.
    gParticipant = new winsim::clock::SimThread;
    winsim::registry::Clear();
    winsim::registry::SetDword(kConfigKey, "KernelLogLevel", 0);
    winsim::verifier::SetLockOrder(testing::DriverLockOrder());
    // Every message is formatted and written; each event must decode.
    gSession = new winsim::etw::Session;
    gSession->SetCapacity(0);  // read through the observer only: a campaign keeps nothing
    gSession->OnEvent([](const winsim::etw::Event& event) {
        if (!event.error.empty()) {
            Fail("an undecodable event: %s", winsim::etw::ToString(event).c_str());
        }
    });
    gSession->Enable(kProviderId, 5);

    winsim::machine::Reset();
    winsim::machine::InstallUsbDrivers();
    winsim::machine::InstallUsbClassFilter(kService, OLMARDC_IMAGE);
    winsim::machine::AddController({"xhci0", 3, 4, {}, 0x8086, 0xA12F, 0x31});
    if (Driver() == nullptr) {
        Fail("the driver did not load with the root hub:\n%s", winsim::pnp::DumpTree().c_str());
    }

    policy_service::Settings settings;
    settings.policyStamp = stamp_;
    policy_service::Observer observer;
    observer.received = [this](const service_protocol::Message& message) {
        if (auto info = message.DeviceInfo()) {
            std::lock_guard lock(lock_);
            lastDescription_ = *info;
            haveDescription_ = true;
        }
    };
    service_ = std::make_unique<policy_service::PolicyService>(settings, observer);
    if (!NT_SUCCESS(service_->Start())) {
        Fail("the policy service did not start");
    }
    winsim::pnp::WaitForQuiet();
    service_->WaitIdle();
}

void Machine::SetAction(uint32_t action)
{
    if (action == action_) {
        return;
    }
    action_ = action;
    service_->ChangePolicy(++stamp_, action, std::nullopt);
    winsim::pnp::WaitForQuiet();
    service_->WaitIdle();
}

bool Machine::LastDescription(UsbDeviceInfo* info)
{
    std::lock_guard lock(lock_);
    *info = lastDescription_;
    return haveDescription_;
}

void Machine::ForgetMessages()
{
    std::lock_guard lock(lock_);
    haveDescription_ = false;
    gSession->Clear();
}

PDRIVER_OBJECT Machine::Driver() const
{
    return winsim::pnp::LoadedDriver(kService);
}

void* Machine::Symbol(const char* name) const
{
    return winsim::ldr::DriverSymbol(Driver(), name);
}

std::vector<std::pair<ULONG, size_t>> Machine::DriverPool() const
{
    std::vector<std::pair<ULONG, size_t>> blocks;
    for (const winsim::pool::Block& block : winsim::pool::Outstanding()) {
        if (block.owner.starts_with("olmardc")) {
            blocks.emplace_back(block.tag, block.size);
        }
    }
    std::sort(blocks.begin(), blocks.end());
    return blocks;
}

void Machine::CheckPool(const std::vector<std::pair<ULONG, size_t>>& before, const char* what) const
{
    std::vector<std::pair<ULONG, size_t>> now = DriverPool();
    if (now == before) {
        return;
    }
    std::string detail;
    for (const auto& [tag, size] : now) {
        detail += " '" + winsim::pool::TagText(tag) + "' " + std::to_string(size);
    }
    Fail("%s: the driver holds %zu pool blocks, %zu before:%s", what, now.size(), before.size(),
         detail.c_str());
}

void Machine::Plug(const std::string& port, winsim::usb::Model model)
{
    winsim::usb::Plug(port, std::move(model));
    winsim::pnp::WaitForQuiet();
}

void Machine::Unplug(const std::string& port)
{
    winsim::usb::Unplug(port);
    winsim::pnp::WaitForQuiet();
}

}  // namespace olmardc::fuzz
