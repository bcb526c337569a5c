// The reference policy service against the driver on the simulated machine: its start
// (open with its token, service-start, get-requests pended, stamp), its answers by its rules
// with the stamp in force, its reply modes and acknowledgements as the driver sees them, its
// log of removals, and its stop and close. Queries come from the driver's query routine on a
// hand-made child entry: the bus-relations update that asks them is not part of these tests.
#include <cstring>

#include "driver/machine_fixture.h"
#include "policy_service/policy_service.h"

namespace olmardc::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace ps = olmardc::policy_service;
using namespace std::chrono_literals;

class PolicyServiceTest : public MachineDriverTest {
protected:
    void SetUp() override
    {
        MachineDriverTest::SetUp();
        winsim::clock::SetAutoAdvance(true);
        AddController();
        keyboard_ = Plug("xhci0/2", Keyboard());
        ASSERT_EQ(OlmarDcGetUsbDeviceInfo()(keyboard_, &info_), STATUS_SUCCESS);
        entry_ = std::make_unique<TestEntry>(info_, keyboard_);
    }
    void TearDown() override
    {
        policy_.reset();
        if (listed_) {
            RemoveEntryList(&entry_->entry.Link);
        }
        if (info_ != nullptr) {
            ExFreePoolWithTag(info_, 0);
        }
        winsim::clock::SetAutoAdvance(false);
        MachineDriverTest::TearDown();
    }

    ps::PolicyService& Start(ps::Settings settings, NTSTATUS expected = STATUS_SUCCESS)
    {
        ps::Observer observer;
        observer.received = [this](const sp::Message& m) {
            std::lock_guard lock(seenLock_);
            received_.push_back(m);
        };
        observer.replied = [this](const sp::Message&, const ServiceReply& r, NTSTATUS status) {
            std::lock_guard lock(seenLock_);
            replies_.emplace_back(r, status);
        };
        observer.log = [this](const std::string& line) {
            std::lock_guard lock(seenLock_);
            log_.push_back(line);
        };
        policy_ = std::make_unique<ps::PolicyService>(std::move(settings), observer);
        EXPECT_EQ(policy_->Start(), expected);
        return *policy_;
    }

    // One query of the keyboard's entry, waited for (the virtual clock moves by itself).
    NTSTATUS Query(BOOLEAN isNew = TRUE)
    {
        winsim::clock::SimThread simulated;
        return OlmarDcQueryUsbAction()(&entry_->entry, isNew);
    }

    size_t PendedIrps()
    {
        size_t n = 0;
        PLIST_ENTRY head = &ControlExtension()->PendingIrps;
        for (PLIST_ENTRY l = head->Flink; l != head; l = l->Flink) {
            ++n;
        }
        return n;
    }
    LONG Stamp() { return Var<struct GlobalHubList*>("GlobalHubList")->PolicyStamp; }
    std::vector<std::string> Log()
    {
        std::lock_guard lock(seenLock_);
        return log_;
    }

    PDEVICE_OBJECT keyboard_ = nullptr;
    UsbDeviceInfo* info_ = nullptr;
    std::unique_ptr<TestEntry> entry_;
    bool listed_ = false;
    std::unique_ptr<ps::PolicyService> policy_;
    std::mutex seenLock_;
    std::vector<sp::Message> received_;
    std::vector<std::pair<ServiceReply, NTSTATUS>> replies_;
    std::vector<std::string> log_;
};

ps::Rule TypeRule(uint32_t type, uint32_t action)
{
    ps::Rule rule;
    rule.match.type = type;
    rule.action = action;
    return rule;
}

TEST_F(PolicyServiceTest, StartOpensAnnouncesPendsItsGetRequestsAndSendsTheStamp)
{
    ps::Settings settings;
    settings.getRequests = 3;
    settings.policyStamp = 5;
    Start(settings);
    ASSERT_NE(ControlExtension(), nullptr);
    EXPECT_EQ(ControlExtension()->ServiceConnected, 1);
    EXPECT_EQ(PendedIrps(), 3u);
    EXPECT_EQ(Stamp(), 5);
    EXPECT_THAT(Log(),
                ElementsAre("Control device open", "Service started",
                            "3 get-request(s) of 896 bytes pended", "Sending policy stamp 5"));
}

TEST_F(PolicyServiceTest, AStampOf0IsNotSent)
{
    ps::Settings settings;
    settings.policyStamp = 0;
    Start(settings);
    EXPECT_EQ(Stamp(), 0);
    EXPECT_THAT(Log(), Not(Contains(HasSubstr("policy stamp"))));
}

