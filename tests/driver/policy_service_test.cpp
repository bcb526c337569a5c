// The reference policy service against the driver on the simulated machine: its start
// (open with its token, service-start, get-requests pended, stamp), its answers by its rules
// with the stamp in force, its reply modes and acknowledgements as the driver takes them, its
// log of removals, and its stop and close. Devices are plugged into the machine and the driver
// asks about them itself.
#include <algorithm>
#include <cstdio>

#include "driver/policy_fixture.h"
#include "policy_service/policy_service.h"
#include "service_process/service_process.h"
#include "winsim/win32_host.h"

namespace olmardc::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace ps = olmardc::policy_service;
using namespace std::chrono_literals;
using service_protocol::Error;

// The service is a Win32 program: it sees the driver's statuses as the Win32 errors they map
// to.
constexpr Error kNoError = 0;
Error Win32(NTSTATUS status)
{
    return winsim::win32::NtStatusToWin32Error(status);
}

class PolicyServiceTest : public MachineDriverTest {
protected:
    void SetUp() override
    {
        MachineDriverTest::SetUp();
        winsim::clock::SetAutoAdvance(true);
        controller_ = AddController();
    }
    void TearDown() override
    {
        policy_.reset();
        winsim::clock::SetAutoAdvance(false);
        MachineDriverTest::TearDown();
    }

    service_process::ServiceProcess& Start(ps::Settings settings, Error expected = kNoError,
                                           TokenKind token = TokenKind::LocalSystem)
    {
        ps::Observer observer;
        observer.received = [this](const sp::Message& m) {
            std::lock_guard lock(seenLock_);
            received_.push_back(m);
        };
        observer.replied = [this](const sp::Message&, const ServiceReply& r, Error error) {
            std::lock_guard lock(seenLock_);
            replies_.emplace_back(r, error);
        };
        observer.log = [this](const std::string& line) {
            std::lock_guard lock(seenLock_);
            log_.push_back(line);
        };
        observer.decided = [this](const sp::Message&, const UsbDeviceInfo& device,
                                  const ps::Decision& d, const ps::Rule* rule) {
            std::lock_guard lock(seenLock_);
            decided_.push_back(ps::Product(device) + ": " + ps::ActionName(d.action) + " by " +
                               (d.rule ? std::to_string(*d.rule) : "default") +
                               (rule ? " " + rule->name : ""));
        };
        policy_ =
            std::make_unique<service_process::ServiceProcess>(std::move(settings), observer, token);
        EXPECT_EQ(policy_->Start(), expected);
        Settle();
        return *policy_;
    }

    // Waits until the PnP work and the service's exchanges are done (the virtual clock moves
    // by itself meanwhile).
    void Settle()
    {
        winsim::pnp::WaitForQuiet();
        if (policy_) {
            policy_->WaitIdle();
            // The service's last exchanges can start new PnP work, such as cycling a port after a
            // changed answer, so the PnP manager is waited for again.
            winsim::pnp::WaitForQuiet();
        }
    }
    winsim::pnp::DevnodeInfo PlugSettled(const std::string& port, usb::Model model)
    {
        usb::Plug(port, std::move(model));
        Settle();
        PDEVICE_OBJECT pdo = usb::PortAt(port).pdo;
        auto node = pdo ? winsim::pnp::FindByPdo(pdo) : std::nullopt;
        EXPECT_TRUE(node) << "nothing at " << port;
        // An empty node stands in for a missing device, so the caller's checks go on and fail
        // normally instead of dereferencing nothing.
        return node.value_or(winsim::pnp::DevnodeInfo{});
    }

    size_t PendedIrps()
    {
        // Under the queue's lock: the pump's threads pend and the driver completes meanwhile.
        size_t n = 0;
        auto* extension = ControlExtension();
        KIRQL irql;
        KeAcquireSpinLock(&extension->PendingIrpLock, &irql);
        PLIST_ENTRY head = &extension->PendingIrps;
        for (PLIST_ENTRY l = head->Flink; l != head; l = l->Flink) {
            ++n;
        }
        KeReleaseSpinLock(&extension->PendingIrpLock, irql);
        return n;
    }
    LONG Stamp() { return Var<struct GlobalHubList*>("GlobalHubList")->PolicyStamp; }
    std::vector<std::string> Log()
    {
        std::lock_guard lock(seenLock_);
        return log_;
    }
    // (type, action or success flag, stamp, Win32 error) of each reply, as
    // "type:action@stamp=error".
    std::vector<std::string> Replies()
    {
        std::lock_guard lock(seenLock_);
        std::vector<std::string> out;
        for (const auto& [r, error] : replies_) {
            char text[64];
            std::snprintf(text, sizeof text, "%u:%u@%u=0x%08X", r.ReplyType,
                          r.ReplyType == 1 ? r.u.ActionReply.Action : r.u.SuccessReply.Success,
                          r.ReplyType == 1 ? r.u.ActionReply.PolicyStamp : 0u, unsigned(error));
            out.push_back(text);
        }
        return out;
    }
    std::vector<uint32_t> ReceivedTypes()
    {
        std::lock_guard lock(seenLock_);
        std::vector<uint32_t> out;
        for (const sp::Message& m : received_) {
            out.push_back(m.requestType);
        }
        return out;
    }

