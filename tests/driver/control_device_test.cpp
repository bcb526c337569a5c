// The control device's life: created with the first started hub, kept while a hub is
// started or the service is connected, deleted once, and created again afresh.
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "driver/machine_fixture.h"

namespace olmardc::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class ControlDeviceTest : public MachineDriverTest {
protected:
    // Once the control device is gone too, the driver may have unloaded (the PnP manager's
    // work to unload it is waited for first).
    void ExpectNoControlDevice()
    {
        winsim::pnp::WaitForQuiet();
        if (DriverLoaded()) {
            EXPECT_EQ(Control(), nullptr);
        }
        EXPECT_EQ(NamedControlDevice(), nullptr) << "\\Device\\OlmarDc is still there";
        EXPECT_FALSE(LinkExists()) << "\\DosDevices\\Global\\OlmarDc is still there";
    }
    // The last hub and the control device gone, the driver unloaded (its unload routine ran;
    // the loader checked that it left no pool behind).
    void ExpectUnloaded()
    {
        winsim::pnp::WaitForQuiet();
        EXPECT_FALSE(DriverLoaded()) << "the driver stayed loaded without a device";
        EXPECT_THAT(Texts(), Contains("Driver unload!"));
        EXPECT_TRUE(winsim::pool::OutstandingFor("olmardc.so").empty());
    }
};

TEST_F(ControlDeviceTest, OneDeviceForTwoStartedHubsKeptWhileOneRemainsGoneWithTheLast)
{
    auto controller = AddController();
    PDEVICE_OBJECT first = Control();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(NamedControlDevice(), first);
    EXPECT_TRUE(LinkExists());
    EXPECT_EQ(Var<LONG>("StartedHubCount"), 1);

    Plug("xhci0/1", Hub4());
    EXPECT_EQ(Var<LONG>("StartedHubCount"), 2);
    EXPECT_EQ(Control(), first) << "a second started hub made another control device";

    Unplug("xhci0/1");
    EXPECT_EQ(Var<LONG>("StartedHubCount"), 1);
    EXPECT_EQ(Control(), first) << "removing one of two hubs deleted the control device";

    winsim::pnp::RemoveRootDevice(controller);
    ExpectUnloaded();
    ExpectNoControlDevice();
}

// A driver loaded with the boot-time USB stack runs before the SOFTWARE hive is there: a
// KernelLogLevel stored after DriverEntry, before the first hub starts, is in force from that
// start on; one stored later waits for the next load.
TEST_F(ControlDeviceTest, TheFirstHubStartReadsTheLogLevelAgain)
{
    std::atomic<bool> hooked{false};
    LONG levelAtLoad = -100;
    winsim::faults::HookRoutineCalledBy(
        std::filesystem::path(OLMARDC_IMAGE).filename().string(), "IoAcquireRemoveLockEx", 1, [&] {
            hooked = true;
            levelAtLoad = Var<LONG>("CurrentLogLevel");
            winsim::registry::SetDword(kConfigKey, "KernelLogLevel", 0);
        });
    auto controller = AddController();
    ASSERT_TRUE(hooked);
    EXPECT_EQ(levelAtLoad, LogInfo) << "the value was there before DriverEntry";
    EXPECT_EQ(Var<LONG>("CurrentLogLevel"), 0);
    EXPECT_THAT(Texts(), Contains("Log level in force: 0"));

    winsim::registry::SetDword(kConfigKey, "KernelLogLevel", 3);
    Plug("xhci0/1", Hub4());
    Unplug("xhci0/1");
    EXPECT_EQ(Var<LONG>("CurrentLogLevel"), 0) << "read again after the first hub start";
    winsim::pnp::RemoveRootDevice(controller);
    winsim::pnp::WaitForQuiet();
}

