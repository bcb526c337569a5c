// Which PDOs get a hub filter, and which of those count as root hubs: hardware IDs from
// the device property of real devnodes, the registry lists, and the device class.
#include <cstdio>
#include <functional>

#include "driver/usb_fixture.h"

namespace olmardc::testing {
namespace {

using ::testing::Contains;

const std::vector<std::u16string> kStandardRootHub = {u"USB\\ROOT_HUB30&VID8086&PIDA12F&REV0031",
                                                      u"USB\\ROOT_HUB30&VID8086&PIDA12F",
                                                      u"USB\\ROOT_HUB30"};

struct Outcome {
    BOOLEAN filter;
    BOOLEAN root;
};

struct Case {
    const char* name;
    std::vector<std::u16string> rootHubIds;  // empty: the standard USB 3 root hub
    unsigned usb = 3;
    usb::Model device;  // plugged into xhci0/1 and classified; null: the root hub is
    std::function<void()> registry;
    Outcome expected;
    std::vector<Message> shown;
    std::vector<std::string> notShown;
    usb::Model later{};  // given: what the device answers once its hub enumerated it
};

class HubClassifyTest : public UsbDriverTest {
protected:
    Outcome Classify(PDEVICE_OBJECT target)
    {
        Outcome out{};
        out.root = 0x55;
        session_.Clear();
        out.filter = OlmarDcIsUsbHub()(target, &out.root);
        return out;
    }