    winsim::pnp::RootDeviceHandle controller_ = 0;
    std::unique_ptr<service_process::ServiceProcess> policy_;
    std::mutex seenLock_;
    std::vector<sp::Message> received_;
    std::vector<std::pair<ServiceReply, Error>> replies_;
    std::vector<std::string> log_;
    std::vector<std::string> decided_;  // "product: action by rule-index name"
};

ps::Rule TypeRule(uint32_t type, uint32_t action)
{
    ps::Rule rule;
    rule.match.type = type;
    rule.action = action;
    return rule;
}

// What a blocked device looks like to the PnP manager: hidden, under the driver's own description
// and with no service. The empty node PlugSettled returns for a missing device fails the
// description check, so it does not pass for a blocked one.
bool Masked(const winsim::pnp::DevnodeInfo& node)
{
    return node.hidden && node.description == "OlmarDevCtrl device" && node.service.empty();
}

// A pump's handler: every device blocked, every instance ID acknowledged.
std::optional<ServiceReply> BlockEveryDevice(const service_protocol::Message& m)
{
    if (m.requestType == SVC_REQUEST_INSTANCE_ID) {
        return service_protocol::SuccessReply(m.eventId, true);
    }
    if (!m.ExpectsReply()) {
        return std::nullopt;
    }
    return service_protocol::ActionReply(m.eventId, USB_ACTION_BLOCK, 1);
}

// A development board (a CMSIS-DAP probe, say): a serial port behind an interface
// association, and a drive for its firmware images. Device class EF/02/01.
usb::Model DevelopmentBoard()
{
    usb::InterfaceDef control = Interface(0x02, 0x02, 0x01);
    control.endpoints = {{0x83, usb::TransferType::Interrupt, 16, 8}};
    usb::ConfigurationDef config = Configuration(
        {control, Interface(0x0A, 0x00, 0x00), Interface(0x08, 0x06, 0x50, "Firmware Drive")});
    config.associations = {{0, 2, 0x02, 0x02, 0x01}};
    usb::DeviceDef def = Device(0xEF, 0x02, 0x01, {config});
    def.vid = 0x0D28;
    def.pid = 0x0204;
    def.manufacturer = "ARM";
    def.product = "DAPLink CMSIS-DAP";
    def.serial = "0240000034544E45";
    return usb::BuildModel(def);
}

// A captured phone's descriptors under device class EF/02/01, as phones whose functions
// are grouped by interface associations announce themselves.
usb::Model PhoneWithAssociations(const std::string& capture)
{
    usb::RawDef raw = usb::LoadCapture(CaptureFile(capture)).raw;
    raw.device[4] = 0xEF;
    raw.device[5] = 0x02;
    raw.device[6] = 0x01;
    return usb::RawModel(raw);
}

// The device's children as the PnP manager lists them, with their services.
std::vector<std::string> FunctionsOf(const winsim::pnp::DevnodeInfo& node)
{
    std::vector<std::string> out;
    for (const std::string& path : node.children) {
        auto child = winsim::pnp::Find(path);
        out.push_back(path + " " + (child ? child->service : "?"));
    }
    return out;
}

