// The service channel end to end: the driver's queries and notices on one side, a policy
// service process speaking through the service-protocol library on the other.
#include <barrier>
#include <cstdio>
#include <cstring>

#include "driver/machine_fixture.h"

namespace olmardc::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class ServiceChannelTest : public MachineDriverTest {
protected:
    void SetUp() override
    {
        MachineDriverTest::SetUp();
        AddController();
        keyboard_ = Plug("xhci0/2", Keyboard());
        ASSERT_EQ(OlmarDcGetUsbDeviceInfo()(keyboard_, &info_), STATUS_SUCCESS);
        entry_ = std::make_unique<TestEntry>(info_, keyboard_);
    }
    void TearDown() override
    {
        if (info_ != nullptr) {
            ExFreePoolWithTag(info_, 0);
        }
        MachineDriverTest::TearDown();
    }

    // A query on a thread of its own (it waits up to 10 s of virtual time).
    std::thread Query(NTSTATUS* status, BOOLEAN isNew = TRUE, ChildEntry* entry = nullptr)
    {
        entry = entry ? entry : &entry_->entry;
        return std::thread(
            [this, status, isNew, entry] { *status = OlmarDcQueryUsbAction()(entry, isNew); });
    }
    DeviceExtension* control() { return ControlExtension(); }
    size_t Listed(PLIST_ENTRY head)
    {
        size_t n = 0;
        for (PLIST_ENTRY l = head->Flink; l != head; l = l->Flink) {
            ++n;
        }
        return n;
    }
    // A removal notice for a fresh copy of the keyboard's description.
    NTSTATUS Notice(BOOLEAN* queued)
    {
        UsbDeviceInfo* copy = static_cast<UsbDeviceInfo*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(UsbDeviceInfo), 'dk3A'));
        std::memcpy(copy, info_, sizeof *copy);
        NTSTATUS status = OlmarDcNotifyDeviceRemoval()(copy, &entry_->entry.DeviceGuid, queued);
        if (!*queued) {
            ExFreePoolWithTag(copy, 0);
        }
        return status;
    }

    PDEVICE_OBJECT keyboard_ = nullptr;
    UsbDeviceInfo* info_ = nullptr;
    std::unique_ptr<TestEntry> entry_;
};

TEST_F(ServiceChannelTest, AQueryIsAByteExactMessageAndTheActionReplyIsStored)
{
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    NTSTATUS status = STATUS_PENDING;
    std::thread query = Query(&status);

    std::vector<uint8_t> bytes(SERVICE_IRP_MIN_OUTPUT);
    ULONG returned = 0;
    EXPECT_EQ(service.Run([&](winsim::user::Thread& t) {
        return t.DeviceIoControl(service.Channel().Handle(), IOCTL_OLMARDC_GET_REQUEST, nullptr, 0,
                                 bytes.data(), ULONG(bytes.size()), &returned);
    }),
              STATUS_SUCCESS);
    ASSERT_EQ(returned, SERVICE_MESSAGE_DEVICE_INFO_SIZE);
    uint16_t version;
    uint32_t eventId, type, payloadLength;
    std::memcpy(&version, &bytes[0], 2);
    std::memcpy(&eventId, &bytes[2], 4);
    std::memcpy(&type, &bytes[6], 4);
    std::memcpy(&payloadLength, &bytes[86], 4);
    std::u16string guid(38, u'\0');
    std::memcpy(guid.data(), &bytes[10], 76);
    EXPECT_EQ(version, 1);
    EXPECT_EQ(eventId, 1u) << "the first request after the control device's creation";
    EXPECT_EQ(type, uint32_t(SVC_REQUEST_ATTACHED));
    EXPECT_EQ(guid, GuidText(entry_->entry.DeviceGuid));
    EXPECT_EQ(payloadLength, 806u);
    EXPECT_EQ(std::memcmp(&bytes[90], info_, sizeof(UsbDeviceInfo)), 0);

    // A reply for an event id that was never sent answers nothing; the query stays sent.
    EXPECT_EQ(service.Run([&](winsim::user::Thread& t) {
        return service.Channel().Reply(t, sp::ActionReply(eventId + 1, USB_ACTION_ALLOW, 3));
    }),
              STATUS_INVALID_PARAMETER);
    EXPECT_THAT(Texts(), Contains("Request event id:2 not found or timed out"));
    EXPECT_EQ(service.Run([&](winsim::user::Thread& t) {
        return service.Channel().Reply(t, sp::ActionReply(eventId, USB_ACTION_BLOCK, 7));
    }),
              STATUS_SUCCESS);
    query.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(entry_->entry.Action, ULONG(USB_ACTION_BLOCK));
    EXPECT_EQ(entry_->entry.Answered, 1);
    EXPECT_EQ(entry_->entry.AnsweredStamp, 7u);
    EXPECT_THAT(Texts(), Contains(HasSubstr("Action queried to svc for Attached USB, eventId: 1, "
                                            "Product Name: USB Keyboard, Manufacturer "
                                            "Name:Logitech, SerialId: ")));
    EXPECT_THAT(Texts(), Contains("Recieved action:2 for request event id:1"));
    EXPECT_THAT(Texts(), Contains("Request Completed action:2"));
    // The same event id again finds nothing.
    EXPECT_EQ(service.Run([&](winsim::user::Thread& t) {
        return service.Channel().Reply(t, sp::ActionReply(eventId, USB_ACTION_ALLOW, 7));
    }),
              STATUS_INVALID_PARAMETER);
    EXPECT_THAT(Texts(), Contains("Request event id:1 not found or timed out"));
}