TEST_F(ControlDeviceTest, AConnectedServiceKeepsItUntilStopAndCloseAndANewOneStartsAfresh)
{
    auto controller = AddController();
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    // Leave a parked notice and a used event id behind in the old device.
    TestEntry entry(nullptr);
    UsbDeviceInfo* info = nullptr;
    ASSERT_EQ(OlmarDcGetUsbDeviceInfo()(Plug("xhci0/2", Keyboard()), &info), STATUS_SUCCESS);
    BOOLEAN queued = FALSE;
    ASSERT_EQ(OlmarDcNotifyDeviceRemoval()(info, &entry.entry.DeviceGuid, &queued), STATUS_SUCCESS);
    ASSERT_TRUE(queued);
    EXPECT_EQ(Var<ULONG>("NextEventId"), 1u);

    winsim::pnp::RemoveRootDevice(controller);
    winsim::pnp::WaitForQuiet();
    EXPECT_EQ(Var<LONG>("StartedHubCount"), 0);
    EXPECT_NE(Control(), nullptr) << "deleted under a connected service";
    EXPECT_EQ(service.Stop(), STATUS_SUCCESS);  // frees the parked notice
    EXPECT_NE(Control(), nullptr) << "deleted before the service closed its handle";
    EXPECT_EQ(service.Close(), STATUS_SUCCESS);
    ExpectNoControlDevice();

    AddController("xhci1");
    ASSERT_NE(Control(), nullptr);
    DeviceExtension* control = ControlExtension();
    EXPECT_EQ(Var<ULONG>("NextEventId"), 0u);
    EXPECT_TRUE(IsListEmpty(&control->UnsentRequests));
    EXPECT_TRUE(IsListEmpty(&control->SentRequests));
    EXPECT_TRUE(IsListEmpty(&control->PendingIrps));
    EXPECT_FALSE(control->ServiceConnected);
}

// The service never connected: the last hub's removal deletes the device under the open
// handle; its name and link go, and every request fails until the handle is closed.
TEST_F(ControlDeviceTest, DeletedUnderAnOpenHandleItRefusesEveryRequest)
{
    auto controller = AddController();
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Open(), STATUS_SUCCESS);
    winsim::pnp::RemoveRootDevice(controller);
    winsim::pnp::WaitForQuiet();
    ExpectNoControlDevice();
    EXPECT_EQ(
        service.Run([&](winsim::user::Thread& t) { return service.Channel().ServiceStart(t); }),
        STATUS_DELETE_PENDING);
    EXPECT_EQ(service.Close(), STATUS_SUCCESS);
}

TEST_F(ControlDeviceTest, APlainUserCannotOpenIt)
{
    AddController();
    ServiceProcess user(TokenKind::User);
    EXPECT_EQ(user.Open(), STATUS_ACCESS_DENIED);
    ServiceProcess admin(TokenKind::Administrator);
    EXPECT_EQ(admin.Open(), STATUS_SUCCESS);
    EXPECT_EQ(admin.Close(), STATUS_SUCCESS);
}

TEST_F(ControlDeviceTest, ACreationFailureUndoesItselfAndTheNextStartTriesAgain)
{
    // The first call makes the root hub's hub interface device at its add-device call.
    winsim::faults::FailRoutine("IoCreateDeviceSecure", STATUS_INSUFFICIENT_RESOURCES, 2);
    AddController();
    EXPECT_THAT(Texts(), Contains("Failed to create device object 0xC000009A"));
    EXPECT_THAT(Texts(), Contains("Failed to create control device object 0xC000009A"));
    EXPECT_EQ(Var<LONG>("StartedHubCount"), 0);
    ExpectNoControlDevice();

    Plug("xhci0/1", Hub4());
    EXPECT_NE(Control(), nullptr) << "the next hub START did not try again";
    EXPECT_EQ(Var<LONG>("StartedHubCount"), 1);
}