// The generic parent serves a device of class EF/02/01 as one of class 0: allowed, a board's
// drive runs as a drive. Such a device is therefore described by its interfaces, and a
// policy that blocks its storage or MTP function blocks the whole device before it starts.
TEST_F(PolicyServiceTest, AnAssociationCompositeIsTypedByItsFunctionsAndBlockedByThem)
{
    ps::Settings settings;
    service_process::ServiceProcess& service = Start(settings);
    winsim::pnp::DevnodeInfo board = PlugSettled("xhci0/1", DevelopmentBoard());
    EXPECT_EQ(board.service, "usbccgp");
    EXPECT_EQ(board.state, winsim::pnp::DevnodeState::Started);
    EXPECT_THAT(FunctionsOf(board), Contains(HasSubstr("&MI_02\\")))
        << ::testing::PrintToString(FunctionsOf(board));
    EXPECT_THAT(FunctionsOf(board), Contains(HasSubstr(" USBSTOR")))
        << "the board's drive runs as a drive when allowed";
    usb::Unplug("xhci0/1");
    Settle();

    ASSERT_EQ(service.ChangePolicy(
                  std::nullopt, std::nullopt,
                  std::vector<ps::Rule>{TypeRule(DeviceTypeMassStorage, USB_ACTION_BLOCK),
                                        TypeRule(DeviceTypeWpdStorage, USB_ACTION_BLOCK)}),
              kNoError);
    Settle();
    struct Case {
        const char* what;
        usb::Model model;
        uint32_t type;
    } cases[] = {
        {"development board, a drive", DevelopmentBoard(), DeviceTypeMassStorage},
        {"Galaxy phone, still image (MTP), a modem and ADB",
         PhoneWithAssociations("249_wpd_04e8-6860_Kraken_tooling_section_on_usbswitcher_re.json"),
         DeviceTypeWpdStorage},
        {"Nexus 4 phone, a vendor interface named MTP and ADB",
         PhoneWithAssociations("245_wpd_18d1-4ee2_catapult.json"), DeviceTypeWpdStorage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(seenLock_);
            received_.clear();
        }
        winsim::pnp::DevnodeInfo node = PlugSettled("xhci0/2", c.model);
        std::optional<UsbDeviceInfo> info;
        {
            std::lock_guard lock(seenLock_);
            for (const sp::Message& m : received_) {
                if (m.requestType == SVC_REQUEST_ATTACHED) {
                    info = m.DeviceInfo();
                }
            }
        }
        ASSERT_TRUE(info) << "the service was not asked";
        EXPECT_EQ(info->DeviceDescriptor[4], 0xEF);
        uint32_t type = info->DeviceType;  // a packed field: copied, not bound
        EXPECT_EQ(type, c.type);
        EXPECT_TRUE(Masked(node)) << winsim::pnp::DumpTree();
        EXPECT_NE(node.state, winsim::pnp::DevnodeState::Started);
        EXPECT_TRUE(node.children.empty()) << "no function of the device runs";
        usb::Unplug("xhci0/2");
        Settle();
    }
}

TEST_F(PolicyServiceTest, StartOpensAnnouncesPendsItsGetRequestsAndSendsTheStamp)
{
    ps::Settings settings;
    settings.getRequests = 3;
    settings.policyStamp = 5;
    Start(settings);
    // Fatal, because the next lines dereference the extension.
    ASSERT_NE(ControlExtension(), nullptr);
    EXPECT_EQ(ControlExtension()->ServiceConnected, 1);
    EXPECT_EQ(PendedIrps(), 3u);
    EXPECT_EQ(Stamp(), 5);
    EXPECT_THAT(Log(),
                ElementsAre("Control device open", "Service started",
                            "3 get-request(s) of 896 bytes pended", "Sending policy stamp 5"));
}

TEST_F(PolicyServiceTest, WithStamp0ItSendsNoneAndIsNotAsked)
{
    ps::Settings settings;
    settings.policyStamp = 0;
    Start(settings);
    EXPECT_EQ(Stamp(), 0);
    EXPECT_THAT(Log(), Not(Contains(HasSubstr("policy stamp"))));
    PlugSettled("xhci0/2", Keyboard());
    // Checks for the attach query alone, so other kinds of message would not fail the test.
    EXPECT_THAT(ReceivedTypes(), Not(Contains(uint32_t(SVC_REQUEST_ATTACHED))));
}

TEST_F(PolicyServiceTest, AUserAccountIsRefusedTheControlDevice)
{
    Start({}, Win32(STATUS_ACCESS_DENIED), TokenKind::User);
    EXPECT_EQ(ControlExtension()->ServiceConnected, 0);
    EXPECT_THAT(Log(),
                ElementsAre("Opening the control device failed: error 5 (ERROR_ACCESS_DENIED)"));
    EXPECT_FALSE(policy_->IsOpen());
}

TEST_F(PolicyServiceTest, TooSmallGetRequestsAreRefusedAndTheirThreadsEnd)
{
    ps::Settings settings;
    settings.getRequests = 1;
    settings.outputBuffer = SERVICE_IRP_MIN_OUTPUT - 1;
    Start(settings);
    EXPECT_EQ(PendedIrps(), 0u);
    EXPECT_THAT(Log(), Contains("Get-request failed: error 122 (ERROR_INSUFFICIENT_BUFFER); this "
                                "service thread ends"));
    EXPECT_THAT(Texts(), Contains("Output buffer size smaller than required"));
}

