// The service channel's failure paths on the simulated machine, each reached by an injected
// fault or a service stop: the status the operation returns, the line it logs (with its
// status and level), and that a thread waiting for an answer is woken at once rather than
// left to its 10-second time-out. Pool an operation leaves behind fails the test at the
// machine's end.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "driver/machine_fixture.h"

namespace olmardc::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

class FailurePathsTest : public MachineDriverTest {
protected:
    void SetUp() override
    {
        MachineDriverTest::SetUp();
        AddController();
        keyboard_ = Plug("xhci0/2", Keyboard());
        ASSERT_EQ(OlmarDcGetUsbDeviceInfo()(keyboard_, &info_), STATUS_SUCCESS);
        entry_ = std::make_unique<TestEntry>(info_, keyboard_);
        ASSERT_EQ(Service().Connect(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        winsim::pool::ClearFaults();
        if (info_ != nullptr) {
            ExFreePoolWithTag(info_, 0);
        }
        MachineDriverTest::TearDown();
    }

    size_t Parked()
    {
        DeviceExtension* control = ControlExtension();
        ExAcquireFastMutex(&control->UnsentLock);
        size_t n = 0;
        for (PLIST_ENTRY l = control->UnsentRequests.Flink; l != &control->UnsentRequests;
             l = l->Flink) {
            ++n;
        }
        ExReleaseFastMutex(&control->UnsentLock);
        return n;
    }

    static std::string PointerText(const void* p)
    {
        char text[24];
        std::snprintf(text, sizeof text, "0x%016llX",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
        return text;
    }

    // A fresh copy of the keyboard's description, as a child entry owns one.
    UsbDeviceInfo* Copy()
    {
        auto* copy = static_cast<UsbDeviceInfo*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(UsbDeviceInfo), 'dk3A'));
        std::memcpy(copy, info_, sizeof *copy);
        return copy;
    }

    PDEVICE_OBJECT keyboard_ = nullptr;
    UsbDeviceInfo* info_ = nullptr;
    std::unique_ptr<TestEntry> entry_;
};

// The nth pool allocation the driver makes from the call on fails.
TEST_F(FailurePathsTest, AllocationFailuresReturnTheirStatusAndLogIt)
{
    UNICODE_STRING instanceId;
    RtlInitUnicodeString(&instanceId, u"USB\\VID_046D&PID_C31C\\5&1234&0&2");
    struct Case {
        const char* name;
        unsigned nth;
        std::function<NTSTATUS()> call;
        NTSTATUS status;
        std::vector<std::string> errors;  // OlmarErrorLog lines, in order
    };
    const std::string pdo = PointerText(keyboard_);
    const Case cases[] = {
        {"a query's request",
         1,
         [&] { return OlmarDcQueryUsbAction()(&entry_->entry, TRUE); },
         STATUS_NO_MEMORY,
         {"Failed to create Request object error: 0xC0000017",
          "Blocking device pdo=" + pdo + ": its query could not be sent 0xC0000017"}},
        {"a removal notice's request",
         1,
         [&] {
             BOOLEAN queued = TRUE;
             UsbDeviceInfo* copy = Copy();
             NTSTATUS status =
                 OlmarDcNotifyDeviceRemoval()(copy, &entry_->entry.DeviceGuid, &queued);
             EXPECT_FALSE(queued) << "the description stays the caller's";
             if (!queued) {
                 ExFreePoolWithTag(copy, 0);
             }
             return status;
         },
         STATUS_NO_MEMORY,
         {"Failed to create notify object error 0xC0000017"}},
        {"an instance-ID update's device list",
         1,
         [&] { return OlmarDcNotifyInstanceId()(DriverObject(), keyboard_, &instanceId); },
         STATUS_UNSUCCESSFUL,
         {"Failed to allocate memory", "Failed to get device list object error 0xC0000017",
          "Failed to get the Device node for Device Object " + pdo,
          "Failed to find device with pdo " + pdo}},
        {"an instance-ID update's request",
         2,
         [&] { return OlmarDcNotifyInstanceId()(DriverObject(), keyboard_, &instanceId); },
         STATUS_NO_MEMORY,
         {"Failed to allocate memory"}},
        {"an instance ID's buffer",
         1,
         [&] {
             UNICODE_STRING id{0, 0, nullptr};
             NTSTATUS status = OlmarDcGetInstanceId()(keyboard_, &id);
             EXPECT_EQ(id.Buffer, nullptr);
             return status;
         },
         STATUS_NO_MEMORY,
         {"Failed to allocate memory 0xC0000017"}},
        {"the device list itself",
         1,
         [&] {
             PDEVICE_OBJECT* list = reinterpret_cast<PDEVICE_OBJECT*>(1);
             ULONG count = 0;
             NTSTATUS status = Fn<decltype(::OlmarDcGetDeviceObjectList)>(
                 "OlmarDcGetDeviceObjectList")(DriverObject(), &list, &count);
             EXPECT_EQ(list, nullptr);
             return status;
         },
         STATUS_NO_MEMORY,
         {"Failed to allocate memory", "Failed to get device list object error 0xC0000017"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        entry_->entry.Action = USB_ACTION_ALLOW;
        session_.Clear();
        winsim::pool::FailNthAllocationOf("olmardc.so", c.nth);
        EXPECT_EQ(c.call(), c.status);
        EXPECT_TRUE(winsim::pool::InjectedAllocationFailure().has_value()) << "nothing failed";
        winsim::pool::ClearFaults();
        std::vector<std::string> errors;
        for (const Message& m : Messages()) {
            if (m.event == "OlmarErrorLog") {
                errors.push_back(m.text);
            }
        }
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(Parked(), 0u) << "a failed request was left queued";
        if (c.errors[0].starts_with("Failed to create Request object")) {
            EXPECT_EQ(entry_->entry.Action, ULONG(USB_ACTION_BLOCK))
                << "the service is there: a device it cannot be asked about is blocked";
        }
    }
}

// A get-request is pended, but the message for it cannot be written (its GUID text fails):
// each sender says so with the status the get-request was completed with, and waits for
// nothing.
TEST_F(FailurePathsTest, ADeliveryThatFailsIsReportedByEachSenderWithItsStatus)
{
    UNICODE_STRING instanceId;
    RtlInitUnicodeString(&instanceId, u"USB\\VID_046D&PID_C31C\\5&1234&0&2");
    const std::string pdo = PointerText(keyboard_);
    struct Case {
        const char* name;
        std::function<NTSTATUS()> call;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"a query",
         [&] { return OlmarDcQueryUsbAction()(&entry_->entry, TRUE); },
         {"Failed to get String Value 0xC0000017",
          "Failed to complete the pending IRP request 0xC0000017",
          "Blocking device pdo=" + pdo + ": its query could not be sent 0xC0000017"}},
        {"an instance-ID update",
         [&] { return OlmarDcNotifyInstanceId()(DriverObject(), keyboard_, &instanceId); },
         {"Failed to get String Value 0xC0000017",
          "Failed to complete the pending IRP request 0xC0000017"}},
        {"a removal notice",
         [&] {
             BOOLEAN queued = TRUE;
             UsbDeviceInfo* copy = Copy();
             NTSTATUS status =
                 OlmarDcNotifyDeviceRemoval()(copy, &entry_->entry.DeviceGuid, &queued);
             EXPECT_FALSE(queued);
             if (!queued) {
                 ExFreePoolWithTag(copy, 0);
             }
             return status;
         },
         {"Failed to get String Value 0xC0000017", "Failed to notify svc error:0xC0000017"}},
    };
    ServiceProcess& service = Service();
    ServiceThread pender(service.Process());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<sp::PendedRequest> pended;
        pender.Do([&](winsim::user::Thread& t) { pended = service.Channel().Pend(t); });
        ASSERT_TRUE(pended->Pending());
        session_.Clear();
        winsim::faults::FailRoutineCalledBy("olmardc.so", "RtlStringFromGUID", STATUS_NO_MEMORY, 1);
        EXPECT_EQ(c.call(), STATUS_NO_MEMORY);
        winsim::faults::ClearRoutineFaults();
        sp::Message message;
        EXPECT_EQ(pended->Collect(&message), STATUS_NO_MEMORY);
        std::vector<std::string> errors;
        for (const Message& m : Messages()) {
            if (m.event == "OlmarErrorLog") {
                errors.push_back(m.text);
            }
        }
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(Parked(), 0u);
    }
}

// A hub filter that cannot be made: the hub works unfiltered and the log says which step.
TEST_F(FailurePathsTest, AHubFilterThatCannotBeMadeLogsTheStep)
{
    ASSERT_EQ(Service().Stop(), STATUS_SUCCESS);
    struct Case {
        const char* routine;
        std::string error;
    } cases[] = {
        {"IoCreateDevice", "Error create Hub Filter! 0xC000009A"},
        {"IoAttachDeviceToDeviceStack", "Error attach device!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.routine);
        session_.Clear();
        winsim::faults::FailRoutineCalledBy("olmardc.so", c.routine, STATUS_INSUFFICIENT_RESOURCES,
                                            1);
        PDEVICE_OBJECT hub = Plug("xhci0/3", Hub4());
        EXPECT_EQ(winsim::faults::InjectedFailures().size(), 1u);
        winsim::faults::ClearRoutineFaults();
        EXPECT_THAT(Messages(), Contains(Message{"OlmarErrorLog", c.error}));
        EXPECT_EQ(HubFilterOf(hub), nullptr);
        Unplug("xhci0/3");
    }
}

// A request down the USB stack whose IRP cannot be built sends nothing and fails with
// STATUS_INSUFFICIENT_RESOURCES; the hub queries log it with that status. So does a device
// property read that fails after its length was learnt.
TEST_F(FailurePathsTest, ARequestThatCannotBeBuiltFailsWithItsStatusAndLine)
{
    PDEVICE_OBJECT hub = RootHub();
    struct Case {
        const char* name;
        const char* routine;
        unsigned nth;
        std::function<NTSTATUS()> call;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"the PDO of a stack",
         "IoBuildSynchronousFsdRequest",
         1,
         [&] {
             PDEVICE_OBJECT pdo = reinterpret_cast<PDEVICE_OBJECT>(1);
             NTSTATUS status = OlmarDcGetDevicePdo()(keyboard_, &pdo);
             EXPECT_EQ(pdo, reinterpret_cast<PDEVICE_OBJECT>(1)) << "written on failure";
             return status;
         },
         {}},
        {"an instance ID, read after its length",
         "IoGetDevicePropertyData",
         2,
         [&] {
             UNICODE_STRING id{0, 0, nullptr};
             NTSTATUS status = OlmarDcGetInstanceId()(keyboard_, &id);
             EXPECT_EQ(id.Buffer, nullptr) << "the buffer is freed, not handed out";
             return status;
         },
         {"Failed to query DEVPKEY_Device_InstanceId key 0xC000009A"}},
        {"a hub's port count",
         "IoBuildDeviceIoControlRequest",
         1,
         [&] {
             ULONG count = 0;
             return Fn<decltype(::OlmarDcGetHubPortCount)>("OlmarDcGetHubPortCount")(hub, &count);
         },
         {"IOCTL_USB_GET_NODE_INFORMATION failed 0xC000009A"}},
        {"a port's connection information",
         "IoBuildDeviceIoControlRequest",
         1,
         [&] {
             USB_NODE_CONNECTION_INFORMATION info;
             return Fn<decltype(::OlmarDcGetNodeConnectionInfo)>("OlmarDcGetNodeConnectionInfo")(
                 hub, 2, &info);
         },
         {"IOCTL_USB_GET_NODE_CONNECTION_INFORMATION failed 0xC000009A"}},
        {"a port's driver key, first request",
         "IoBuildDeviceIoControlRequest",
         1,
         [&] {
             PUSB_NODE_CONNECTION_DRIVERKEY_NAME block = nullptr;
             NTSTATUS status = Fn<decltype(::OlmarDcGetPortDriverKeyName)>(
                 "OlmarDcGetPortDriverKeyName")(hub, 2, &block);
             EXPECT_EQ(block, nullptr);
             return status;
         },
         {"IOCTL_USB_GET_DRIVERKEY_NAME (#1) failed 0xC000009A"}},
        {"a port's driver key, second request",
         "IoBuildDeviceIoControlRequest",
         2,
         [&] {
             PUSB_NODE_CONNECTION_DRIVERKEY_NAME block = nullptr;
             NTSTATUS status = Fn<decltype(::OlmarDcGetPortDriverKeyName)>(
                 "OlmarDcGetPortDriverKeyName")(hub, 2, &block);
             EXPECT_EQ(block, nullptr) << "the block is freed, not handed out";
             return status;
         },
         {"IOCTL_USB_GET_DRIVERKEY_NAME (#2) failed 0xC000009A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_.Clear();
        winsim::faults::FailRoutineCalledBy("olmardc.so", c.routine, STATUS_INSUFFICIENT_RESOURCES,
                                            c.nth);
        EXPECT_EQ(c.call(), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(winsim::faults::InjectedFailures().size(), 1u);
        winsim::faults::ClearRoutineFaults();
        std::vector<std::string> errors;
        for (const Message& m : Messages()) {
            if (m.event == "OlmarErrorLog") {
                errors.push_back(m.text);
            }
        }
        EXPECT_EQ(errors, c.errors);
    }
}

// A started child's port and address are looked up step by step; the step that fails logs
// its status and each caller above it its own line, and the status comes back unchanged.
TEST_F(FailurePathsTest, AChildsPortLookupNamesTheStepThatFailed)
{
    DeviceExtension* child = nullptr;
    for (PDEVICE_OBJECT d = keyboard_->AttachedDevice; d != nullptr; d = d->AttachedDevice) {
        if (ExtensionOf(d)->Signature == OLMARDC_SIGNATURE_CHILD_FILTER) {
            child = ExtensionOf(d);
        }
    }
    ASSERT_NE(child, nullptr) << "the keyboard has no child filter";
    const ULONG port = child->Context->PortNumber;
    ASSERT_EQ(port, 2u);
    struct Case {
        const char* routine;
        unsigned nth;
        ULONG knownPort;  // 0: the port is looked for first
        std::vector<std::string> errors;
    } cases[] = {
        {"IoBuildSynchronousFsdRequest", 1, 0, {"Failed to get target device PDO!"}},
        {"IoBuildDeviceIoControlRequest",
         1,
         0,
         {"IOCTL_USB_GET_NODE_INFORMATION failed 0xC000009A",
          "Failed to get number of ports. Code 0xc000009a\n", "Failed to get target device Port!"}},
        {"IoGetDeviceProperty",
         1,
         0,
         {"Expected STATUS_BUFFER_TOO_SMALL 0xC000009A", "Failed to get PDO Driver Key: 0xC000009A",
          "Failed to get target device Port!"}},
        {"IoGetDeviceProperty",
         2,
         0,
         {"Failed to get driverKeyName 0xC000009A", "Failed to get PDO Driver Key: 0xC000009A",
          "Failed to get target device Port!"}},
        {"IoBuildDeviceIoControlRequest",
         1,
         port,
         {"IOCTL_USB_GET_NODE_CONNECTION_INFORMATION failed 0xC000009A",
          "Failed to get device information"}},
    };
    auto lookUp = Fn<decltype(::OlmarDcGetChildConnectionInfo)>("OlmarDcGetChildConnectionInfo");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.routine) + " #" + std::to_string(c.nth));
        child->Context->PortNumber = c.knownPort;
        session_.Clear();
        winsim::faults::FailRoutineCalledBy("olmardc.so", c.routine, STATUS_INSUFFICIENT_RESOURCES,
                                            c.nth);
        EXPECT_EQ(lookUp(child), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(winsim::faults::InjectedFailures().size(), 1u);
        winsim::faults::ClearRoutineFaults();
        std::vector<std::string> errors;
        for (const Message& m : Messages()) {
            if (m.event == "OlmarErrorLog") {
                errors.push_back(m.text);
            }
        }
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(child->Context->PortNumber, c.knownPort) << "a failed lookup stored a port";
    }
    child->Context->PortNumber = 0;
    EXPECT_EQ(lookUp(child), STATUS_SUCCESS);
    EXPECT_EQ(child->Context->PortNumber, port) << "found again once nothing fails";
}

// A child filter that cannot be made: the routine's own line, then its caller's with the
// status it returned; the device's entry is left without a filter and nothing leaks.
TEST_F(FailurePathsTest, AChildFilterThatCannotBeMadeLogsTheStepAndTheStatus)
{
    // Stopped, so that the stick's instance-ID notice (the last line) does not wait for it.
    ASSERT_EQ(Service().Stop(), STATUS_SUCCESS);
    const std::string notice = "Failed to Notify Device Instance Id to svc 0xC0000001";
    struct Case {
        const char* routine;
        std::vector<std::string> errors;
    } cases[] = {
        {"IoCreateDevice",
         {"Error create target device! 0xC000009A", "Failed to get filter object 0xC000009A",
          notice}},
        {"IoAttachDeviceToDeviceStack",
         {"Error attach target device!", "Failed to get filter object 0xC000000E", notice}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.routine);
        session_.Clear();
        winsim::faults::FailRoutineCalledBy("olmardc.so", c.routine, STATUS_INSUFFICIENT_RESOURCES,
                                            1);
        PDEVICE_OBJECT pdo = Plug("xhci0/3", FlashDrive());
        ASSERT_EQ(winsim::faults::InjectedFailures().size(), 1u);
        winsim::faults::ClearRoutineFaults();
        std::vector<std::string> errors;
        for (const Message& m : Messages()) {
            if (m.event == "OlmarErrorLog") {
                errors.push_back(m.text);
            }
        }
        EXPECT_EQ(errors, c.errors);
        auto node = winsim::pnp::FindByPdo(pdo);
        ASSERT_TRUE(node);
        EXPECT_EQ(std::count(node->stack.begin(), node->stack.end(), kService), 0)
            << "a child filter sits in the stack";
        Unplug("xhci0/3");
    }
}

// A query waits for its answer; when the answer can no longer come (the service stops, or the
// message for it cannot be built) the waiter is woken at once, with the line that says why.
TEST_F(FailurePathsTest, AWaiterIsWokenAtOnceWhenItsRequestFailsOrIsCancelled)
{
    enum class Ends { DeliveryFails, StopWhileParked, StopWhileSent };
    struct Case {
        const char* name;
        Ends how;
        Message line;
    } cases[] = {
        {"its message cannot be built when a get-request comes",
         Ends::DeliveryFails,
         {"OlmarErrorLog", "Error occured while querying USB action"}},
        {"the service stops while it waits for a get-request",
         Ends::StopWhileParked,
         {"OlmarInfoLog", "Service shutting down request cancelled"}},
        {"the service stops while it waits for the reply",
         Ends::StopWhileSent,
         {"OlmarInfoLog", "Service shutting down request cancelled"}},
    };
    ServiceProcess& service = Service();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_.Clear();
        ServiceThread pender(service.Process());
        std::unique_ptr<sp::PendedRequest> pended;
        if (c.how == Ends::StopWhileSent) {
            pender.Do([&](winsim::user::Thread& t) { pended = service.Channel().Pend(t); });
        }
        std::atomic<bool> done = false;
        NTSTATUS status = STATUS_PENDING;
        size_t blocked = Blocked();
        std::thread waiter([&] {
            status = OlmarDcQueryUsbAction()(&entry_->entry, TRUE);
            done = true;
        });
        if (c.how != Ends::StopWhileSent) {
            WaitFor([&] { return Parked() == 1; });
        }
        winsim::clock::WaitUntilBlocked(blocked + 1);
        auto before = winsim::clock::Now();
        switch (c.how) {
        case Ends::DeliveryFails:
            winsim::faults::FailRoutineCalledBy("olmardc.so", "RtlStringFromGUID", STATUS_NO_MEMORY,
                                                1);
            pender.Do([&](winsim::user::Thread& t) { pended = service.Channel().Pend(t); });
            break;
        case Ends::StopWhileParked:
        case Ends::StopWhileSent:
            EXPECT_EQ(service.Stop(), STATUS_SUCCESS);
            break;
        }
        // Woken, not timed out: the clock stands still unless moved, so a waiter nobody
        // wakes is still blocked after this much host time.
        auto limit = std::chrono::steady_clock::now() + 20s;
        while (!done && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(1ms);
        }
        bool woken = done;
        if (!woken) {
            winsim::clock::Advance(11s);
        }
        waiter.join();
        EXPECT_TRUE(woken) << "the waiter was left to its time-out";
        EXPECT_LT(winsim::clock::Now() - before, 10s);
        EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
        EXPECT_THAT(Messages(), Contains(c.line));
        if (c.how == Ends::DeliveryFails) {
            EXPECT_THAT(Messages(), Contains(Message{"OlmarErrorLog",
                                                     "Failed to get String Value 0xC0000017"}));
            sp::Message message;
            EXPECT_EQ(pended->Collect(&message), STATUS_NO_MEMORY);
        }
        EXPECT_EQ(Parked(), 0u);
        winsim::faults::ClearRoutineFaults();
        if (c.how != Ends::DeliveryFails) {
            ASSERT_EQ(service.Run([&](winsim::user::Thread& t) {
                return service.Channel().ServiceStart(t);
            }),
                      STATUS_SUCCESS);
        }
    }
}

}  // namespace
}  // namespace olmardc::testing