TEST_F(ServiceChannelTest, BufferSizesOfGetRequestsAndReplies)
{
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    ServiceThread thread(service.Process());
    std::unique_ptr<sp::PendedRequest> exact;
    thread.Do([&](winsim::user::Thread& t) {
        exact = service.Channel().Pend(t, SERVICE_IRP_MIN_OUTPUT);
        auto small = service.Channel().Pend(t, SERVICE_IRP_MIN_OUTPUT - 1);
        EXPECT_EQ(small->Returned(), STATUS_BUFFER_TOO_SMALL);
    });
    EXPECT_EQ(exact->Returned(), STATUS_PENDING);
    EXPECT_TRUE(exact->Pending());
    EXPECT_THAT(Texts(), Contains("Output buffer size smaller than required"));

    NTSTATUS status = STATUS_PENDING;
    std::thread query = Query(&status);
    sp::Message message;
    ASSERT_EQ(exact->Collect(&message), STATUS_SUCCESS);
    uint8_t reply[16] = {};
    std::memcpy(reply, &message.eventId, 4);
    reply[4] = 7;  // a success-flag reply: the query keeps its action, 1
    reply[8] = 1;
    EXPECT_EQ(service.Run([&](winsim::user::Thread& t) {
        return t.DeviceIoControl(service.Channel().Handle(), IOCTL_OLMARDC_SET_ACTION, reply, 15,
                                 nullptr, 0, nullptr);
    }),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_THAT(Texts(), Contains("Input buffer length is smaller than required"));
    EXPECT_EQ(service.Run([&](winsim::user::Thread& t) {
        return t.DeviceIoControl(service.Channel().Handle(), IOCTL_OLMARDC_SET_ACTION, reply, 16,
                                 nullptr, 0, nullptr);
    }),
              STATUS_SUCCESS);
    query.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(entry_->entry.Action, ULONG(USB_ACTION_ALLOW));
    EXPECT_EQ(entry_->entry.Answered, 1);
    EXPECT_EQ(entry_->entry.AnsweredStamp, 0u);
}

TEST_F(ServiceChannelTest, PendedRequestsAndParkedNoticesGoOutOldestFirst)
{
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    // Three get-requests A, B, C on three threads; B is cancelled.
    ServiceThread a(service.Process()), b(service.Process()), c(service.Process());
    std::unique_ptr<sp::PendedRequest> ra, rb, rc;
    a.Do([&](winsim::user::Thread& t) { ra = service.Channel().Pend(t); });
    b.Do([&](winsim::user::Thread& t) { rb = service.Channel().Pend(t); });
    c.Do([&](winsim::user::Thread& t) { rc = service.Channel().Pend(t); });
    b.Do([&](winsim::user::Thread& t) { t.CancelIo(service.Channel().Handle()); });
    sp::Message message;
    EXPECT_EQ(rb->Collect(&message), STATUS_CANCELLED);
    EXPECT_EQ(Listed(&control()->PendingIrps), 2u);

    BOOLEAN queued = TRUE;
    EXPECT_EQ(Notice(&queued), STATUS_SUCCESS);
    EXPECT_FALSE(queued);
    EXPECT_EQ(Notice(&queued), STATUS_SUCCESS);
    ASSERT_EQ(ra->Collect(&message), STATUS_SUCCESS);
    EXPECT_EQ(message.eventId, 1u);
    EXPECT_EQ(message.requestType, uint32_t(SVC_REQUEST_REMOVED));
    ASSERT_EQ(rc->Collect(&message), STATUS_SUCCESS);
    EXPECT_EQ(message.eventId, 2u);

    // No request pended: notices park, and go out oldest first.
    EXPECT_EQ(Notice(&queued), STATUS_SUCCESS);
    EXPECT_TRUE(queued);
    EXPECT_EQ(Notice(&queued), STATUS_SUCCESS);
    EXPECT_EQ(Listed(&control()->UnsentRequests), 2u);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 2; ++i) {
        service.Run([&](winsim::user::Thread& t) {
            EXPECT_EQ(service.Channel().GetMessage(t, &message), STATUS_SUCCESS);
            ids.push_back(message.eventId);
        });
    }
    EXPECT_THAT(ids, ElementsAre(3u, 4u));
    EXPECT_THAT(Texts(),
                Contains(HasSubstr("Notification Event to svc for removed USB, eventId: 3,")));
}