// With one get-request, every message after the first needs the request pended anew.
TEST_F(PolicyServiceTest, AnswersEachQueryByItsRulesWithTheStampInForceAndPendsAgain)
{
    ps::Settings settings;
    settings.getRequests = 1;
    settings.policyStamp = 4;
    settings.rules.rules = {TypeRule(DeviceTypeMassStorage, USB_ACTION_BLOCK),
                            TypeRule(DeviceTypeOther, USB_ACTION_RESTRICT)};
    service_process::ServiceProcess& service = Start(settings);

    EXPECT_EQ(PlugSettled("xhci0/1", Keyboard()).service, "HidUsb") << "restricted: it works";
    EXPECT_TRUE(Masked(PlugSettled("xhci0/2", FlashDrive()))) << "blocked";
    EXPECT_THAT(Replies(), ElementsAre("1:3@4=0x00000000", "1:2@4=0x00000000"));
    EXPECT_EQ(PendedIrps(), 1u);

    // Blocked from now on, both: the keyboard's answer changes, so its port is cycled.
    EXPECT_EQ(service.ChangePolicy(std::nullopt, USB_ACTION_BLOCK, std::vector<ps::Rule>{}),
              kNoError);
    EXPECT_EQ(Stamp(), 5) << "the next stamp";
    Settle();
    auto keyboard = winsim::pnp::FindByPdo(usb::PortAt("xhci0/1").pdo);
    ASSERT_TRUE(keyboard);
    EXPECT_TRUE(Masked(*keyboard));
    std::vector<std::string> replies = Replies();
    EXPECT_EQ(std::count(replies.begin(), replies.end(), "1:2@5=0x00000000"), 3)
        << "both asked again, and the keyboard anew when it came back";
    EXPECT_EQ(PendedIrps(), 1u);
    EXPECT_THAT(ReceivedTypes(), Contains(uint32_t(SVC_REQUEST_REQUERY)));
}

TEST_F(PolicyServiceTest, IgnoredQueriesTimeOutInTheDriverAndLeaveTheDeviceAllowed)
{
    ps::Settings settings;
    settings.replies = ps::Settings::Replies::Ignore;
    // With block as the default, a reply that did get through would mask the keyboard. Finding it
    // at work therefore shows that the time-out decided.
    settings.rules.defaultAction = USB_ACTION_BLOCK;
    Start(settings);
    // Taken after Start has settled, so the time measured covers plugging the keyboard in and not
    // the service's start.
    auto before = winsim::clock::Now();
    EXPECT_EQ(PlugSettled("xhci0/2", Keyboard()).service, "HidUsb");
    EXPECT_GE(winsim::clock::Now() - before, 10s);
    EXPECT_THAT(Texts(), Contains("Request timed out"));
    EXPECT_THAT(ReceivedTypes(), Contains(uint32_t(SVC_REQUEST_ATTACHED)));
    EXPECT_THAT(Replies(), IsEmpty());
}

// A service that answers "block" after the given delay. The stamp keeps its default, which is the
// 1 in the replies expected below.
ps::Settings Delayed(std::chrono::nanoseconds delay)
{
    ps::Settings settings;
    settings.replies = ps::Settings::Replies::Delay;
    settings.replyDelay = delay;
    settings.rules.defaultAction = USB_ACTION_BLOCK;
    return settings;
}

TEST_F(PolicyServiceTest, ADelayedReplyWithinTheTimeOutIsTaken)
{
    Start(Delayed(3s));
    auto before = winsim::clock::Now();
    EXPECT_TRUE(Masked(PlugSettled("xhci0/2", Keyboard())));
    EXPECT_GE(winsim::clock::Now() - before, 3s);
    // The upper bound rules out the driver's 10-second time-out; the reply itself ended the wait.
    EXPECT_LT(winsim::clock::Now() - before, 10s);
    EXPECT_THAT(Replies(), ElementsAre("1:2@1=0x00000000"));
}

TEST_F(PolicyServiceTest, AReplyDelayedPastTheTimeOutIsRefusedAndTheDeviceAllowed)
{
    Start(Delayed(12s));
    EXPECT_EQ(PlugSettled("xhci0/2", Keyboard()).service, "HidUsb");
    // STATUS_INVALID_PARAMETER from the driver, ERROR_INVALID_PARAMETER to the service.
    ASSERT_EQ(Win32(STATUS_INVALID_PARAMETER), 0x57u);
    EXPECT_THAT(Replies(), ElementsAre("1:2@1=0x00000057"));
    EXPECT_THAT(Log(), Contains("Reply to event 1 refused: error 87 (ERROR_INVALID_PARAMETER)"));
    EXPECT_THAT(Texts(), Contains("Request event id:1 not found or timed out"));
}

// A flash drive gets no hub filter: the driver tells the service its instance ID.
TEST_F(PolicyServiceTest, InstanceIdsAreAcknowledgedWithTheConfiguredFlag)
{
    for (bool success : {true, false}) {
        SCOPED_TRACE(success ? "success" : "failure");
        ps::Settings settings;
        settings.instanceIdSuccess = success;
        Start(settings);
        PlugSettled("xhci0/2", FlashDrive());
        EXPECT_THAT(ReceivedTypes(), Contains(uint32_t(SVC_REQUEST_INSTANCE_ID)));
        // "3:1@0" and "3:0@0" differ, so the reply recorded in the first round cannot satisfy the
        // second.
        EXPECT_THAT(Replies(),
                    Contains(std::string("3:") + (success ? "1" : "0") + "@0=0x00000000"));
        EXPECT_THAT(Texts(), Contains(success ? "Request Completed" : "Request Failed"));
        // The service ends before the drive is unplugged, so it does not see this removal, and the
        // port is free for the next round.
        policy_.reset();
        usb::Unplug("xhci0/2");
        Settle();
    }
}

