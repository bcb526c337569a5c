// The driver installed on a simulated machine the way Windows installs it (an upper filter
// of the USB setup class), loaded by the PnP manager when the first USB device needs it, and
// a policy service process that talks to it through the machine's user-mode API (the control
// channel of driver/nt_channel.h, which sees the driver's own statuses). Time runs
// on the virtual clock: a 10-second wait costs no wall time.
#pragma once

#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/usb_fixture.h"
#include "driver/frame.h"
#include "hub/hub_filtering.h"
#include "service/service_channel.h"
#include "driver/nt_channel.h"
#include "winsim/clock.h"
#include "winsim/faults.h"
#include "winsim/ob.h"
#include "winsim/user.h"

namespace olmardc::testing {

namespace sp = olmardc::testing::nt_channel;

// Polls a condition another thread brings about; gives up after a minute of host time.
template <class Condition> void WaitFor(Condition condition)
{
    auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the condition never came";
        std::this_thread::yield();
    }
}
using winsim::user::TokenKind;

inline constexpr const char* kService = "olmar_dev_ctrl";

// A policy service process with a thread of its own: the test's calls on the service's
// behalf run there, one at a time, in the order given (Run waits for each).
class ServiceProcess {
public:
    explicit ServiceProcess(TokenKind token = TokenKind::LocalSystem)
        : process_(std::make_unique<winsim::user::Process>(token, "olmarsvc.exe"))
    {
    }
    ~ServiceProcess() { Exit(); }

    winsim::user::Process& Process() { return *process_; }

    // Runs Work on a new thread of the process and waits for it.
    template <class F> auto Run(F work)
    {
        using R = decltype(work(std::declval<winsim::user::Thread&>()));
        if constexpr (std::is_void_v<R>) {
            std::thread([&] {
                winsim::user::Thread thread(*process_);
                work(thread);
            }).join();
        } else {
            R result{};
            std::thread([&] {
                winsim::user::Thread thread(*process_);
                result = work(thread);
            }).join();
            return result;
        }
    }

    // Opens the control device and announces the service.
    NTSTATUS Connect()
    {
        NTSTATUS status = Open();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        return Run([&](winsim::user::Thread& t) { return channel_->ServiceStart(t); });
    }
    NTSTATUS Open()
    {
        return Run([&](winsim::user::Thread& t) { return sp::Channel::Open(t, &channel_); });
    }
    NTSTATUS Stop()
    {
        return Run([&](winsim::user::Thread& t) { return channel_->ServiceStop(t); });
    }
    NTSTATUS Close()
    {
        NTSTATUS status = Run([&](winsim::user::Thread& t) { return channel_->Close(t); });
        channel_.reset();
        return status;
    }
    sp::Channel& Channel() { return *channel_; }
    bool IsOpen() const { return channel_ != nullptr; }

    // Process exit: its threads' requests are cancelled and its handles closed.
    void Exit()
    {
        channel_.reset();
        process_.reset();
    }

private:
    std::unique_ptr<winsim::user::Process> process_;
    std::unique_ptr<sp::Channel> channel_;
};