TEST_F(PolicyServiceTest, AUserAccountIsRefusedTheControlDevice)
{
    ps::Settings settings;
    settings.token = TokenKind::User;
    Start(settings, STATUS_ACCESS_DENIED);
    EXPECT_EQ(ControlExtension()->ServiceConnected, 0);
    EXPECT_THAT(Log(), ElementsAre("Opening the control device failed: 0xC0000022"));
    EXPECT_FALSE(policy_->IsOpen());
}

TEST_F(PolicyServiceTest, TooSmallGetRequestsAreRefusedAndTheirThreadsEnd)
{
    ps::Settings settings;
    settings.getRequests = 1;
    settings.outputBuffer = SERVICE_IRP_MIN_OUTPUT - 1;
    Start(settings);
    policy_->WaitIdle();
    EXPECT_EQ(PendedIrps(), 0u);
    EXPECT_THAT(Log(), Contains("Get-request failed: 0xC0000023; this service thread ends"));
    EXPECT_THAT(Texts(), Contains("Output buffer size smaller than required"));
}

// With one get-request, every answer after the first needs the request pended anew.
TEST_F(PolicyServiceTest, AnswersEachQueryByItsRulesWithTheStampInForceAndPendsAgain)
{
    ps::Settings settings;
    settings.getRequests = 1;
    settings.policyStamp = 4;
    settings.rules.rules = {TypeRule(DeviceTypeMassStorage, USB_ACTION_BLOCK),
                            TypeRule(DeviceTypeOther, USB_ACTION_RESTRICT)};
    ps::PolicyService& service = Start(settings);

    EXPECT_EQ(Query(), STATUS_SUCCESS);
    EXPECT_EQ(entry_->entry.Action, ULONG(USB_ACTION_RESTRICT));
    EXPECT_EQ(entry_->entry.AnsweredStamp, 4u);
    service.WaitIdle();
    EXPECT_EQ(PendedIrps(), 1u);

    std::vector<ps::Rule> none;
    EXPECT_EQ(service.ChangePolicy(std::nullopt, USB_ACTION_BLOCK, none), STATUS_SUCCESS);
    EXPECT_EQ(Stamp(), 5) << "the next stamp";
    EXPECT_EQ(Query(FALSE), STATUS_SUCCESS);
    EXPECT_EQ(entry_->entry.Action, ULONG(USB_ACTION_BLOCK)) << "the new default";
    EXPECT_EQ(entry_->entry.AnsweredStamp, 5u);

    EXPECT_EQ(service.ChangePolicy(9, std::nullopt, std::nullopt), STATUS_SUCCESS);
    EXPECT_EQ(Stamp(), 9);
    EXPECT_EQ(Query(FALSE), STATUS_SUCCESS);
    EXPECT_EQ(entry_->entry.AnsweredStamp, 9u);
    service.WaitIdle();
    EXPECT_EQ(PendedIrps(), 1u);

    std::lock_guard lock(seenLock_);
    ASSERT_EQ(received_.size(), 3u);
    EXPECT_EQ(received_[0].requestType, uint32_t(SVC_REQUEST_ATTACHED));
    EXPECT_EQ(received_[1].requestType, uint32_t(SVC_REQUEST_REQUERY));
    ASSERT_EQ(replies_.size(), 3u);
    for (const auto& [reply, status] : replies_) {
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(reply.ReplyType, 1u);
    }
}

TEST_F(PolicyServiceTest, IgnoredQueriesTimeOutInTheDriverAndLeaveTheDeviceAllowed)
{
    ps::Settings settings;
    settings.replies = ps::Settings::Replies::Ignore;
    settings.rules.defaultAction = USB_ACTION_BLOCK;
    Start(settings);
    auto before = winsim::clock::Now();
    EXPECT_EQ(Query(), STATUS_UNSUCCESSFUL);
    EXPECT_GE(winsim::clock::Now() - before, 10s);
    EXPECT_EQ(entry_->entry.Action, ULONG(USB_ACTION_ALLOW));
    EXPECT_EQ(entry_->entry.Answered, 0);
    EXPECT_THAT(Texts(), Contains("Request timed out"));
    std::lock_guard lock(seenLock_);
    EXPECT_EQ(received_.size(), 1u);
    EXPECT_THAT(replies_, IsEmpty());
}