TEST_F(PolicyServiceTest, RemovalsAreLoggedAndNotAnswered)
{
    Start({});
    PlugSettled("xhci0/2", Keyboard());
    // Counted once the plug-in has settled, so a reply to the removal would show as a difference.
    size_t replies = Replies().size();
    usb::Unplug("xhci0/2");
    Settle();
    // The 36 characters between the braces are a GUID's 32 hex digits and 4 hyphens; the vendor
    // and product IDs follow.
    EXPECT_THAT(Log(),
                Contains(::testing::MatchesRegex(
                    "Device removed: \\{[0-9A-F-]{36}\\} 046d:c31c Logitech USB Keyboard, other")));
    EXPECT_EQ(Replies().size(), replies);
}

TEST_F(PolicyServiceTest, StopEndsTheServiceButKeepsTheRequestsAndCloseCancelsThem)
{
    service_process::ServiceProcess& service = Start({});
    EXPECT_EQ(service.Stop(), kNoError);
    EXPECT_EQ(ControlExtension()->ServiceConnected, 0);
    EXPECT_EQ(PendedIrps(), 2u);
    PlugSettled("xhci0/2", Keyboard());
    EXPECT_THAT(Texts(), Contains("Olmar service not running"));
    EXPECT_THAT(ReceivedTypes(), IsEmpty());

    EXPECT_EQ(service.Start(), kNoError) << "started again on the same handle";
    Settle();  // the stamp it sends has the keyboard asked about
    EXPECT_EQ(PendedIrps(), 2u) << "the requests still pended serve";
    PlugSettled("xhci0/3", Keyboard());
    EXPECT_THAT(ReceivedTypes(), Contains(uint32_t(SVC_REQUEST_ATTACHED)));

    EXPECT_EQ(service.Shutdown(), kNoError);
    EXPECT_EQ(ControlExtension()->ServiceConnected, 0);
    EXPECT_EQ(PendedIrps(), 0u);
    EXPECT_FALSE(service.IsOpen());
    EXPECT_THAT(Texts(), Not(Contains("Service closed its handle without stopping")));
    EXPECT_THAT(Log(), Contains("Control device closed"));
}

TEST_F(PolicyServiceTest, SetsTheDriversLogLevelAndResetsItsHubs)
{
    service_process::ServiceProcess& service = Start({});
    EXPECT_EQ(service.SetLogLevel(3), kNoError);
    EXPECT_EQ(Var<LONG>("CurrentLogLevel"), 3);
    // The same hubs reset again, by the driver's own routine, give the same answer.
    Error error = service.ResetDevices();
    Settle();
    EXPECT_EQ(error, Win32(Fn<decltype(OlmarDcResetAllHubs)>("OlmarDcResetAllHubs")()));
    EXPECT_THAT(Log(), Contains("Resetting devices"));
    service.Close();
    EXPECT_EQ(service.SetLogLevel(1), Win32(STATUS_INVALID_HANDLE));
}

// The driver completes a get-request with STATUS_NO_MEMORY when it cannot build the message
// (here its GUID text fails). The service pends another after a short back-off, so the
// queries that follow are answered in time and a blocked stick stays blocked when asked again.
TEST_F(PolicyServiceTest, AFailedDeliveryIsPendedAgainAndTheNextQueriesAreAnswered)
{
    ps::Settings settings;
    settings.getRequests = 1;
    settings.rules.rules = {TypeRule(DeviceTypeMassStorage, USB_ACTION_BLOCK)};
    service_process::ServiceProcess& service = Start(settings);
    ASSERT_TRUE(Masked(PlugSettled("xhci0/1", Flash("SER00001"))));

    winsim::faults::FailRoutineCalledBy("olmardc.so", "RtlStringFromGUID", STATUS_NO_MEMORY, 1);
    PlugSettled("xhci0/2", Flash("SER00002"));  // the delivery of its query fails
    auto failures = winsim::faults::InjectedFailures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_THAT(failures[0].site, HasSubstr("OlmarDcCompleteServiceIrp"));
    EXPECT_THAT(Log(), Contains("Get-request failed: error 8 (ERROR_NOT_ENOUGH_MEMORY); pending "
                                "another in 5 ms"));
    ASSERT_EQ(PendedIrps(), 1u) << "the service no longer keeps a get-request pended";

    auto before = winsim::clock::Now();
    EXPECT_TRUE(Masked(PlugSettled("xhci0/3", Flash("SER00003"))))
        << "the query after the failed delivery was not answered";
    EXPECT_LT(winsim::clock::Now() - before, 10s);
    EXPECT_EQ(PendedIrps(), 1u);

    EXPECT_EQ(service.ChangePolicy(std::nullopt, std::nullopt, std::nullopt), kNoError);
    Settle();
    auto first = winsim::pnp::FindByPdo(usb::PortAt("xhci0/1").pdo);
    ASSERT_TRUE(first);
    EXPECT_TRUE(Masked(*first)) << "asked again, the blocked stick came back unblocked";
    EXPECT_THAT(Replies(), Contains("1:2@2=0x00000000"));
    EXPECT_THAT(Texts(), Not(Contains("Request timed out no pending IRP found")));
    EXPECT_THAT(Log(), Not(Contains(HasSubstr("this service thread ends"))));
}