TEST_F(ControlDeviceTest, ALinkFailureDeletesTheNewDevice)
{
    // The first call links the root hub's hub interface device at its add-device call.
    winsim::faults::FailRoutine("IoCreateSymbolicLink", STATUS_OBJECT_NAME_COLLISION, 2);
    AddController();
    EXPECT_THAT(Texts(), Contains("!!!IoCreateSymbolicLink failed , status 0xC0000035\n"));
    EXPECT_THAT(Texts(), Contains("Failed to create control device object 0xC0000035"));
    ExpectNoControlDevice();
    EXPECT_EQ(Var<LONG>("StartedHubCount"), 0);
}

// A hub that is stopped (resource rebalance) and started again is one started hub.
TEST_F(ControlDeviceTest, AHubStoppedAndStartedAgainIsCountedOnce)
{
    auto controller = AddController();
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(RootHub());
    for (UCHAR minor :
         {UCHAR(IRP_MN_QUERY_STOP_DEVICE), UCHAR(IRP_MN_STOP_DEVICE), UCHAR(IRP_MN_START_DEVICE)}) {
        EXPECT_EQ(SendPnpIrp(top, minor).status, STATUS_SUCCESS)
            << "minor 0x" << std::hex << int(minor);
    }
    ObDereferenceObject(top);
    EXPECT_EQ(Var<LONG>("StartedHubCount"), 1);
    winsim::pnp::RemoveRootDevice(controller);
    ExpectUnloaded();  // a count left at 1 would have kept the control device, and the driver
    ExpectNoControlDevice();
}

// The close path begins deleting (no hub started); a hub START comes while the deletion
// waits for the device's remove lock: the START must end up with a control device. The
// remove lock is held by the test to hold the deletion at that point.
TEST_F(ControlDeviceTest, AHubStartDuringTheLastCloseEndsWithAControlDevice)
{
    auto controller = AddController();
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    winsim::pnp::RemoveRootDevice(controller);
    winsim::pnp::WaitForQuiet();
    ASSERT_EQ(service.Stop(), STATUS_SUCCESS);
    PDEVICE_OBJECT old = Control();
    ASSERT_NE(old, nullptr);
    DeviceExtension* extension = ExtensionOf(old);
    int holder = 0;
    ASSERT_EQ(IoAcquireRemoveLock(&extension->RemoveLock, &holder), STATUS_SUCCESS);

    size_t blocked = Blocked();
    std::thread closer([&] { EXPECT_EQ(service.Close(), STATUS_SUCCESS); });
    // The close may block briefly on its way (the I/O manager's own waits), so the
    // deletion is known to be at our hold only once it has unpublished the device.
    WaitFor([&] { return Control() == nullptr; });
    winsim::clock::WaitUntilBlocked(blocked + 1);  // the deletion waits for our hold
    std::thread starter([&] { AddController("xhci1"); });
    // Counted first, then the START goes for the lock the deletion holds.
    WaitFor([&] { return Load<LONG>("StartedHubCount") == 1; });
    winsim::clock::WaitUntilBlocked(blocked + 2);  // the START waits for the deletion
    IoReleaseRemoveLock(&extension->RemoveLock, &holder);
    closer.join();
    starter.join();

    EXPECT_EQ(Var<LONG>("StartedHubCount"), 1);
    ASSERT_NE(Control(), nullptr) << "a started hub is left without a control device";
    EXPECT_EQ(NamedControlDevice(), Control());
    EXPECT_TRUE(LinkExists());
}