    void Run(const Case& c)
    {
        SCOPED_TRACE(c.name);
        winsim::registry::Clear();
        if (c.registry) {
            c.registry();
        }
        usb::ControllerConfig controller{"xhci0", c.usb, 4, c.rootHubIds, 0x8086, 0xA12F, 0x31};
        StartMachine(controller);
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        PDEVICE_OBJECT target = !c.device ? RootHub()
                                : c.later ? PlugChanging("xhci0/1", c.device, c.later)
                                          : Plug("xhci0/1", c.device);
        ASSERT_NE(target, nullptr) << pnp::DumpTree();
        Outcome got = Classify(target);
        EXPECT_EQ(got.filter, c.expected.filter);
        EXPECT_EQ(got.root, c.expected.root);
        auto messages = Messages();
        for (const Message& m : c.shown) {
            EXPECT_THAT(messages, Contains(m));
        }
        for (const auto& text : c.notShown) {
            for (const Message& m : messages) {
                EXPECT_EQ(m.text.find(text), std::string::npos) << m.text;
            }
        }
        driver_->Unload();
        winsim::machine::Reset();
    }
};

void Exclusive(std::initializer_list<const char*> ids)
{
    int n = 0;
    for (const char* id : ids) {
        winsim::registry::SetString(kExclusiveHubsKey, "hub" + std::to_string(n++),
                                    std::string(id));
    }
}

void NonStandard(std::initializer_list<std::string> ids)
{
    winsim::registry::SetMultiString(kUsbServiceKey, "NonStandardHWIDs", ids);
}

const Message kRootHub30{"OlmarInfoLog", "Device is USB\\ROOT_HUB30"};

TEST_F(HubClassifyTest, RootHubsAreFilteredAndListedByTheirBareId)
{
    const Case cases[] = {
        {"standard USB 3 root hub",
         {},
         3,
         nullptr,
         nullptr,
         {TRUE, TRUE},
         {kRootHub30},
         {"USB class"}},
        {"its longer IDs listed as exclusive do not count",
         {},
         3,
         nullptr,
         [] {
             Exclusive(
                 {"USB\\ROOT_HUB30&VID8086&PIDA12F&REV0031", "USB\\ROOT_HUB30&VID8086&PIDA12F"});
         },
         {TRUE, TRUE},
         {kRootHub30},
         {"exclusive"}},
        {"the bare ID listed as exclusive",
         {},
         3,
         nullptr,
         [] { Exclusive({"USB\\ROOT_HUB30"}); },
         {FALSE, FALSE},
         {{"OlmarInfoLog", "USB\\ROOT_HUB30 is an exclusive USB hub"}},
         {"Device is", "USB class"}},
        {"an empty exclusive-hub entry names no ID: the list ends at its first empty string",
         {},
         3,
         nullptr,
         [] { winsim::registry::SetString(kExclusiveHubsKey, "empty", std::string()); },
         {TRUE, TRUE},
         {kRootHub30},
         {"exclusive"}},
        {"USB 2 root hub",
         {},
         2,
         nullptr,
         nullptr,
         {TRUE, TRUE},
         {{"OlmarInfoLog", "Device is USB\\ROOT_HUB20"}},
         {}},
        {"USB 1.1 root hub",
         {},
         1,
         nullptr,
         nullptr,
         {TRUE, TRUE},
         {{"OlmarInfoLog", "Device is USB\\ROOT_HUB"}},
         {}},
        {"a root-hub ID in other letter case is judged by its class",
         {u"USB\\Root_Hub30&VID8086&PIDA12F", u"USB\\Root_Hub30"},
         3,
         nullptr,
         [] { Exclusive({"usb\\root_hub30"}); },
         {TRUE, FALSE},
         {{"OlmarInfoLog", "USB class: 9"}},
         {"Device is", "exclusive"}},
        {"an empty hardware-ID list is judged by the class alone",
         {u"", u"USB\\SIM_ROOT"},  // the answer starts with the list's terminator
         3,
         nullptr,
         nullptr,
         {TRUE, FALSE},
         {{"OlmarInfoLog", "USB class: 9"}},
         {}},
    };
    for (const Case& c : cases) {
        Run(c);
    }
}

TEST_F(HubClassifyTest, OtherDevicesAreJudgedByTheListsThenTheirClass)
{
    usb::Behaviour stalls;
    stalls.deviceDescriptor = usb::Reply::Fail;
    const Case cases[] = {
        {"an external hub",
         {},
         3,
         Hub4(),
         nullptr,
         {TRUE, FALSE},
         {{"OlmarInfoLog", "USB class: 9"}},
         {"Device is"}},
        {"an exclusive external hub, its class not read",
         {},
         3,
         Hub4(),
         [] { Exclusive({"USB\\VID_05E3&PID_0610"}); },
         {FALSE, FALSE},
         {{"OlmarInfoLog", "USB\\VID_05E3&PID_0610 is an exclusive USB hub"}},
         {"USB class"}},
        {"an exclusive ID in other letter case",
         {},
         3,
         Hub4(),
         [] { Exclusive({"USB\\VID_05e3&PID_0610"}); },
         {TRUE, FALSE},
         {{"OlmarInfoLog", "USB class: 9"}},
         {"exclusive"}},
        {"a device listed in NonStandardHWIDs, whatever its class",
         {},
         3,
         Keyboard(),
         [] { NonStandard({"USB\\VID_046D&PID_C31C"}); },
         {TRUE, TRUE},
         {{"OlmarInfoLog", "Device HWID is in NonStandardHWIDs list"}},
         {"USB class"}},
        {"a later NonStandardHWIDs ID wins over an earlier exclusive one",
         {},
         3,
         Hub4(),
         [] {
             Exclusive({"USB\\VID_05E3&PID_0610&REV_9223"});
             NonStandard({"USB\\VID_05E3&PID_0610"});
         },
         {TRUE, TRUE},
         {{"OlmarInfoLog", "Device HWID is in NonStandardHWIDs list"}},
         {"exclusive"}},
        {"a NonStandardHWIDs ID in other letter case",
         {},
         3,
         Keyboard(),
         [] { NonStandard({"usb\\vid_046d&pid_c31c"}); },
         {FALSE, FALSE},
         {{"OlmarInfoLog", "USB class: 0"}},
         {"NonStandard"}},
        {"a keyboard",
         {},
         3,
         Keyboard(),
         nullptr,
         {FALSE, FALSE},
         {{"OlmarInfoLog", "USB class: 0"}},
         {}},
        {"an unreadable device descriptor",
         {},
         3,
         FlashDrive(),
         nullptr,
         {FALSE, FALSE},
         {{"OlmarErrorLog", "Failed to get the device descriptor error:0xC0000001"}},
         {"USB class"},
         FlashDrive(stalls)},
    };
    for (const Case& c : cases) {
        Run(c);
    }
}

TEST_F(HubClassifyTest, HardwareIdsBeyondTheBufferOrThe64thAreNotRead)
{
    std::vector<std::u16string> long_;
    long_.reserve(7);
    for (int i = 0; i < 6; ++i) {  // 6 IDs of 100 characters: 1214 bytes with terminators
        long_.push_back(u"USB\\ROOT_HUB30&" + std::u16string(85 - 1, u'A' + i) + u"&REV00" +
                        char16_t(u'0' + i));
    }
    long_.push_back(u"USB\\ROOT_HUB30");
    std::vector<std::u16string> many;
    many.reserve(65);
    for (int i = 0; i < 64; ++i) {
        many.push_back(u"USB\\" + std::u16string(1, char16_t(u'A' + i / 26)) +
                       char16_t(u'A' + i % 26));  // 928 bytes with the last one: they fit
    }
    many.push_back(u"USB\\ROOT_HUB30");  // the 65th: never examined
    const Case cases[] = {
        {"more than 1024 bytes of IDs",
         long_,
         3,
         nullptr,
         nullptr,
         {FALSE, FALSE},
         {{"OlmarErrorLog", "IoGetDeviceProperty failed! status = 0xC0000023"}},
         {"Device is", "USB class"}},
        {"65 IDs",
         many,
         3,
         nullptr,
         nullptr,
         {TRUE, FALSE},
         {{"OlmarInfoLog", "USB class: 9"}},
         {"Device is"}},
    };
    for (const Case& c : cases) {
        Run(c);
    }
}

TEST_F(HubClassifyTest, FailuresLeaveTheDeviceUnfiltered)
{
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    BOOLEAN root = TRUE;
    EXPECT_FALSE(OlmarDcIsUsbHub()(RootHub(), nullptr));

    winsim::pool::FailNthAllocation(winsim::pool::Tag("HWID"), 1);
    EXPECT_FALSE(OlmarDcIsUsbHub()(RootHub(), &root));
    EXPECT_FALSE(root);
    EXPECT_THAT(Messages(), Contains(Message{"OlmarErrorLog", "Not enough resources!"}));

    // A stack always names its PDO; the tap refusing the query stands in for one that does not.
    UrbTap tap(RootHub());
    tap.refusePnp = true;
    root = TRUE;
    session_.Clear();
    EXPECT_FALSE(OlmarDcIsUsbHub()(tap.Device(), &root));
    EXPECT_FALSE(root);
    EXPECT_THAT(Messages(), Contains(Message{"OlmarErrorLog", "Failed to get target device PDO!"}));
    EXPECT_TRUE(tap.Urbs().empty());
}

// Host controllers are in the USB class, so the class filter is offered them too; their
// PDO belongs to the PCI bus and answers no URB, so none is sent: no failed descriptor read.
TEST_F(HubClassifyTest, AHostControllerIsNotAskedForADescriptor)
{
    winsim::registry::SetDword(kConfigKey, "KernelLogLevel", 0);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    PDEVICE_OBJECT controller = nullptr;
    for (const pnp::DevnodeInfo& d : pnp::Devnodes()) {
        if (d.instancePath.rfind("PCI\\", 0) == 0 && d.pdo != nullptr) {
            controller = d.pdo;
        }
    }
    ASSERT_NE(controller, nullptr) << pnp::DumpTree();
    UrbTap tap(controller);
    BOOLEAN root = TRUE;
    session_.Clear();
    EXPECT_FALSE(OlmarDcIsUsbHub()(tap.Device(), &root));
    EXPECT_FALSE(root);
    EXPECT_TRUE(tap.Urbs().empty()) << "a URB went to the host controller";
    for (const Message& m : Messages()) {
        EXPECT_NE(m.event, "OlmarErrorLog") << m.text;
        EXPECT_EQ(m.text.find("USB class"), std::string::npos) << m.text;
    }
    char line[80];
    std::snprintf(line, sizeof line, "pdo=0x%016llX has no USB hardware ID: no hub",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(tap.Device())));
    EXPECT_THAT(Messages(), Contains(Message{"OlmarDebugLog", line}));
}

}  // namespace
}  // namespace olmardc::testing