// The protocol library's pump does the same for any service built on it.
TEST_F(PolicyServiceTest, ThePumpPendsAgainAfterAFailedDeliveryAndAnswersTheNextQuery)
{
    winsim::user::Process& process = Service().Process();
    std::unique_ptr<service_protocol::Channel> channel;
    std::unique_ptr<service_protocol::Pump> pump;
    ASSERT_EQ(winsim::win32::RunOnThread(process,
                                         [&] {
                                             Error error =
                                                 service_protocol::Channel::Open(&channel);
                                             if (error == kNoError) {
                                                 error = channel->ServiceStart();
                                             }
                                             if (error != kNoError) {
                                                 return error;
                                             }
                                             pump = std::make_unique<service_protocol::Pump>(
                                                 *channel, service_protocol::PumpOptions{},
                                                 BlockEveryDevice);
                                             return channel->SetPolicyStamp(1);
                                         }),
              kNoError);
    Settle();
    ASSERT_TRUE(Masked(PlugSettled("xhci0/1", Flash("SER00001"))));

    winsim::faults::FailRoutineCalledBy("olmardc.so", "RtlStringFromGUID", STATUS_NO_MEMORY, 1);
    PlugSettled("xhci0/2", Flash("SER00002"));
    EXPECT_EQ(winsim::faults::InjectedFailures().size(), 1u);
    // The pump's thread takes the failure in its own time: the plug settles without it.
    WaitFor([&] { return pump->Retries() != 0; });
    EXPECT_EQ(pump->Retries(), 1u);
    ASSERT_EQ(pump->LastFailure(), kNoError) << "a pump thread ended";

    auto before = winsim::clock::Now();
    EXPECT_TRUE(Masked(PlugSettled("xhci0/3", Flash("SER00003"))))
        << "the query after the failed delivery was not answered";
    EXPECT_LT(winsim::clock::Now() - before, 10s);
    winsim::win32::RunOnThread(process, [&] {
        pump.reset();
        return channel->Close();
    });
}

// Every controller unplugged, the driver has no device left once the service has closed its
// handle (a connected service keeps the control device, and the driver, until then): it
// unloads clean. A controller plugged in again loads it afresh, and it works with the service
// as before.
TEST_F(PolicyServiceTest, WithEveryControllerGoneTheDriverUnloadsCleanAndLoadsAfreshForTheNext)
{
    auto second = AddController("xhci1");
    ps::Settings settings;
    settings.rules.rules = {TypeRule(DeviceTypeMassStorage, USB_ACTION_BLOCK)};
    service_process::ServiceProcess& service = Start(settings);
    ASSERT_TRUE(Masked(PlugSettled("xhci0/1", Flash("SER00001"))));

    winsim::machine::RemoveController(controller_);
    winsim::machine::RemoveController(second);
    Settle();
    ASSERT_TRUE(DriverLoaded()) << "unloaded under the connected service's control device";
    EXPECT_NE(Control(), nullptr);
    EXPECT_EQ(Var<LONG>("StartedHubCount"), 0);

    EXPECT_EQ(service.Shutdown(), kNoError);
    winsim::pnp::WaitForQuiet();
    EXPECT_FALSE(DriverLoaded()) << "the driver stayed loaded without a device";
    ASSERT_FALSE(Texts().empty());
    EXPECT_EQ(Texts().back(), "Driver unload!");
    EXPECT_TRUE(winsim::pool::OutstandingFor("olmardc.so").empty());
    EXPECT_EQ(NamedControlDevice(), nullptr);
    EXPECT_FALSE(LinkExists());

    controller_ = winsim::machine::PlugControllerAgain("xhci0");
    ASSERT_TRUE(DriverLoaded());
    EXPECT_NE(Control(), nullptr);
    EXPECT_EQ(Var<LONG>("StartedHubCount"), 1) << "counted afresh";
    EXPECT_EQ(Var<ULONG>("NextEventId"), 0u);
    EXPECT_NE(usb::RootHubPdo("xhci0"), nullptr);
    EXPECT_EQ(usb::RootHubPdo("xhci1"), nullptr) << "the other controller stays unplugged";

    EXPECT_EQ(service.Start(), kNoError);
    Settle();
    EXPECT_TRUE(Masked(PlugSettled("xhci0/1", Flash("SER00001"))))
        << "the stick is not blocked under the driver loaded afresh";
    EXPECT_TRUE(Masked(PlugSettled("xhci0/2", Flash("SER00002"))));
}