TEST_F(ServiceChannelTest, AStopWakesEveryWaiterAndFreesParkedNoticesButKeepsPendedRequests)
{
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    // Parked: a query, a re-query and a notice.
    size_t blocked = Blocked();
    NTSTATUS first = STATUS_PENDING, second = STATUS_PENDING;
    TestEntry other(info_, keyboard_);
    std::thread q1 = Query(&first, TRUE);
    std::thread q2 = Query(&second, FALSE, &other.entry);
    // Both parked: a count of blocked waits alone could be met by a passing wait elsewhere.
    WaitFor([&] {
        ExAcquireFastMutex(&control()->UnsentLock);
        size_t parked = Listed(&control()->UnsentRequests);
        ExReleaseFastMutex(&control()->UnsentLock);
        return parked == 2;
    });
    winsim::clock::WaitUntilBlocked(blocked + 2);
    BOOLEAN queued = FALSE;
    EXPECT_EQ(Notice(&queued), STATUS_SUCCESS);
    EXPECT_TRUE(queued);
    EXPECT_EQ(Listed(&control()->UnsentRequests), 3u);

    EXPECT_EQ(service.Stop(), STATUS_SUCCESS);
    q1.join();
    q2.join();
    EXPECT_EQ(first, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(second, STATUS_UNSUCCESSFUL);
    std::vector<std::string> texts = Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Service shutting down request cancelled"), 2);
    EXPECT_EQ(Listed(&control()->UnsentRequests), 0u);

    // Sent and waiting, with a get-request pended: the stop ends the wait, the request stays.
    ASSERT_EQ(
        service.Run([&](winsim::user::Thread& t) { return service.Channel().ServiceStart(t); }),
        STATUS_SUCCESS);
    ServiceThread thread(service.Process());
    std::unique_ptr<sp::PendedRequest> delivered, kept;
    thread.Do([&](winsim::user::Thread& t) { delivered = service.Channel().Pend(t); });
    NTSTATUS third = STATUS_PENDING;
    std::thread q3 = Query(&third);
    sp::Message message;
    ASSERT_EQ(delivered->Collect(&message), STATUS_SUCCESS);
    thread.Do([&](winsim::user::Thread& t) { kept = service.Channel().Pend(t); });
    EXPECT_EQ(service.Stop(), STATUS_SUCCESS);
    q3.join();
    EXPECT_EQ(third, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Listed(&control()->SentRequests), 0u);
    EXPECT_TRUE(kept->Pending()) << "the stop ended a pended get-request";
    EXPECT_EQ(Listed(&control()->PendingIrps), 1u);
    // Stopping again changes nothing.
    EXPECT_EQ(service.Stop(), STATUS_SUCCESS);
    EXPECT_TRUE(kept->Pending());
}

// A query that passed the connection check when the service stopped: its message is
// completed after the stop and reaches the service cancelled, with no data. The test holds
// UnsentLock to hold the query at that point.
TEST_F(ServiceChannelTest, AMessageCompletedAfterTheStopArrivesCancelled)
{
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    ServiceThread thread(service.Process());
    std::unique_ptr<sp::PendedRequest> pended;
    thread.Do([&](winsim::user::Thread& t) { pended = service.Channel().Pend(t); });

    size_t blocked = Blocked();
    ExAcquireFastMutex(&control()->UnsentLock);
    NTSTATUS status = STATUS_PENDING;
    std::thread query = Query(&status);
    winsim::clock::WaitUntilBlocked(blocked + 1);
    NTSTATUS stopped = STATUS_PENDING;
    std::thread stop([&] { stopped = service.Stop(); });
    // The stop disconnects first, then waits for UnsentLock too.
    WaitFor([&] { return *static_cast<volatile UCHAR*>(&control()->ServiceConnected) == 0; });
    winsim::clock::WaitUntilBlocked(blocked + 2);
    ExReleaseFastMutex(&control()->UnsentLock);
    query.join();
    stop.join();
    EXPECT_EQ(stopped, STATUS_SUCCESS);

    sp::Message message;
    EXPECT_EQ(pended->Collect(&message), STATUS_CANCELLED);
    EXPECT_EQ(status, STATUS_CANCELLED);
    EXPECT_THAT(Texts(), Contains("Failed to complete the pending IRP request 0xC0000120"));
    EXPECT_EQ(Listed(&control()->SentRequests), 0u);
}

TEST_F(ServiceChannelTest, TheServiceProcessExitingCancelsItsPendedRequests)
{
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    ASSERT_EQ(
        service.Run([&](winsim::user::Thread& t) { return service.Channel().SetLogLevel(t, 0); }),
        STATUS_SUCCESS);
    ServiceThread a(service.Process()), b(service.Process());
    std::unique_ptr<sp::PendedRequest> ra, rb;
    a.Do([&](winsim::user::Thread& t) { ra = service.Channel().Pend(t); });
    b.Do([&](winsim::user::Thread& t) { rb = service.Channel().Pend(t); });
    ASSERT_EQ(Listed(&control()->PendingIrps), 2u);
    service.Exit();
    sp::Message message;
    EXPECT_EQ(ra->Collect(&message), STATUS_CANCELLED);
    EXPECT_EQ(rb->Collect(&message), STATUS_CANCELLED);
    EXPECT_EQ(Listed(&control()->PendingIrps), 0u);
    EXPECT_THAT(Texts(), Contains(HasSubstr("Cancelled IRP: 0x")));
    EXPECT_NE(Control(), nullptr) << "deleted while a hub is started";
    // The service died without its stop: its handle's cleanup disconnected it, so queries
    // fail at once rather than wait 10 s each for a service that is gone.
    EXPECT_FALSE(control()->ServiceConnected);
    EXPECT_THAT(Messages(),
                Contains(Message{"OlmarWarningLog", "Service closed its handle without stopping"}));
    EXPECT_EQ(OlmarDcQueryUsbAction()(&entry_->entry, TRUE), STATUS_UNSUCCESSFUL);
}

// ---------------------------------------------------------------------------------------
// Queries and notices.

TEST_F(ServiceChannelTest, WithoutTheServiceAQueryFailsAtOnceAndAsksNothing)
{
    entry_->entry.Action = USB_ACTION_BLOCK;
    EXPECT_EQ(OlmarDcQueryUsbAction()(&entry_->entry, TRUE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(entry_->entry.Action, ULONG(USB_ACTION_ALLOW));
    EXPECT_EQ(Var<ULONG>("NextEventId"), 0u) << "a request was made";
    EXPECT_THAT(Texts(), Contains("Olmar service not running"));
    BOOLEAN queued = TRUE;
    EXPECT_EQ(Notice(&queued), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(queued);
}

TEST_F(ServiceChannelTest, NoGetRequestFor10SecondsTimesTheQueryOut)
{
    ASSERT_EQ(Service().Connect(), STATUS_SUCCESS);
    size_t blocked = Blocked();
    NTSTATUS status = STATUS_PENDING;
    std::thread query = Query(&status);
    winsim::clock::WaitUntilBlocked(blocked + 1);
    EXPECT_EQ(Listed(&control()->UnsentRequests), 1u);
    winsim::clock::Advance(std::chrono::milliseconds(9999));
    EXPECT_EQ(status, STATUS_PENDING);
    winsim::clock::Advance(std::chrono::milliseconds(1));
    query.join();
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_THAT(Texts(), Contains("Request timed out no pending IRP found"));
    EXPECT_EQ(Listed(&control()->UnsentRequests), 0u);
}

TEST_F(ServiceChannelTest, DeliveredAt9SecondsAndNotAnsweredTheQueryTimesOut)
{
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    size_t blocked = Blocked();
    NTSTATUS status = STATUS_PENDING;
    std::thread query = Query(&status);
    winsim::clock::WaitUntilBlocked(blocked + 1);
    winsim::clock::Advance(std::chrono::seconds(9));
    sp::Message message;
    ASSERT_EQ(service.Run([&](winsim::user::Thread& t) {
        return service.Channel().GetMessage(t, &message);
    }),
              STATUS_SUCCESS);
    EXPECT_EQ(Listed(&control()->SentRequests), 1u);
    winsim::clock::Advance(std::chrono::seconds(1));
    query.join();
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_THAT(Texts(), Contains("Request timed out"));
    EXPECT_EQ(Listed(&control()->SentRequests), 0u);
    EXPECT_EQ(service.Run([&](winsim::user::Thread& t) {
        return service.Channel().Reply(t, sp::ActionReply(message.eventId, USB_ACTION_BLOCK, 1));
    }),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(entry_->entry.Action, ULONG(USB_ACTION_ALLOW));
}

TEST_F(ServiceChannelTest, AFailedRequeryKeepsTheLastAnswer)
{
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    entry_->entry.Action = USB_ACTION_BLOCK;
    entry_->entry.Answered = 1;
    entry_->entry.AnsweredStamp = 5;
    ServiceThread thread(service.Process());
    std::unique_ptr<sp::PendedRequest> pended;
    thread.Do([&](winsim::user::Thread& t) { pended = service.Channel().Pend(t); });
    NTSTATUS status = STATUS_PENDING;
    std::thread query = Query(&status, FALSE);
    sp::Message message;
    ASSERT_EQ(pended->Collect(&message), STATUS_SUCCESS);
    EXPECT_EQ(message.requestType, uint32_t(SVC_REQUEST_REQUERY));
    EXPECT_EQ(service.Run([&](winsim::user::Thread& t) {
        return service.Channel().Reply(t, sp::SuccessReply(message.eventId, false));
    }),
              STATUS_SUCCESS);
    query.join();
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_THAT(Texts(), Contains("Error occured while querying USB action"));
    EXPECT_EQ(entry_->entry.Action, ULONG(USB_ACTION_ALLOW));
    EXPECT_EQ(entry_->entry.Answered, 1);
    EXPECT_EQ(entry_->entry.AnsweredStamp, 5u);
}

TEST_F(ServiceChannelTest, AParkedNoticeGoesToTheNextGetRequest)
{
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    BOOLEAN queued = FALSE;
    EXPECT_EQ(Notice(&queued), STATUS_SUCCESS);
    EXPECT_TRUE(queued);
    sp::Message message;
    ASSERT_EQ(service.Run([&](winsim::user::Thread& t) {
        return service.Channel().GetMessage(t, &message);
    }),
              STATUS_SUCCESS);
    EXPECT_EQ(message.requestType, uint32_t(SVC_REQUEST_REMOVED));
    EXPECT_EQ(message.guid, GuidText(entry_->entry.DeviceGuid));
    ASSERT_TRUE(message.DeviceInfo());
    EXPECT_EQ(sp::DeviceString(message.DeviceInfo()->ProductName,
                               message.DeviceInfo()->ProductNameLength),
              "USB Keyboard");
}

// ---------------------------------------------------------------------------------------
// The service is the open that started it, and every control needs a handle with access.

constexpr std::u16string_view kControlPath = u"\\\\.\\Global\\OlmarDc";

// One control through Handle, with buffers that pass the driver's size checks, so that only
// ownership and access decide. A get-request the driver pends is cancelled again.
NTSTATUS SendControl(winsim::user::Thread& t, HANDLE handle, ULONG code)
{
    std::vector<uint8_t> output(SERVICE_IRP_MIN_OUTPUT);
    ServiceReply reply = sp::ActionReply(0xFFFF, USB_ACTION_ALLOW, 1);
    LogLevelRequest level{sizeof(LogLevelRequest), LogInfo};
    PolicyStampRequest stamp{0};
    switch (code) {
    case IOCTL_OLMARDC_GET_REQUEST: {
        winsim::user::Request request =
            t.DeviceIoControlAsync(handle, code, nullptr, 0, output.data(), ULONG(output.size()));
        if (request.Returned() == STATUS_PENDING) {
            t.CancelIo(handle);
            request.Wait();
        }
        return request.Returned();
    }
    case IOCTL_OLMARDC_SET_ACTION:
        return t.DeviceIoControl(handle, code, &reply, sizeof reply, nullptr, 0, nullptr);
    case IOCTL_OLMARDC_SET_LOG_LEVEL:
        return t.DeviceIoControl(handle, code, &level, sizeof level, nullptr, 0, nullptr);
    case IOCTL_OLMARDC_SET_POLICY_STAMP:
        return t.DeviceIoControl(handle, code, &stamp, sizeof stamp, nullptr, 0, nullptr);
    default:
        return t.DeviceIoControl(handle, code, nullptr, 0, nullptr, 0, nullptr);
    }
}

constexpr ULONG kAllControls[] = {IOCTL_OLMARDC_SERVICE_START, IOCTL_OLMARDC_SERVICE_STOP,
                                  IOCTL_OLMARDC_GET_REQUEST,   IOCTL_OLMARDC_SET_ACTION,
                                  IOCTL_OLMARDC_SET_LOG_LEVEL, IOCTL_OLMARDC_SET_POLICY_STAMP,
                                  IOCTL_OLMARDC_RESET_DEVICES};

std::string Hex(ULONG value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(value));
    return text;
}

class ServiceOwnershipTest : public ServiceChannelTest {
protected:
    // A query about the fixture's keyboard reaches Service, whose answer is taken.
    void ExpectServiceAnswersAQuery(ServiceProcess& service)
    {
        ASSERT_TRUE(control()->ServiceConnected) << "no service to ask";
        NTSTATUS queried = STATUS_PENDING;
        std::thread query = Query(&queried);
        sp::Message message;
        EXPECT_EQ(service.Run([&](winsim::user::Thread& t) {
            return service.Channel().GetMessage(t, &message);
        }),
                  STATUS_SUCCESS);
        EXPECT_EQ(service.Run([&](winsim::user::Thread& t) {
            return service.Channel().Reply(t,
                                           sp::ActionReply(message.eventId, USB_ACTION_BLOCK, 2));
        }),
                  STATUS_SUCCESS);
        query.join();
        EXPECT_EQ(queried, STATUS_SUCCESS);
        EXPECT_EQ(entry_->entry.Action, ULONG(USB_ACTION_BLOCK));
        entry_->entry.Action = USB_ACTION_ALLOW;
    }
};

// An admin tool or a second instance opens the control device while the service runs: its
// start fails and changes nothing, the service's own controls are refused to it, the
// setters are not, and its close leaves the service connected.
TEST_F(ServiceOwnershipTest, AnotherOpenNeitherStartsNorDrivesNorDisconnectsTheService)
{
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    ServiceProcess tool(TokenKind::Administrator);
    ASSERT_EQ(tool.Open(), STATUS_SUCCESS);
    struct Case {
        ULONG code;
        NTSTATUS expected;
    } cases[] = {
        {IOCTL_OLMARDC_SERVICE_START, STATUS_DEVICE_BUSY},
        {IOCTL_OLMARDC_GET_REQUEST, STATUS_ACCESS_DENIED},
        {IOCTL_OLMARDC_SET_ACTION, STATUS_ACCESS_DENIED},
        {IOCTL_OLMARDC_SERVICE_STOP, STATUS_ACCESS_DENIED},
        {IOCTL_OLMARDC_SET_LOG_LEVEL, STATUS_SUCCESS},
        {IOCTL_OLMARDC_SET_POLICY_STAMP, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tool.Run([&](winsim::user::Thread& t) {
            return SendControl(t, tool.Channel().Handle(), c.code);
        }),
                  c.expected)
            << "control " << Hex(c.code) << " from another open";
        EXPECT_TRUE(control()->ServiceConnected) << "after " << Hex(c.code);
    }
    winsim::pnp::WaitForQuiet();  // the stamp had the hubs enumerated again
    EXPECT_THAT(Texts(),
                Contains("Service start refused, another handle is connected: 0x80000011"));
    EXPECT_THAT(Texts(),
                Contains("Control 0x00222144 refused, not the service's handle: 0xC0000022"));

    EXPECT_EQ(tool.Close(), STATUS_SUCCESS);
    EXPECT_TRUE(control()->ServiceConnected) << "another open's close disconnected the service";
    EXPECT_THAT(Texts(), Not(Contains("Service closed its handle without stopping")));
    ExpectServiceAnswersAQuery(service);

    // The service's own close still disconnects it.
    EXPECT_EQ(service.Close(), STATUS_SUCCESS);
    EXPECT_FALSE(control()->ServiceConnected);
    EXPECT_THAT(Texts(), Contains("Service closed its handle without stopping"));
}

// Get-requests another open pended while no service ran (an instance that stopped and
// lives on) never carry the service's questions, and its close ends them.
TEST_F(ServiceOwnershipTest, AnotherOpensGetRequestsNeverCarryTheServicesQuestions)
{
    ServiceProcess old(TokenKind::LocalSystem);
    ASSERT_EQ(old.Connect(), STATUS_SUCCESS);
    ASSERT_EQ(old.Stop(), STATUS_SUCCESS);
    ServiceThread oldThread(old.Process());
    std::unique_ptr<sp::PendedRequest> stale;
    oldThread.Do([&](winsim::user::Thread& t) { stale = old.Channel().Pend(t); });
    ASSERT_TRUE(stale->Pending());

    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    ServiceThread serviceThread(service.Process());
    std::unique_ptr<sp::PendedRequest> pended;
    serviceThread.Do([&](winsim::user::Thread& t) { pended = service.Channel().Pend(t); });
    NTSTATUS queried = STATUS_PENDING;
    std::thread query = Query(&queried);
    WaitFor([&] { return !pended->Pending() || !stale->Pending(); });
    bool misdelivered = !stale->Pending();
    if (misdelivered) {
        winsim::clock::Advance(std::chrono::seconds(10));  // nobody can answer it
    } else {
        sp::Message message;
        ASSERT_EQ(pended->Collect(&message), STATUS_SUCCESS);
        EXPECT_EQ(service.Run([&](winsim::user::Thread& t) {
            return service.Channel().Reply(t,
                                           sp::ActionReply(message.eventId, USB_ACTION_BLOCK, 2));
        }),
                  STATUS_SUCCESS);
    }
    query.join();
    ASSERT_FALSE(misdelivered) << "the question went into another open's get-request";
    EXPECT_EQ(queried, STATUS_SUCCESS);

    EXPECT_EQ(old.Close(), STATUS_SUCCESS);
    ASSERT_FALSE(stale->Pending()) << "a closed handle's get-request waits on";
    sp::Message message;
    EXPECT_EQ(stale->Collect(&message), STATUS_CANCELLED);
    EXPECT_TRUE(control()->ServiceConnected);
}

// A stopped instance closes its handle while its thread lives on: its get-requests end
// there and then, so no later message is written into one and lost.
TEST_F(ServiceOwnershipTest, ClosingAHandleEndsItsGetRequests)
{
    ServiceProcess old(TokenKind::LocalSystem);
    ASSERT_EQ(old.Connect(), STATUS_SUCCESS);
    ServiceThread oldThread(old.Process());
    std::unique_ptr<sp::PendedRequest> first, second;
    oldThread.Do([&](winsim::user::Thread& t) {
        first = old.Channel().Pend(t);
        second = old.Channel().Pend(t);
    });
    ASSERT_EQ(old.Stop(), STATUS_SUCCESS);
    EXPECT_TRUE(first->Pending()) << "a stop leaves the get-requests queued";
    EXPECT_EQ(Listed(&control()->PendingIrps), 2u);

    EXPECT_EQ(old.Close(), STATUS_SUCCESS);
    ASSERT_FALSE(first->Pending()) << "a closed handle's get-request waits on";
    ASSERT_FALSE(second->Pending());
    EXPECT_EQ(Listed(&control()->PendingIrps), 0u);
    sp::Message message;
    EXPECT_EQ(first->Collect(&message), STATUS_CANCELLED);
    EXPECT_EQ(second->Collect(&message), STATUS_CANCELLED);

    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    ExpectServiceAnswersAQuery(service);
}

// A handle opened with no access, or the service's own handle duplicated down to none or
// to reading only, drives no control: not even the service's file object stops it so.
TEST_F(ServiceOwnershipTest, AHandleWithoutAccessDrivesNoControl)
{
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    ServiceProcess tool(TokenKind::Administrator);
    HANDLE toolNone = nullptr;
    ASSERT_EQ(tool.Run([&](winsim::user::Thread& t) { return t.Open(kControlPath, 0, &toolNone); }),
              STATUS_SUCCESS);
    HANDLE none = nullptr, readOnly = nullptr;
    ASSERT_EQ(service.Run([&](winsim::user::Thread& t) {
        return t.DuplicateHandle(service.Channel().Handle(), 0, &none);
    }),
              STATUS_SUCCESS);
    ASSERT_EQ(service.Run([&](winsim::user::Thread& t) {
        return t.DuplicateHandle(service.Channel().Handle(), GENERIC_READ, &readOnly);
    }),
              STATUS_SUCCESS);
    struct Opener {
        const char* what;
        ServiceProcess& process;
        HANDLE handle;
    } openers[] = {{"a tool's open with no access", tool, toolNone},
                   {"the service's handle duplicated to no access", service, none},
                   {"the service's handle duplicated to reading", service, readOnly}};
    for (const Opener& o : openers) {
        for (ULONG code : kAllControls) {
            EXPECT_EQ(o.process.Run(
                          [&](winsim::user::Thread& t) { return SendControl(t, o.handle, code); }),
                      STATUS_ACCESS_DENIED)
                << o.what << ", control " << Hex(code);
            EXPECT_TRUE(control()->ServiceConnected) << o.what << ", control " << Hex(code);
        }
    }
    EXPECT_THAT(Texts(),
                Contains("Control 0x00222144 refused, the handle lacks access: 0xC0000022"));
    EXPECT_EQ(service.Run([&](winsim::user::Thread& t) { return t.CloseHandle(none); }),
              STATUS_SUCCESS);
    EXPECT_EQ(service.Run([&](winsim::user::Thread& t) { return t.CloseHandle(readOnly); }),
              STATUS_SUCCESS);
    EXPECT_EQ(tool.Run([&](winsim::user::Thread& t) { return t.CloseHandle(toolNone); }),
              STATUS_SUCCESS);
    EXPECT_TRUE(control()->ServiceConnected);
    ExpectServiceAnswersAQuery(service);

    // Whom the descriptor admits to nothing gets no handle at all, not even one with no access.
    ServiceProcess user(TokenKind::User);
    HANDLE userNone = nullptr;
    EXPECT_EQ(user.Run([&](winsim::user::Thread& t) { return t.Open(kControlPath, 0, &userNone); }),
              STATUS_ACCESS_DENIED);
}

// Only the reply's 16 bytes are read, in place: whatever a sender appends is neither copied
// into pool nor looked at.
TEST_F(ServiceChannelTest, AReplyIsReadInPlaceWhateverFollowsIt)
{
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    NTSTATUS status = STATUS_PENDING;
    std::thread query = Query(&status);
    sp::Message message;
    ASSERT_EQ(service.Run([&](winsim::user::Thread& t) {
        return service.Channel().GetMessage(t, &message);
    }),
              STATUS_SUCCESS);
    std::vector<uint8_t> input(64 * 1024, 0xEE);
    ServiceReply reply = sp::ActionReply(message.eventId, USB_ACTION_BLOCK, 9);
    std::memcpy(input.data(), &reply, sizeof reply);
    winsim::pool::ResetCounters();
    EXPECT_EQ(service.Run([&](winsim::user::Thread& t) {
        return t.DeviceIoControl(service.Channel().Handle(), IOCTL_OLMARDC_SET_ACTION, input.data(),
                                 ULONG(input.size()), nullptr, 0, nullptr);
    }),
              STATUS_SUCCESS);
    query.join();
    EXPECT_EQ(winsim::pool::AllocationCount(winsim::pool::Tag("A3kd")), 0u)
        << "the reply was copied into the driver's pool";
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(entry_->entry.Action, ULONG(USB_ACTION_BLOCK));
    EXPECT_EQ(entry_->entry.AnsweredStamp, 9u);
}

// ---------------------------------------------------------------------------------------
// Races: each round lets two parties go at once; either may win, but both must agree on
// the outcome and nothing may be lost.

// The reply arrives as the query's 10 seconds run out: the reply is taken exactly when the
// query returns the answer, and refused exactly when the query timed out.
TEST_F(ServiceChannelTest, AReplyAndTheTimeOutAtOnceAgreeOnTheOutcome)
{
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    ServiceThread thread(service.Process());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::unique_ptr<sp::PendedRequest> pended;
        thread.Do([&](winsim::user::Thread& t) { pended = service.Channel().Pend(t); });
        NTSTATUS status = STATUS_PENDING;
        std::thread query = Query(&status);
        sp::Message message;
        ASSERT_EQ(pended->Collect(&message), STATUS_SUCCESS);
        std::barrier start(2);
        NTSTATUS replied = STATUS_PENDING;
        std::thread replier([&] {
            winsim::user::Thread t(service.Process());
            start.arrive_and_wait();
            replied = service.Channel().Reply(
                t, sp::ActionReply(message.eventId, USB_ACTION_BLOCK, uint32_t(round + 1)));
        });
        start.arrive_and_wait();
        winsim::clock::Advance(std::chrono::seconds(10));
        replier.join();
        query.join();
        if (replied == STATUS_SUCCESS) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(entry_->entry.Action, ULONG(USB_ACTION_BLOCK));
            EXPECT_EQ(entry_->entry.AnsweredStamp, ULONG(round + 1));
        } else {
            EXPECT_EQ(replied, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(entry_->entry.Action, ULONG(USB_ACTION_ALLOW));
        }
        EXPECT_EQ(Listed(&control()->SentRequests), 0u);
    }
}

// The service cancels its get-request as a query is delivered into it: the message either
// reached the service or waits for the next get-request, and the query gets its answer.
TEST_F(ServiceChannelTest, ACancelAndADeliveryAtOnceLoseNoMessage)
{
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    ServiceThread thread(service.Process());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::unique_ptr<sp::PendedRequest> pended;
        thread.Do([&](winsim::user::Thread& t) { pended = service.Channel().Pend(t); });
        std::barrier start(2);
        std::thread canceller([&] {
            winsim::user::Thread t(service.Process());
            start.arrive_and_wait();
            service.Channel().CancelPended(t);
        });
        NTSTATUS status = STATUS_PENDING;
        start.arrive_and_wait();
        std::thread query = Query(&status);
        canceller.join();
        sp::Message message;
        NTSTATUS collected = pended->Collect(&message);
        if (collected == STATUS_CANCELLED) {
            // Parked: the next get-request carries it.
            thread.Do([&](winsim::user::Thread& t) { pended = service.Channel().Pend(t); });
            collected = pended->Collect(&message);
        }
        ASSERT_EQ(collected, STATUS_SUCCESS);
        EXPECT_EQ(message.guid, GuidText(entry_->entry.DeviceGuid));
        EXPECT_EQ(service.Run([&](winsim::user::Thread& t) {
            return service.Channel().Reply(t,
                                           sp::ActionReply(message.eventId, USB_ACTION_BLOCK, 3));
        }),
                  STATUS_SUCCESS);
        query.join();
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(entry_->entry.Action, ULONG(USB_ACTION_BLOCK));
        EXPECT_EQ(Listed(&control()->PendingIrps), 0u);
    }
}

class InstanceIdTest : public ServiceChannelTest {
protected:
    // The entry the driver made for the keyboard in the root hub filter's child list.
    void ListKeyboard()
    {
        hub_ = ExtensionOf(HubFilterOf(RootHub()));
        ASSERT_NE(hub_, nullptr);
        PLIST_ENTRY children = &hub_->Context->Children;
        for (PLIST_ENTRY l = children->Flink; l != children; l = l->Flink) {
            if (CONTAINING_RECORD(l, ChildEntry, Link)->ChildPdo == keyboard_) {
                listed_ = CONTAINING_RECORD(l, ChildEntry, Link);
            }
        }
        ASSERT_NE(listed_, nullptr);
    }
    NTSTATUS GetInstanceId(UNICODE_STRING* id, PDEVICE_OBJECT pdo = nullptr)
    {
        return OlmarDcGetInstanceId()(pdo ? pdo : keyboard_, id);
    }

    DeviceExtension* hub_ = nullptr;
    ChildEntry* listed_ = nullptr;
};

TEST_F(InstanceIdTest, AnUnlistedPdoFailsAndSendsNothing)
{
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    // The root hub hangs below its controller, which no hub filter lists.
    UNICODE_STRING id{};
    ASSERT_EQ(GetInstanceId(&id, RootHub()), STATUS_SUCCESS);
    EXPECT_EQ(OlmarDcNotifyInstanceId()(DriverObject(), RootHub(), &id), STATUS_UNSUCCESSFUL);
    ExFreePoolWithTag(id.Buffer, 0);
    EXPECT_THAT(Texts(), Contains(HasSubstr("Failed to get the Device node for Device Object 0x")));
    EXPECT_THAT(Texts(), Contains(HasSubstr("Failed to find device with pdo 0x")));
    EXPECT_EQ(Var<ULONG>("NextEventId"), 0u);
}

// The add-device routine on a device it does not filter: the instance ID, terminator
// counted, goes to the service under the GUID of the device's child entry.
TEST_F(InstanceIdTest, TheAddDeviceRoutineReportsANonHubDeviceByItsInstanceId)
{
    ListKeyboard();
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    std::vector<sp::Message> seen;
    std::mutex seenLock;
    sp::Pump pump(service.Process(), service.Channel(), {}, [&](const sp::Message& m) {
        std::lock_guard lock(seenLock);
        seen.push_back(m);
        return std::optional<ServiceReply>(sp::SuccessReply(m.eventId, true));
    });
    ULONG devices = 0;
    IoEnumerateDeviceObjectList(DriverObject(), nullptr, 0, &devices);
    EXPECT_EQ(DriverObject()->DriverExtension->AddDevice(DriverObject(), keyboard_),
              STATUS_SUCCESS);
    ULONG after = 0;
    IoEnumerateDeviceObjectList(DriverObject(), nullptr, 0, &after);
    EXPECT_EQ(after, devices) << "a device object was made for a keyboard";
    pump.Stop();

    std::string instance = winsim::pnp::FindByPdo(keyboard_)->instancePath;
    std::u16string expected(instance.begin(), instance.end());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].requestType, uint32_t(SVC_REQUEST_INSTANCE_ID));
    EXPECT_EQ(seen[0].guid, GuidText(listed_->DeviceGuid));
    EXPECT_EQ(seen[0].payload.size(), (expected.size() + 1) * 2) << "the NUL is counted";
    EXPECT_EQ(seen[0].InstanceId(), expected);
    EXPECT_THAT(Texts(), Contains("Request Completed"));
    EXPECT_THAT(Texts(), Contains("Update device with Id:" + sp::ToUtf8(seen[0].guid) +
                                  " Instance Id:" + instance));
}