// The last hub's removal and the service's close call the deletion at the same moment.
TEST_F(ControlDeviceTest, TwoDeletionsAtOnceDeleteItOnce)
{
    auto controller = AddController();
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    ASSERT_EQ(
        service.Run([&](winsim::user::Thread& t) { return service.Channel().SetLogLevel(t, 0); }),
        STATUS_SUCCESS);
    winsim::pnp::RemoveRootDevice(controller);
    winsim::pnp::WaitForQuiet();
    ASSERT_EQ(service.Stop(), STATUS_SUCCESS);
    ASSERT_EQ(service.Close(), STATUS_SUCCESS);  // the usual path: deleted at the close
    ExpectNoControlDevice();
    EXPECT_THAT(Texts(), Contains("Cleaning up control device object"));

    // Again, with the two callers racing. The driver was unloaded meanwhile and loaded afresh,
    // at the log level of its registry, so debug messages are asked for again.
    auto second_controller = AddController("xhci1");
    ASSERT_NE(Control(), nullptr);
    ServiceProcess second;
    ASSERT_EQ(second.Connect(), STATUS_SUCCESS);
    ASSERT_EQ(
        second.Run([&](winsim::user::Thread& t) { return second.Channel().SetLogLevel(t, 0); }),
        STATUS_SUCCESS);
    winsim::pnp::RemoveRootDevice(second_controller);
    winsim::pnp::WaitForQuiet();
    ASSERT_EQ(second.Stop(), STATUS_SUCCESS);
    size_t before = Texts().size();
    std::barrier start(2);
    auto remove = [&] {
        start.arrive_and_wait();
        OlmarDcDeleteControlDevice()();
    };
    std::thread a(remove), b(remove);
    a.join();
    b.join();
    std::vector<std::string> texts = TextsFrom(before);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Cleaning up control device object"), 1);
    ExpectNoControlDevice();
    EXPECT_EQ(second.Close(), STATUS_SUCCESS);
}

// The last hub goes while the stopped service closes its handle: both paths end at the
// deletion, which happens once, whichever comes first.
TEST_F(ControlDeviceTest, TheLastHubsRemovalAndTheServicesCloseAtOnceDeleteItOnce)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto controller = AddController("xhci" + std::to_string(round));
        ServiceProcess service;
        ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
        ASSERT_EQ(service.Run(
                      [&](winsim::user::Thread& t) { return service.Channel().SetLogLevel(t, 0); }),
                  STATUS_SUCCESS);
        ASSERT_EQ(service.Stop(), STATUS_SUCCESS);
        size_t before = Texts().size();
        std::barrier start(2);
        std::thread remover([&] {
            start.arrive_and_wait();
            winsim::pnp::RemoveRootDevice(controller);
            winsim::pnp::WaitForQuiet();
        });
        start.arrive_and_wait();
        EXPECT_EQ(service.Close(), STATUS_SUCCESS);
        remover.join();
        std::vector<std::string> texts = TextsFrom(before);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Cleaning up control device object"), 1);
        ExpectUnloaded();
        ExpectNoControlDevice();
    }
}

// A lower filter of the root hub that holds its START while the gate is closed, and notes
// the requests that come after the START (the hub filter has counted the hub by then).
std::atomic<bool> gStartGateClosed{false}, gStartHeld{false}, gAfterStart{false};

bool HoldStart(PDEVICE_OBJECT, PIRP irp, NTSTATUS*)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_PNP) {
        return false;
    }
    if (stack->MinorFunction == IRP_MN_START_DEVICE) {
        gStartHeld = true;
        while (gStartGateClosed) {
            std::this_thread::yield();
        }
    } else if (gStartHeld) {
        gAfterStart = true;
    }
    return false;
}