// A thread of a service process that pends get-requests and collects them when told.
class ServiceThread {
public:
    explicit ServiceThread(winsim::user::Process& process) : process_(process)
    {
        thread_ = std::thread([this] { Loop(); });
    }
    ~ServiceThread()
    {
        Do([](winsim::user::Thread&) {});
        {
            std::lock_guard lock(lock_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Runs Work on this thread and waits for it.
    void Do(std::function<void(winsim::user::Thread&)> work)
    {
        std::unique_lock lock(lock_);
        work_ = std::move(work);
        changed_.notify_all();
        changed_.wait(lock, [this] { return !work_; });
    }

private:
    void Loop()
    {
        winsim::user::Thread thread(process_);
        std::unique_lock lock(lock_);
        for (;;) {
            changed_.wait(lock, [this] { return done_ || work_; });
            if (work_) {
                work_(thread);
                work_ = nullptr;
                changed_.notify_all();
                continue;
            }
            return;
        }
    }

    winsim::user::Process& process_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::function<void(winsim::user::Thread&)> work_;
    bool done_ = false;
    std::thread thread_;
};

// A host driver for the PnP manager's database whose devices attach to the top of a stack
// and pass every request down. Take sees each request first (with the device below): it
// returns true when it has sent the request on or completed it itself, with its status.
using TakeRequest = bool (*)(PDEVICE_OBJECT lower, PIRP irp, NTSTATUS* status);

inline NTSTATUS AttachTestDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN,
                                     0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension) =
        IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

template <TakeRequest Take> NTSTATUS TestDeviceDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PDEVICE_OBJECT lower = *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension);
    bool remove =
        stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE;
    NTSTATUS status = STATUS_SUCCESS;
    if (remove || !Take(lower, irp, &status)) {
        IoSkipCurrentIrpStackLocation(irp);
        status = IoCallDriver(lower, irp);
    }
    if (remove) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

template <TakeRequest Take> NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction) {
        routine = TestDeviceDispatch<Take>;
    }
    driver->DriverExtension->AddDevice = AttachTestDevice;
    return STATUS_SUCCESS;
}

// Registers such a driver under Service, as the function driver of Ids (none: a filter).
template <TakeRequest Take>
void RegisterTestDriver(const std::string& service, std::vector<std::string> ids = {})
{
    winsim::pnp::DriverDef def;
    def.service = service;
    def.entry = TestDriverEntry<Take>;
    def.ids = std::move(ids);
    def.setupClass = winsim::usb::UsbClassGuid();
    winsim::pnp::RegisterDriver(def);
}