TEST_F(InstanceIdTest, AFalseSuccessFlagFailsTheUpdate)
{
    ListKeyboard();
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    sp::Pump pump(service.Process(), service.Channel(), {}, [&](const sp::Message& m) {
        return std::optional<ServiceReply>(sp::SuccessReply(m.eventId, false));
    });
    UNICODE_STRING id{};
    ASSERT_EQ(GetInstanceId(&id), STATUS_SUCCESS);
    EXPECT_EQ(OlmarDcNotifyInstanceId()(DriverObject(), keyboard_, &id), STATUS_UNSUCCESSFUL);
    ExFreePoolWithTag(id.Buffer, 0);
    EXPECT_THAT(Texts(), Contains("Request Failed"));
}

// While a hub's bus-relations update holds its ChildListLock (the test holds it here, as
// the update would), the search for a PDO waits for it, then finds the entry.
TEST_F(InstanceIdTest, TheSearchWaitsForAHubInTheMiddleOfItsUpdate)
{
    ListKeyboard();
    ServiceProcess& service = Service();
    ASSERT_EQ(service.Connect(), STATUS_SUCCESS);
    ServiceThread thread(service.Process());
    std::unique_ptr<sp::PendedRequest> pended;
    thread.Do([&](winsim::user::Thread& t) { pended = service.Channel().Pend(t); });

    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&hub_->Context->ChildListLock, TRUE);
    UNICODE_STRING id{};
    ASSERT_EQ(GetInstanceId(&id), STATUS_SUCCESS);
    size_t blocked = Blocked();
    NTSTATUS status = STATUS_PENDING;
    std::thread update([&] { status = OlmarDcNotifyInstanceId()(DriverObject(), keyboard_, &id); });
    winsim::clock::WaitUntilBlocked(blocked + 1);
    EXPECT_TRUE(pended->Pending()) << "sent while the hub's update was still running";
    ExReleaseResourceLite(&hub_->Context->ChildListLock);
    KeLeaveCriticalRegion();

    sp::Message message;
    ASSERT_EQ(pended->Collect(&message), STATUS_SUCCESS);
    EXPECT_EQ(message.guid, GuidText(listed_->DeviceGuid));
    EXPECT_EQ(service.Run([&](winsim::user::Thread& t) {
        return service.Channel().Reply(t, sp::SuccessReply(message.eventId, true));
    }),
              STATUS_SUCCESS);
    update.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    ExFreePoolWithTag(id.Buffer, 0);
}

// ---------------------------------------------------------------------------------------
// The lock order holds on the real control device.

using ServiceChannelDeathTest = ServiceChannelTest;

TEST_F(ServiceChannelDeathTest, TakingTheChannelLocksInReverseStopsTheTest)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ExAcquireFastMutex(&control()->SentLock);
            ExAcquireFastMutex(&control()->UnsentLock);
        },
        "lock order of olmardc: UnsentLock acquired while holding SentLock");
}

}  // namespace
}  // namespace olmardc::testing