// Whoever logs the service's answers learns which rule decided each device.
TEST_F(PolicyServiceTest, EachAnswerNamesTheRuleThatDecidedIt)
{
    ps::Settings settings;
    settings.rules.rules = {TypeRule(DeviceTypeOther, USB_ACTION_RESTRICT),
                            TypeRule(DeviceTypeMassStorage, USB_ACTION_BLOCK)};
    settings.rules.rules[1].name = "sticks";
    settings.rules.defaultAction = USB_ACTION_ALLOW;
    Start(settings);
    PlugSettled("xhci0/1", Keyboard());
    PlugSettled("xhci0/2", FlashDrive());
    std::lock_guard lock(seenLock_);
    EXPECT_THAT(decided_, Contains("USB Keyboard: restrict by 0 "));
    EXPECT_THAT(decided_, Contains(HasSubstr(": block by 1 sticks")));
    EXPECT_EQ(ps::DecidedBy(settings.rules, {USB_ACTION_BLOCK, 1}), "rule 2 (sticks)");
    EXPECT_EQ(ps::DecidedBy(settings.rules, {USB_ACTION_RESTRICT, 0}), "rule 1");
    EXPECT_EQ(ps::DecidedBy(settings.rules, {USB_ACTION_ALLOW, std::nullopt}), "the default");
}

// While one service is connected, another process that opens the control device through the
// Win32 API is refused the service's own controls: it sees the driver's refusals as Win32
// errors, and its get-requests are not worth pending again.
TEST_F(PolicyServiceTest, ASecondOpenerIsRefusedTheServicesControlsWithWin32Errors)
{
    Start({});
    winsim::user::Process tool(TokenKind::Administrator, "olmartool.exe");
    std::unique_ptr<service_protocol::Channel> channel;
    ASSERT_EQ(
        winsim::win32::RunOnThread(tool, [&] { return service_protocol::Channel::Open(&channel); }),
        kNoError);
    struct Case {
        const char* what;
        std::function<Error()> call;
        NTSTATUS driver;  // what the driver answers
    } cases[] = {
        {"service start", [&] { return channel->ServiceStart(); }, STATUS_DEVICE_BUSY},
        {"service stop", [&] { return channel->ServiceStop(); }, STATUS_ACCESS_DENIED},
        {"get-request",
         [&] {
             service_protocol::Message message;
             return channel->Receive(&message);
         },
         STATUS_ACCESS_DENIED},
        {"reply", [&] { return channel->Reply(service_protocol::ActionReply(1, 2, 1)); },
         STATUS_ACCESS_DENIED},
        {"log level", [&] { return channel->SetLogLevel(3); }, STATUS_SUCCESS},
    };
    ASSERT_EQ(Win32(STATUS_DEVICE_BUSY), 170u) << "ERROR_BUSY";
    ASSERT_EQ(Win32(STATUS_ACCESS_DENIED), 5u) << "ERROR_ACCESS_DENIED";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(winsim::win32::RunOnThread(tool, c.call), Win32(c.driver));
        EXPECT_EQ(ControlExtension()->ServiceConnected, 1);
    }
    EXPECT_FALSE(service_protocol::WorthPendingAgain(Win32(STATUS_ACCESS_DENIED)));
    EXPECT_EQ(winsim::win32::RunOnThread(tool, [&] { return channel->Close(); }), kNoError);

    // A second policy service fails its start the same way, and says so.
    std::vector<std::string> logged;
    ps::Observer observer;
    observer.log = [&](const std::string& line) { logged.push_back(line); };
    service_process::ServiceProcess logging({}, observer, TokenKind::Administrator);
    EXPECT_EQ(logging.Start(), Win32(STATUS_DEVICE_BUSY));
    EXPECT_THAT(logged, Contains("Service start failed: error 170 (ERROR_BUSY)"));
    EXPECT_EQ(PendedIrps(), 2u) << "the first service's get-requests, and no other's";
}