// The last close decides to delete the device (no hub counted) and a hub START is counted
// before the deletion has taken the device away: the START must not take the device it
// still sees for its own. The deletion's trace line holds it there; the START is held in
// the root hub's stack until then.
TEST_F(ControlDeviceTest, AHubStartCountedWhileTheLastCloseDecidesToDeleteGetsAControlDevice)
{
    auto controller = AddController();
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    ASSERT_EQ(
        service.Run([&](winsim::user::Thread& t) { return service.Channel().SetLogLevel(t, 0); }),
        STATUS_SUCCESS);
    winsim::pnp::RemoveRootDevice(controller);
    winsim::pnp::WaitForQuiet();
    ASSERT_EQ(service.Stop(), STATUS_SUCCESS);
    ASSERT_NE(Control(), nullptr);

    gStartGateClosed = true;
    gStartHeld = false;
    gAfterStart = false;
    RegisterTestDriver<HoldStart>("startgate");
    winsim::pnp::AddDeviceLowerFilter("USB\\ROOT_HUB30", "startgate");
    std::thread starter([&] { AddController("xhci1"); });
    WaitFor([&] { return gStartHeld.load(); });

    std::atomic<bool> hooked{false};
    ERESOURCE* lock = &Var<ERESOURCE>("ControlDeviceLock");
    session_.OnEvent([&](const winsim::etw::Event& event) {
        const auto* field = event.FindField("ol_krnl_log_msg");
        if (field == nullptr || field->text != "Cleaning up control device object" ||
            hooked.exchange(true)) {
            return;
        }
        EXPECT_NE(Control(), nullptr) << "the window is past: the device is unpublished";
        gStartGateClosed = false;
        WaitFor([&] { return Load<LONG>("StartedHubCount") == 1; });
        // The START has gone by (it took the device it saw) or waits for this deletion.
        WaitFor([&] { return gAfterStart || ExGetExclusiveWaiterCount(lock) > 0; });
    });
    EXPECT_EQ(service.Close(), STATUS_SUCCESS);
    starter.join();
    session_.OnEvent(nullptr);
    ASSERT_TRUE(hooked);

    EXPECT_EQ(Var<LONG>("StartedHubCount"), 1);
    ASSERT_NE(Control(), nullptr) << "a started hub is left without a control device";
    EXPECT_EQ(NamedControlDevice(), Control());
    EXPECT_TRUE(LinkExists());
    ServiceProcess next;
    EXPECT_EQ(next.Connect(), STATUS_SUCCESS) << "the service cannot open";
}

// A removal notice finds the service connected and is about to take the control device's
// remove lock when the service stops and closes with no hub started: the device must stay
// until the notice holds it, and the notice, coming after the stop emptied the list, is
// dropped as the stop's own were (parked, it would wait for a later session's get-request).
// The test holds the notifier at its remove-lock call.
TEST_F(ControlDeviceTest, ANoticeThatFoundTheServiceHoldsTheDeviceThroughAStopAndClose)
{
    auto controller = AddController();
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    UsbDeviceInfo* described = nullptr;
    ASSERT_EQ(OlmarDcGetUsbDeviceInfo()(Plug("xhci0/2", Keyboard()), &described), STATUS_SUCCESS);
    // The test's own copy: a dropped notice leaves it to the caller, which here outlives the
    // driver's last device.
    auto* info = static_cast<UsbDeviceInfo*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(UsbDeviceInfo), 'dk3A'));
    std::memcpy(info, described, sizeof *info);
    ExFreePoolWithTag(described, 0);
    winsim::pnp::RemoveRootDevice(controller);
    winsim::pnp::WaitForQuiet();
    ASSERT_EQ(Var<LONG>("StartedHubCount"), 0);
    ASSERT_NE(Control(), nullptr) << "kept for the connected service";

    std::atomic<bool> hooked{false}, closed{false};
    NTSTATUS stopped = STATUS_PENDING, closing = STATUS_PENDING;
    std::thread closer;
    ERESOURCE* lock = &Var<ERESOURCE>("ControlDeviceLock");
    winsim::faults::HookRoutineCalledBy(
        std::filesystem::path(OLMARDC_IMAGE).filename().string(), "IoAcquireRemoveLockEx", 1, [&] {
            hooked = true;
            closer = std::thread([&] {
                stopped = service.Stop();
                closing = service.Close();
                closed = true;
            });
            // The close's deletion has gone by, or waits for the notifier.
            WaitFor([&] { return closed || ExGetExclusiveWaiterCount(lock) > 0; });
        });
    TestEntry entry(nullptr);
    BOOLEAN queued = FALSE;
    NTSTATUS status = OlmarDcNotifyDeviceRemoval()(info, &entry.entry.DeviceGuid, &queued);
    closer.join();
    ASSERT_TRUE(hooked);
    EXPECT_EQ(stopped, STATUS_SUCCESS);
    EXPECT_EQ(closing, STATUS_SUCCESS);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_FALSE(queued) << "parked for no service, after the stop emptied the list";
    ExpectNoControlDevice();
    EXPECT_THAT(Texts(), Contains(HasSubstr("Service stopped: removal notice event id:")));
    if (!queued) {
        ExFreePoolWithTag(info, 0);  // not taken: the caller's, as the driver's own callers do
    }
}