class MachineDriverTest : public UsbDriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        winsim::clock::UseVirtualClock();
        winsim::machine::Reset();
        winsim::machine::InstallUsbDrivers();
        winsim::machine::InstallUsbClassFilter(kService, OLMARDC_IMAGE);
    }

    void TearDown() override
    {
        service_.reset();
        winsim::faults::ClearRoutineFaults();
        winsim::machine::Reset();
        winsim::clock::UseRealClock();
        DriverTest::TearDown();
    }

    // The driver image as the PnP manager loaded it.
    void* Symbol(const char* name) override
    {
        return winsim::ldr::DriverSymbol(winsim::pnp::LoadedDriver(kService), name);
    }
    PDRIVER_OBJECT DriverObject() { return winsim::pnp::LoadedDriver(kService); }
    // The PnP manager unloads the driver once its last device is gone and loads it afresh for
    // the next one; its symbols are there only while it is loaded.
    bool DriverLoaded() { return DriverObject() != nullptr; }

    // Adds a USB 3 controller; its root hub is filtered and started.
    winsim::pnp::RootDeviceHandle AddController(const std::string& name = "xhci0")
    {
        return winsim::machine::AddController({name, 3, 4, {}, 0x8086, 0xA12F, 0x31});
    }

    // A driver variable read while driver threads may change it (the driver writes it with
    // interlocked operations): an atomic read, so that polling it is no data race.
    template <class T> T Load(const char* name)
    {
        return __atomic_load_n(&Var<T>(name), __ATOMIC_ACQUIRE);
    }
    PDEVICE_OBJECT Control() { return Load<PDEVICE_OBJECT>("ControlDevice"); }
    DeviceExtension* ControlExtension()
    {
        PDEVICE_OBJECT control = Control();
        return control ? static_cast<DeviceExtension*>(control->DeviceExtension) : nullptr;
    }
    static PDEVICE_OBJECT NamedControlDevice()
    {
        return winsim::io::FindDevice(u"\\Device\\OlmarDc");
    }
    static bool LinkExists()
    {
        return NT_SUCCESS(winsim::ob::ResolveName(u"\\GLOBAL??\\OlmarDc").status);
    }

    // The hub filter device at the top of a hub PDO's stack (not referenced), or null.
    static PDEVICE_OBJECT HubFilterOf(PDEVICE_OBJECT pdo)
    {
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
        ObDereferenceObject(top);
        auto* extension = static_cast<DeviceExtension*>(top->DeviceExtension);
        return top != pdo && extension != nullptr &&
                       extension->Signature == OLMARDC_SIGNATURE_HUB_FILTER
                   ? top
                   : nullptr;
    }
    static DeviceExtension* ExtensionOf(PDEVICE_OBJECT device)
    {
        return static_cast<DeviceExtension*>(device->DeviceExtension);
    }

    // What a PnP IRP came back with.
    struct PnpResult {
        NTSTATUS status;
        ULONG_PTR information;
    };
    // Sends a PnP IRP of Minor to To on the PnP manager's thread, as the PnP manager does
    // (STATUS_NOT_SUPPORTED beforehand, Information as given), and waits for it; Setup may
    // fill in the parameters. The caller owns whatever Information points to.
    static PnpResult SendPnpIrp(PDEVICE_OBJECT to, UCHAR minor, ULONG_PTR information = 0,
                                const std::function<void(PIO_STACK_LOCATION)>& setup = {})
    {
        PnpResult result{STATUS_PENDING, 0};
        winsim::pnp::Queue([&] {
            PIRP irp = IoAllocateIrp(to->StackSize, FALSE);
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            irp->IoStatus.Information = information;
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->MajorFunction = IRP_MJ_PNP;
            next->MinorFunction = minor;
            if (setup) {
                setup(next);
            }
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            IoSetCompletionRoutine(
                irp,
                [](PDEVICE_OBJECT, PIRP, PVOID event) -> NTSTATUS {
                    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
                    return STATUS_MORE_PROCESSING_REQUIRED;
                },
                &done, TRUE, TRUE, TRUE);
            if (IoCallDriver(to, irp) == STATUS_PENDING) {
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            }
            result = {irp->IoStatus.Status, irp->IoStatus.Information};
            IoFreeIrp(irp);
        });
        winsim::pnp::WaitForQuiet();
        return result;
    }

    // Kernel waits blocked right now, to wait for one more with WaitUntilBlocked.
    static size_t Blocked() { return winsim::clock::BlockedWaits(); }

    // A connected service with its own process.
    ServiceProcess& Service(TokenKind token = TokenKind::LocalSystem)
    {
        if (!service_) {
            service_ = std::make_unique<ServiceProcess>(token);
        }
        return *service_;
    }

    // Log texts from index From on.
    std::vector<std::string> TextsFrom(size_t from) const
    {
        std::vector<std::string> texts = Texts();
        return std::vector<std::string>(texts.begin() + std::min(from, texts.size()), texts.end());
    }

#define OLMARDC_ROUTINE(name)                                                                      \
    decltype(&::name) name()                                                                       \
    {                                                                                              \
        return Fn<decltype(::name)>(#name);                                                        \
    }
    OLMARDC_ROUTINE(OlmarDcQueryUsbAction)
    OLMARDC_ROUTINE(OlmarDcNotifyInstanceId)
    OLMARDC_ROUTINE(OlmarDcNotifyDeviceRemoval)
    OLMARDC_ROUTINE(OlmarDcDeleteControlDevice)
    OLMARDC_ROUTINE(OlmarDcGetInstanceId)
#undef OLMARDC_ROUTINE

    std::unique_ptr<ServiceProcess> service_;
};

// A GUID as the driver's messages carry it: registry format, upper-case digits.
inline std::u16string GuidText(const GUID& g)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  unsigned(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return std::u16string(text, text + 38);
}

// A child entry like those the child list keeps, describing a real device, but owned by the
// test and in no list: queries and notices can be made about it without a hub's update.
struct TestEntry {
    ChildEntry entry{};
    explicit TestEntry(UsbDeviceInfo* info, PDEVICE_OBJECT pdo = nullptr)
    {
        entry.DeviceInfo = info;
        entry.ChildPdo = pdo;
        entry.Action = USB_ACTION_ALLOW;
        InitializeListHead(&entry.Link);
        ExUuidCreate(&entry.DeviceGuid);
    }
};

}  // namespace olmardc::testing