// While this service is stopped another open becomes the service; this one's get-requests,
// cancelled by someone else, are pended again and refused (not its handle's to ask), and
// its threads end. Once the other open has gone, a start must pend afresh: connected with
// nothing pended, it would leave every query and notice waiting in the driver.
TEST_F(PolicyServiceTest, AStartAfterItsThreadsWereRefusedPendsItsGetRequestsAgain)
{
    service_process::ServiceProcess& service = Start({});
    ASSERT_EQ(service.Stop(), kNoError);
    winsim::user::Process tool(TokenKind::LocalSystem, "olmartool.exe");
    std::unique_ptr<service_protocol::Channel> channel;
    ASSERT_EQ(
        winsim::win32::RunOnThread(tool,
                                   [&] {
                                       Error error = service_protocol::Channel::Open(&channel);
                                       return error != kNoError ? error : channel->ServiceStart();
                                   }),
        kNoError);
    // The service's own get-requests, cancelled from outside it (an IoCancelIrp of the
    // machine's; no Win32 call cancels another process's requests).
    std::vector<PIRP> irps;
    {
        auto* extension = ControlExtension();
        KIRQL irql;
        KeAcquireSpinLock(&extension->PendingIrpLock, &irql);
        for (PLIST_ENTRY l = extension->PendingIrps.Flink; l != &extension->PendingIrps;
             l = l->Flink) {
            irps.push_back(CONTAINING_RECORD(l, IRP, Tail.Overlay.ListEntry));
        }
        KeReleaseSpinLock(&extension->PendingIrpLock, irql);
    }
    ASSERT_EQ(irps.size(), 2u);
    for (PIRP irp : irps) {
        IoCancelIrp(irp);
    }
    Settle();
    std::vector<std::string> log = Log();
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "Get-request failed: error 5 (ERROR_ACCESS_DENIED); this service thread "
                         "ends"),
              2);
    EXPECT_EQ(PendedIrps(), 0u);
    EXPECT_EQ(winsim::win32::RunOnThread(tool, [&] { return channel->Close(); }), kNoError);

    EXPECT_EQ(service.Start(), kNoError);
    Settle();
    EXPECT_EQ(PendedIrps(), 2u) << "its threads started again";
    PlugSettled("xhci0/2", Keyboard());
    EXPECT_THAT(ReceivedTypes(), Contains(uint32_t(SVC_REQUEST_ATTACHED)));
    EXPECT_THAT(Replies(), ElementsAre("1:1@1=0x00000000"));
    EXPECT_THAT(Texts(), Not(Contains("Request timed out no pending IRP found")));
}

// The pump's stop ends its get-requests through CancelIoEx on the handle it keeps open: none
// is pended again, no thread counts a failure, and the service stays connected. A
// cancellation nobody asked for reads as ERROR_OPERATION_ABORTED and is worth pending
// again; a get-request that goes while still pending is cancelled and waited for.
TEST_F(PolicyServiceTest, StoppingThePumpCancelsItsGetRequestsAndKeepsTheHandle)
{
    winsim::user::Process& process = Service().Process();
    std::unique_ptr<service_protocol::Channel> channel;
    std::unique_ptr<service_protocol::Pump> pump;
    service_protocol::PumpOptions options;
    options.pendedPerThread = 3;
    ASSERT_EQ(winsim::win32::RunOnThread(process,
                                         [&] {
                                             Error error =
                                                 service_protocol::Channel::Open(&channel);
                                             if (error == kNoError) {
                                                 error = channel->ServiceStart();
                                             }
                                             if (error == kNoError) {
                                                 pump = std::make_unique<service_protocol::Pump>(
                                                     *channel, options, BlockEveryDevice);
                                             }
                                             return error;
                                         }),
              kNoError);
    WaitFor([&] { return PendedIrps() == 3; });
    winsim::win32::RunOnThread(process, [&] {
        pump->Stop();
        return 0u;
    });
    EXPECT_EQ(PendedIrps(), 0u);
    EXPECT_EQ(pump->Retries(), 0u) << "the stop's own cancellation was pended again";
    EXPECT_EQ(pump->LastFailure(), kNoError);
    EXPECT_EQ(ControlExtension()->ServiceConnected, 1);

    ASSERT_EQ(Win32(STATUS_CANCELLED), 995u) << "ERROR_OPERATION_ABORTED";
    winsim::win32::RunOnThread(process, [&] {
        auto cancelled = channel->Pend();
        EXPECT_EQ(cancelled->Sent(), 997u) << "ERROR_IO_PENDING";
        EXPECT_TRUE(cancelled->Pending());
        EXPECT_EQ(channel->CancelPended(), kNoError);
        service_protocol::Message message;
        EXPECT_EQ(cancelled->Collect(&message), Win32(STATUS_CANCELLED));
        {
            auto dropped = channel->Pend();
            EXPECT_EQ(PendedIrps(), 1u);
        }
        EXPECT_EQ(PendedIrps(), 0u) << "a get-request dropped while pending was left out";
        return 0u;
    });
    EXPECT_TRUE(service_protocol::WorthPendingAgain(Win32(STATUS_CANCELLED)));
    EXPECT_EQ(winsim::win32::RunOnThread(process,
                                         [&] {
                                             pump.reset();
                                             Error error = channel->ServiceStop();
                                             channel.reset();
                                             return error;
                                         }),
              kNoError);
    EXPECT_EQ(ControlExtension()->ServiceConnected, 0);
    EXPECT_THAT(Texts(), Not(Contains("Service closed its handle without stopping")));
}

}  // namespace
}  // namespace olmardc::testing