// The service's thread keeps its get-requests pended when its handle is closed with no hub
// started: the close ends them, so the file object closes and the device goes.
TEST_F(ControlDeviceTest, AHandleClosedWithGetRequestsPendedLetsTheDeviceGo)
{
    auto controller = AddController();
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    ServiceThread thread(service.Process());
    std::unique_ptr<sp::PendedRequest> pended;
    thread.Do([&](winsim::user::Thread& t) { pended = service.Channel().Pend(t); });
    winsim::pnp::RemoveRootDevice(controller);
    winsim::pnp::WaitForQuiet();
    ASSERT_EQ(service.Stop(), STATUS_SUCCESS);
    EXPECT_EQ(service.Close(), STATUS_SUCCESS);
    EXPECT_FALSE(pended->Pending());
    ExpectNoControlDevice();
}

// A second opener's get-request finds no service at the dispatch and is on its way to the
// queue when the service starts and a removal notice is parked for it: the notice is the
// service's, and the other open, no longer asking of no service, is refused. The test holds
// the get-request at its remove-lock call in the channel (the dispatch's is the first).
TEST_F(ControlDeviceTest, AParkedMessageNeverGoesToAnotherOpensGetRequest)
{
    AddController();
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Open(), STATUS_SUCCESS);
    UsbDeviceInfo* info = nullptr;
    ASSERT_EQ(OlmarDcGetUsbDeviceInfo()(Plug("xhci0/2", Keyboard()), &info), STATUS_SUCCESS);

    ServiceProcess other;
    ASSERT_EQ(other.Open(), STATUS_SUCCESS);
    ServiceThread otherThread(other.Process());
    bool hooked = false;
    NTSTATUS connected = STATUS_PENDING, notified = STATUS_PENDING;
    BOOLEAN queued = FALSE;
    TestEntry entry(nullptr);
    winsim::faults::HookRoutineCalledBy(
        std::filesystem::path(OLMARDC_IMAGE).filename().string(), "IoAcquireRemoveLockEx", 2, [&] {
            hooked = true;
            connected = service.Run(
                [&](winsim::user::Thread& t) { return service.Channel().ServiceStart(t); });
            notified = OlmarDcNotifyDeviceRemoval()(info, &entry.entry.DeviceGuid, &queued);
        });
    std::unique_ptr<sp::PendedRequest> stolen;
    otherThread.Do([&](winsim::user::Thread& t) { stolen = other.Channel().Pend(t); });
    ASSERT_TRUE(hooked);
    ASSERT_EQ(connected, STATUS_SUCCESS);
    ASSERT_EQ(notified, STATUS_SUCCESS);
    ASSERT_TRUE(queued) << "parked: the service had no get-request pended";
    EXPECT_EQ(stolen->Returned(), STATUS_ACCESS_DENIED);
    EXPECT_THAT(Texts(), Contains("Get-request refused, not the service's handle: 0xC0000022"));

    ServiceThread serviceThread(service.Process());
    std::unique_ptr<sp::PendedRequest> own;
    serviceThread.Do([&](winsim::user::Thread& t) { own = service.Channel().Pend(t); });
    ASSERT_FALSE(own->Pending()) << "the parked notice went elsewhere";
    sp::Message message;
    ASSERT_EQ(own->Collect(&message), STATUS_SUCCESS);
    EXPECT_EQ(message.requestType, uint32_t(SVC_REQUEST_REMOVED));
}

}  // namespace
}  // namespace olmardc::testing