// A delay within the driver's 10 seconds is waited for; a longer one comes too late and the
// driver refuses the reply.
TEST_F(PolicyServiceTest, DelayedRepliesAreTakenWithin10SecondsAndRefusedAfter)
{
    ps::Settings settings;
    settings.replies = ps::Settings::Replies::Delay;
    settings.replyDelay = 3s;
    settings.rules.defaultAction = USB_ACTION_BLOCK;
    ps::PolicyService& service = Start(settings);
    auto before = winsim::clock::Now();
    EXPECT_EQ(Query(), STATUS_SUCCESS);
    EXPECT_GE(winsim::clock::Now() - before, 3s);
    EXPECT_LT(winsim::clock::Now() - before, 10s);
    EXPECT_EQ(entry_->entry.Action, ULONG(USB_ACTION_BLOCK));
    policy_.reset();

    settings.replyDelay = 12s;
    Start(settings);
    EXPECT_EQ(Query(FALSE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(entry_->entry.Action, ULONG(USB_ACTION_ALLOW));
    policy_->WaitIdle();  // the late reply goes out
    EXPECT_THAT(Log(), Contains(HasSubstr("refused: 0xC000000D")));
    EXPECT_THAT(Texts(), Contains(HasSubstr("not found or timed out")));
    (void)service;
}

TEST_F(PolicyServiceTest, InstanceIdsAreAcknowledgedWithTheConfiguredFlag)
{
    InsertTailList(&ExtensionOf(HubFilterOf(RootHub()))->Context->Children, &entry_->entry.Link);
    listed_ = true;
    for (bool success : {true, false}) {
        SCOPED_TRACE(success ? "success" : "failure");
        ps::Settings settings;
        settings.instanceIdSuccess = success;
        Start(settings);
        UNICODE_STRING id{};
        ASSERT_EQ(OlmarDcGetInstanceId()(keyboard_, &id), STATUS_SUCCESS);
        NTSTATUS status;
        {
            winsim::clock::SimThread simulated;
            status = OlmarDcNotifyInstanceId()(DriverObject(), keyboard_, &id);
        }
        ExFreePoolWithTag(id.Buffer, 0);
        EXPECT_EQ(status, success ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        EXPECT_THAT(Texts(), Contains(success ? "Request Completed" : "Request Failed"));
        policy_.reset();
    }
}

TEST_F(PolicyServiceTest, RemovalsAreLoggedAndNotAnswered)
{
    Start({});
    UsbDeviceInfo* copy = static_cast<UsbDeviceInfo*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(UsbDeviceInfo), 'dk3A'));
    std::memcpy(copy, info_, sizeof *copy);
    BOOLEAN queued = FALSE;
    EXPECT_EQ(OlmarDcNotifyDeviceRemoval()(copy, &entry_->entry.DeviceGuid, &queued),
              STATUS_SUCCESS);
    if (!queued) {
        ExFreePoolWithTag(copy, 0);
    }
    policy_->WaitIdle();
    EXPECT_THAT(Log(),
                Contains("Device removed: " + sp::ToUtf8(GuidText(entry_->entry.DeviceGuid)) +
                         " 046d:c31c Logitech USB Keyboard, other"));
    std::lock_guard lock(seenLock_);
    EXPECT_THAT(replies_, IsEmpty());
}

TEST_F(PolicyServiceTest, StopEndsTheServiceButKeepsTheRequestsAndCloseCancelsThem)
{
    ps::PolicyService& service = Start({});
    EXPECT_EQ(service.Stop(), STATUS_SUCCESS);
    EXPECT_EQ(ControlExtension()->ServiceConnected, 0);
    EXPECT_EQ(PendedIrps(), 2u);
    EXPECT_EQ(Query(), STATUS_UNSUCCESSFUL) << "no service: fails at once";

    EXPECT_EQ(service.Start(), STATUS_SUCCESS) << "started again on the same handle";
    EXPECT_EQ(PendedIrps(), 2u) << "the requests still pended serve";
    EXPECT_EQ(Query(), STATUS_SUCCESS);

    EXPECT_EQ(service.Shutdown(), STATUS_SUCCESS);
    EXPECT_EQ(ControlExtension()->ServiceConnected, 0);
    EXPECT_EQ(PendedIrps(), 0u);
    EXPECT_FALSE(service.IsOpen());
    EXPECT_THAT(Texts(), Not(Contains("Service closed its handle without stopping")));
    EXPECT_THAT(Log(), Contains("Control device closed"));
}

TEST_F(PolicyServiceTest, SetsTheDriversLogLevelAndResetsItsHubs)
{
    ps::PolicyService& service = Start({});
    EXPECT_EQ(service.SetLogLevel(3), STATUS_SUCCESS);
    EXPECT_EQ(Var<LONG>("CurrentLogLevel"), 3);
    // The same hubs reset again, by the driver's own routine, give the same answer.
    NTSTATUS status = service.ResetDevices();
    EXPECT_EQ(status, Fn<decltype(OlmarDcResetAllHubs)>("OlmarDcResetAllHubs")());
    EXPECT_THAT(Log(), Contains("Resetting devices"));
    service.Close();
    EXPECT_EQ(service.SetLogLevel(1), STATUS_INVALID_HANDLE);
}

}  // namespace
}  // namespace olmardc::testing
