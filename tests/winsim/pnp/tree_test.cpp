#include <gmock/gmock.h>

#include <mutex>

#include "winsim/clock.h"
#include "winsim/pool.h"
#include "winsim/pnp/fake_drivers.h"

namespace pnptest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using winsim::pnp::DevnodeState;

Child Simple(std::u16string id, std::u16string instance)
{
    Child c;
    c.deviceId = id;
    c.hardwareIds = {id};
    c.instanceId = instance;
    return c;
}

class PnpTree : public PnpTest {};

TEST_F(PnpTree, ARootBusReportsTwoChildrenThatStart)
{
    Register("ffunc", {"FAKE\\DEV"});
    Child a = Simple(u"FAKE\\DEV", u"A1");
    a.description = u"First";
    std::string bus = PlugBus({a, Simple(u"FAKE\\DEV", u"B2")});

    auto root = winsim::pnp::Find("htree\\root\\0");
    ASSERT_TRUE(root);
    EXPECT_THAT(root->children, ElementsAre(bus));
    EXPECT_THAT(bus, MatchesRegex("ROOT\\\\FAKEBUS\\\\1&[0-9a-f]+&0&0"))
        << "the root bus reports instance ID 0 without UniqueID";
    auto parent = winsim::pnp::Find(bus);
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->state, DevnodeState::Started);
    EXPECT_THAT(parent->stack, ElementsAre("PnpManager", "fbus"));
    EXPECT_THAT(parent->children, ElementsAre("FAKE\\DEV\\A1", "FAKE\\DEV\\B2"));
    auto first = winsim::pnp::Find("FAKE\\DEV\\A1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->state, DevnodeState::Started) << winsim::pnp::DumpTree();
    EXPECT_EQ(first->problem, 0u);
    EXPECT_EQ(first->parent, bus);
    EXPECT_EQ(first->description, "First");
    EXPECT_EQ(first->service, "ffunc");
    EXPECT_THAT(first->stack, ElementsAre("fbus", "ffunc"));
    EXPECT_THAT(winsim::pnp::DumpTree(),
                HasSubstr("    FAKE\\DEV\\A1 \"First\" started [fbus ffunc]\n"));
}

TEST_F(PnpTree, RequestsStartNotSupportedAtTheTopAtPassiveLevelOnThePnpThread)
{
    Register("ffunc", {"FAKE\\DEV"});
    PlugBus({Simple(u"FAKE\\DEV", u"1")});
    ASSERT_FALSE(W().arrivals.empty());
    for (const Arrival& a : W().arrivals) {
        EXPECT_EQ(a.status, STATUS_NOT_SUPPORTED) << "minor " << int(a.minor);
        EXPECT_EQ(a.irql, PASSIVE_LEVEL) << "minor " << int(a.minor);
        EXPECT_TRUE(a.onPnpThread) << "minor " << int(a.minor);
    }
    const DEVICE_CAPABILITIES& caps = W().capsAsSent;
    EXPECT_EQ(caps.Size, sizeof(DEVICE_CAPABILITIES));
    EXPECT_EQ(caps.Version, 1);
    EXPECT_EQ(caps.Address, 0xFFFFFFFFu);
    EXPECT_EQ(caps.UINumber, 0xFFFFFFFFu);
}

// Identification in the order a real NT kernel asks, the bus and resource queries to the
// PDO alone, the filtering of the requirements to the whole stack after AddDevice, and the
// capabilities again once the stack started it.
TEST_F(PnpTree, ThePdoIsIdentifiedStartedAndEnumeratedInOrder)
{
    Register("ffunc", {"FAKE\\DEV"});
    PlugBus({Simple(u"FAKE\\DEV", u"1")});
    EXPECT_EQ(Joined(Events(":FAKE\\DEV")), Joined({"fbus:pdo QUERY_ID(DEVICE):FAKE\\DEV",
                                                    "fbus:pdo QUERY_CAPABILITIES:FAKE\\DEV",
                                                    "fbus:pdo QUERY_ID(INSTANCE):FAKE\\DEV",
                                                    "fbus:pdo QUERY_ID(HARDWARE):FAKE\\DEV",
                                                    "fbus:pdo QUERY_ID(COMPATIBLE):FAKE\\DEV",
                                                    "fbus:pdo QUERY_TEXT:FAKE\\DEV",
                                                    "fbus:pdo QUERY_TEXT:FAKE\\DEV",
                                                    "fbus:pdo QUERY_BUS:FAKE\\DEV",
                                                    "fbus:pdo QUERY_REQUIREMENTS:FAKE\\DEV",
                                                    "fbus:pdo QUERY_RESOURCES:FAKE\\DEV",
                                                    "ffunc:AddDevice:FAKE\\DEV",
                                                    "ffunc:FILTER_REQUIREMENTS:FAKE\\DEV",
                                                    "fbus:pdo FILTER_REQUIREMENTS:FAKE\\DEV",
                                                    "ffunc:START:FAKE\\DEV",
                                                    "fbus:pdo START:FAKE\\DEV",
                                                    "ffunc:QUERY_CAPABILITIES:FAKE\\DEV",
                                                    "fbus:pdo QUERY_CAPABILITIES:FAKE\\DEV",
                                                    "ffunc:QUERY_STATE:FAKE\\DEV",
                                                    "fbus:pdo QUERY_STATE:FAKE\\DEV",
                                                    "ffunc:QDR:FAKE\\DEV",
                                                    "fbus:pdo QDR:FAKE\\DEV"}));
}

// A bus that answers the bus, resource and requirements queries hands over pool the manager
// frees; the requirements list reaches the function driver in both places of the filter
// request, and the list it returns in its place (freeing the one it got) is freed too.
TEST_F(PnpTree, ResourceAnswersReachTheFilterRequestAndAreFreed)
{
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "the function driver replaces the list" : "left as it came");
        Register("ffunc", {"FAKE\\DEV"});
        if (replace) {
            W().replaceRequirements.insert("ffunc");
        }
        Child c = Simple(u"FAKE\\DEV", u"1");
        c.resources = true;
        PlugBus({c});
        EXPECT_EQ(Node("FAKE\\DEV").state, DevnodeState::Started);
        EXPECT_NE(W().requirementsSeen, 0u);
        EXPECT_EQ(reinterpret_cast<PVOID>(W().requirementsSeen), W().requirementsParameter);
        size_t left = 0;
        for (const auto& block : winsim::pool::Outstanding()) {
            left += block.tag == kAnswerTag;
        }
        EXPECT_EQ(left, 0u) << "answers left in pool";
        TearDown();
        SetUp();
    }
}

// Driver selection: hardware IDs in order, then compatible IDs; the last registration wins.
struct SelectionCase {
    const char* name;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::string expected;  // service, or "" for none
};

void PrintTo(const SelectionCase& c, std::ostream* os)
{
    *os << c.name;
}

class DriverSelection : public PnpTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(DriverSelection, PicksTheFunctionDriver)
{
    Register("bycompat", {"FAKE\\CLASS_01"});
    Register("byrev", {"FAKE\\DEV&REV_01"});
    Register("bydev", {"FAKE\\DEV"});
    Register("override", {"FAKE\\OVERRIDDEN"});
    Register("later", {"FAKE\\OVERRIDDEN"});
    Child c;
    c.deviceId = u"FAKE\\DEV";
    c.hardwareIds = GetParam().hardwareIds;
    c.compatibleIds = GetParam().compatibleIds;
    c.instanceId = u"1";
    PlugBus({c});
    auto n = Node("FAKE\\DEV");
    EXPECT_EQ(n.service, GetParam().expected);
    if (GetParam().expected.empty()) {
        EXPECT_EQ(n.state, DevnodeState::NoDriver);
        EXPECT_EQ(n.problem, winsim::pnp::kProblemFailedInstall);
    } else {
        EXPECT_EQ(n.state, DevnodeState::Started);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pnp, DriverSelection,
    ::testing::Values(
        SelectionCase{"HardwareBeatsCompatible", {u"FAKE\\DEV"}, {u"FAKE\\CLASS_01"}, "bydev"},
        SelectionCase{"FirstHardwareIdWins", {u"FAKE\\DEV&REV_01", u"FAKE\\DEV"}, {}, "byrev"},
        SelectionCase{
            "CompatibleWhenNoHardwareMatch", {u"FAKE\\X"}, {u"FAKE\\CLASS_01"}, "bycompat"},
        SelectionCase{"LastRegistrationWins", {u"FAKE\\OVERRIDDEN"}, {}, "later"},
        SelectionCase{"CaseInsensitive", {u"fake\\dev"}, {}, "bydev"},
        SelectionCase{"NoneServesIt", {u"FAKE\\X"}, {u"FAKE\\Y"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PnpTree, FiltersAreAddedAroundTheFunctionDriverInOrder)
{
    const GUID otherClass = {0x99, 0, 0, {0}};
    Register("lowf");
    Register("classlow");
    Register("func", {"FAKE\\DEV"});
    Register("upf");
    Register("classup");
    Register("otherclass");
    winsim::pnp::AddClassUpperFilter(kTestClass, "classup");
    winsim::pnp::AddDeviceUpperFilter("FAKE\\DEV", "upf");
    winsim::pnp::AddClassLowerFilter(kTestClass, "classlow");
    winsim::pnp::AddDeviceLowerFilter("fake\\dev", "lowf");
    winsim::pnp::AddClassUpperFilter(otherClass, "otherclass");
    PlugBus({Simple(u"FAKE\\DEV", u"1")});

    EXPECT_EQ(Joined(Events(":AddDevice:FAKE\\DEV")),
              Joined({"lowf:AddDevice:FAKE\\DEV", "classlow:AddDevice:FAKE\\DEV",
                      "func:AddDevice:FAKE\\DEV", "upf:AddDevice:FAKE\\DEV",
                      "classup:AddDevice:FAKE\\DEV"}));
    auto n = Node("FAKE\\DEV");
    EXPECT_THAT(n.stack, ElementsAre("fbus", "lowf", "classlow", "func", "upf", "classup"));
    EXPECT_EQ(n.state, DevnodeState::Started);
    EXPECT_TRUE(Events("otherclass:").empty()) << "a filter of another class was loaded";
}

TEST_F(PnpTree, DriversAreLoadedOnceWhenFirstNeeded)
{
    Register("ffunc", {"FAKE\\DEV"});
    Register("unused", {"FAKE\\NOTHING"});
    PlugBus({Simple(u"FAKE\\DEV", u"1"), Simple(u"FAKE\\DEV", u"2")});
    EXPECT_EQ(Events("ffunc:DriverEntry").size(), 1u);
    EXPECT_TRUE(Events("unused:").empty());
    EXPECT_EQ(winsim::pnp::LoadedDriver("unused"), nullptr);
    PDRIVER_OBJECT ffunc = winsim::pnp::LoadedDriver("ffunc");
    ASSERT_NE(ffunc, nullptr);
    EXPECT_EQ(ffunc->Flags & (DRVO_INITIALIZED | DRVO_LEGACY_DRIVER), ULONG(DRVO_INITIALIZED))
        << "a driver with AddDevice is initialized and not legacy";
}

TEST_F(PnpTree, AFailedStartLeavesProblem10AndRemovesTheStack)
{
    Register("ffunc", {"FAKE\\DEV"});
    Register("upper");
    winsim::pnp::AddDeviceUpperFilter("FAKE\\DEV", "upper");
    W().startStatus["ffunc"] = STATUS_DEVICE_NOT_CONNECTED;
    PlugBus({Simple(u"FAKE\\DEV", u"1")});

    auto n = Node("FAKE\\DEV");
    EXPECT_EQ(n.state, DevnodeState::StartFailed);
    EXPECT_EQ(n.problem, winsim::pnp::kProblemFailedStart);
    EXPECT_THAT(n.stack, ElementsAre("fbus")) << "the function and filter devices are gone";
    EXPECT_THAT(Events("REMOVE:FAKE\\DEV"),
                ElementsAre("upper:REMOVE:FAKE\\DEV", "ffunc:REMOVE:FAKE\\DEV",
                            "fbus:pdo REMOVE:FAKE\\DEV"));
    EXPECT_NE(ChildOf("ROOT\\FAKEBUS", 0).pdo, nullptr) << "the bus keeps a PDO it reports";
    EXPECT_TRUE(Events("QDR:FAKE\\DEV").empty()) << "a failed device is not enumerated";
}

TEST_F(PnpTree, AFailedAddDeviceLeavesProblem31)
{
    Register("ffunc", {"FAKE\\DEV"});
    Register("upper");
    winsim::pnp::AddDeviceUpperFilter("FAKE\\DEV", "upper");
    W().addDeviceStatus["upper"] = STATUS_INSUFFICIENT_RESOURCES;
    PlugBus({Simple(u"FAKE\\DEV", u"1")});

    auto n = Node("FAKE\\DEV");
    EXPECT_EQ(n.state, DevnodeState::AddFailed);
    EXPECT_EQ(n.problem, winsim::pnp::kProblemFailedAdd);
    EXPECT_THAT(n.stack, ElementsAre("fbus"));
    EXPECT_TRUE(Events("START:FAKE\\DEV").empty());
}

TEST_F(PnpTree, WithoutADriverTheDeviceWaitsUnlessItMayRunRaw)
{
    Child plain = Simple(u"FAKE\\PLAIN", u"1");
    Child raw = Simple(u"FAKE\\RAW", u"1");
    raw.rawDeviceOk = true;
    PlugBus({plain, raw});

    auto p = Node("FAKE\\PLAIN");
    EXPECT_EQ(p.state, DevnodeState::NoDriver);
    EXPECT_EQ(p.problem, winsim::pnp::kProblemFailedInstall);
    EXPECT_NE(p.pdo, nullptr);
    EXPECT_TRUE(Events("START:FAKE\\PLAIN").empty());
    auto r = Node("FAKE\\RAW");
    EXPECT_EQ(r.state, DevnodeState::Started);
    EXPECT_EQ(r.problem, 0u);
    EXPECT_TRUE(r.raw);
    EXPECT_THAT(r.stack, ElementsAre("fbus"));
    EXPECT_THAT(Events("START:FAKE\\RAW"), ElementsAre("fbus:pdo START:FAKE\\RAW"));
    EXPECT_THAT(winsim::pnp::DumpTree(), HasSubstr("FAKE\\PLAIN\\1 no_driver problem 28 [fbus]\n"));
}

struct HiddenCase {
    const char* name;
    bool noDisplayInUi;
    PNP_DEVICE_STATE pdoState;
    PNP_DEVICE_STATE driverState;
    bool hidden;
};

void PrintTo(const HiddenCase& c, std::ostream* os)
{
    *os << c.name;
}

class Hidden : public PnpTest, public ::testing::WithParamInterface<HiddenCase> {};

TEST_P(Hidden, FollowsCapabilitiesAndDeviceState)
{
    Register("ffunc", {"FAKE\\DEV"});
    Child c = Simple(u"FAKE\\DEV", u"1");
    c.noDisplayInUi = GetParam().noDisplayInUi;
    c.pnpState = GetParam().pdoState;
    if (GetParam().driverState) {
        W().stateBits["ffunc"] = GetParam().driverState;
    }
    PlugBus({c});
    auto n = Node("FAKE\\DEV");
    EXPECT_EQ(n.hidden, GetParam().hidden) << winsim::pnp::DumpTree();
    EXPECT_EQ(n.deviceState, GetParam().pdoState | GetParam().driverState);
    EXPECT_EQ(n.state, DevnodeState::Started);
}

INSTANTIATE_TEST_SUITE_P(
    Pnp, Hidden,
    ::testing::Values(
        HiddenCase{"Shown", false, 0, 0, false}, HiddenCase{"NoDisplayInUI", true, 0, 0, true},
        HiddenCase{"BusSaysDontDisplay", false, PNP_DEVICE_DONT_DISPLAY_IN_UI, 0, true},
        HiddenCase{"DriverSaysDontDisplay", false, 0, PNP_DEVICE_DONT_DISPLAY_IN_UI, true},
        HiddenCase{"OtherStateBits", false, PNP_DEVICE_NOT_DISABLEABLE, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PnpTree, AChildMissingFromBusRelationsIsRemovedWithItsSubtreeBottomUp)
{
    Register("ffunc", {"FAKE\\LEAF"});
    W().buses["FAKE\\SUBBUS"] = {Simple(u"FAKE\\LEAF", u"L1")};
    Child subbus = Simple(u"FAKE\\SUBBUS", u"S1");
    std::string bus = PlugBus({subbus, Simple(u"FAKE\\LEAF", u"L2")});
    ASSERT_EQ(Node("FAKE\\SUBBUS").state, DevnodeState::Started) << winsim::pnp::DumpTree();
    ASSERT_EQ(winsim::pnp::Find("FAKE\\LEAF\\L1")->state, DevnodeState::Started);
    PDEVICE_OBJECT busPdo = Node("ROOT\\FAKEBUS").pdo;
    W().log.clear();

    ChildOf("ROOT\\FAKEBUS", 0).present = false;
    IoInvalidateDeviceRelations(busPdo, BusRelations);
    winsim::pnp::WaitForQuiet();

    EXPECT_EQ(
        Joined(Events("REMOV")),
        Joined({"ffunc:SURPRISE_REMOVAL:FAKE\\LEAF", "fbus:pdo SURPRISE_REMOVAL:FAKE\\LEAF",
                "fbus:SURPRISE_REMOVAL:FAKE\\SUBBUS", "fbus:pdo SURPRISE_REMOVAL:FAKE\\SUBBUS",
                "ffunc:REMOVE:FAKE\\LEAF", "fbus:pdo REMOVE:FAKE\\LEAF", "fbus:REMOVE:FAKE\\SUBBUS",
                "fbus:pdo REMOVE:FAKE\\SUBBUS"}));
    auto leaf = winsim::pnp::Find("FAKE\\LEAF\\L1");
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->state, DevnodeState::Removed);
    EXPECT_EQ(leaf->pdo, nullptr);
    EXPECT_THAT(leaf->stack, ElementsAre("fbus", "ffunc")) << "the stack as it was";
    EXPECT_EQ(winsim::pnp::Find("FAKE\\SUBBUS\\S1")->state, DevnodeState::Removed);
    EXPECT_EQ(ChildOf("ROOT\\FAKEBUS", 0).pdo, nullptr) << "the bus deleted the PDO it dropped";
    EXPECT_EQ(winsim::pnp::Find("FAKE\\LEAF\\L2")->state, DevnodeState::Started);
    EXPECT_THAT(winsim::pnp::Find(bus)->children, ElementsAre("FAKE\\LEAF\\L2"));
    EXPECT_EQ(winsim::pnp::Devnodes().size(), 5u) << "removed devnodes stay listed";
}

// The host's observer sees a devnode enter the tree and each change of its state, problem
// and visibility, in order, with its index among Devnodes(): the bus's children are all
// identified before the first is installed.
TEST_F(PnpTree, TheHostSeesEveryChangeOfADevnode)
{
    Register("ffunc", {"FAKE\\DEV"});
    W().stateBits["ffunc"] = PNP_DEVICE_DONT_DISPLAY_IN_UI;
    std::mutex lock;
    std::vector<std::string> seen;
    winsim::pnp::OnDevnodeChange([&](const winsim::pnp::DevnodeChange& c) {
        EXPECT_TRUE(winsim::pnp::OnPnpThread());
        std::lock_guard guard(lock);
        seen.push_back(c.instancePath + " " + winsim::pnp::StateName(c.state) + " " +
                       std::to_string(c.problem) + (c.hidden ? " hidden" : "") + " #" +
                       std::to_string(c.number));
    });
    PlugBus({Simple(u"FAKE\\DEV", u"1"), Simple(u"FAKE\\PLAIN", u"2")});
    PDEVICE_OBJECT busPdo = Node("ROOT\\FAKEBUS").pdo;
    ChildOf("ROOT\\FAKEBUS", 0).present = false;
    IoInvalidateDeviceRelations(busPdo, BusRelations);
    winsim::pnp::WaitForQuiet();
    winsim::pnp::OnDevnodeChange({});
    PlugBus({Simple(u"FAKE\\PLAIN", u"3")}, "ROOT\\OTHERBUS");

    std::vector<std::string> children;
    for (const std::string& line : seen) {
        if (line.starts_with("FAKE\\")) {
            children.push_back(line);
        }
    }
    EXPECT_THAT(children,
                ElementsAre("FAKE\\DEV\\1 initialized 0 #2", "FAKE\\PLAIN\\2 initialized 0 #3",
                            "FAKE\\DEV\\1 drivers_added 0 #2", "FAKE\\DEV\\1 started 0 #2",
                            "FAKE\\DEV\\1 started 0 hidden #2", "FAKE\\PLAIN\\2 no_driver 28 #3",
                            "FAKE\\DEV\\1 surprise_removed 0 hidden #2",
                            "FAKE\\DEV\\1 removed 0 hidden #2"))
        << "nothing once the observer is gone";
    EXPECT_EQ(winsim::pnp::Devnodes()[2].instancePath, "FAKE\\DEV\\1");
    EXPECT_THAT(seen.front(), ::testing::StartsWith("ROOT\\FAKEBUS\\"));
}

// A device that reports itself failed once started loses its stack but stays in the tree
// with problem 43 until its bus drops it; then its PDO gets the remove request once more.
TEST_F(PnpTree, ADeviceReportingItselfFailedIsWithdrawnWithProblem43)
{
    Register("ffunc", {"FAKE\\DEV"});
    Child failing = Simple(u"FAKE\\DEV", u"1");
    failing.pnpState = PNP_DEVICE_FAILED;
    std::string bus = PlugBus({failing});
    auto node = winsim::pnp::Find("FAKE\\DEV\\1");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->state, DevnodeState::FailedPostStart) << winsim::pnp::DumpTree();
    EXPECT_EQ(node->problem, winsim::pnp::kProblemFailedPostStart);
    EXPECT_THAT(node->stack, ElementsAre("fbus")) << "the function driver left";
    EXPECT_NE(node->pdo, nullptr);
    std::vector<std::string> events = Events("FAKE\\DEV");
    auto started = std::find(events.begin(), events.end(), "ffunc:START:FAKE\\DEV");
    EXPECT_THAT(std::vector<std::string>(started, events.end()),
                ElementsAre("ffunc:START:FAKE\\DEV", "fbus:pdo START:FAKE\\DEV",
                            "ffunc:QUERY_CAPABILITIES:FAKE\\DEV",
                            "fbus:pdo QUERY_CAPABILITIES:FAKE\\DEV", "ffunc:QUERY_STATE:FAKE\\DEV",
                            "fbus:pdo QUERY_STATE:FAKE\\DEV", "ffunc:SURPRISE_REMOVAL:FAKE\\DEV",
                            "fbus:pdo SURPRISE_REMOVAL:FAKE\\DEV", "ffunc:REMOVE:FAKE\\DEV",
                            "fbus:pdo REMOVE:FAKE\\DEV"))
        << "no bus relations are asked of a failed device";
    EXPECT_THAT(winsim::pnp::DumpTree(),
                HasSubstr("FAKE\\DEV\\1 failed_post_start problem 43 [fbus]"));

    W().log.clear();
    ChildOf("ROOT\\FAKEBUS", 0).present = false;
    IoInvalidateDeviceRelations(winsim::pnp::Find(bus)->pdo, BusRelations);
    winsim::pnp::WaitForQuiet();
    EXPECT_THAT(Events("FAKE\\DEV"), ElementsAre("fbus:pdo REMOVE:FAKE\\DEV"));
    EXPECT_EQ(winsim::pnp::Find("FAKE\\DEV\\1")->state, DevnodeState::Removed);
    EXPECT_EQ(ChildOf("ROOT\\FAKEBUS", 0).pdo, nullptr) << "the bus deleted its PDO";
}

// An INF entry that installs no service: the device is installed in its class and starts
// with its PDO (and filters) alone.
TEST_F(PnpTree, AnEntryWithoutAServiceStartsThePdoAlone)
{
    winsim::pnp::DriverDef none;
    none.service = "usb.inf:BADDEVICE";
    none.noService = true;
    none.ids = {"FAKE\\BROKEN"};
    none.setupClass = kTestClass;
    winsim::pnp::RegisterDriver(none);
    Register("ffilter");
    winsim::pnp::AddClassUpperFilter(kTestClass, "ffilter");
    PlugBus({Simple(u"FAKE\\BROKEN", u"1")});
    auto node = Node("FAKE\\BROKEN");
    EXPECT_EQ(node.state, DevnodeState::Started);
    EXPECT_EQ(node.service, "") << "no function driver";
    EXPECT_FALSE(node.raw) << "installed, not raw";
    EXPECT_FALSE(node.driverKey.empty());
    EXPECT_THAT(node.stack, ElementsAre("fbus", "ffilter"));
    EXPECT_THROW(winsim::pnp::RegisterDriver({"twice", FakeDriverEntry, {}, nullptr, {}, {}, true}),
                 std::invalid_argument)
        << "an entry without a service has no way to load one";
}

// The root bus sets what it owns and leaves the rest of the block as the manager filled it.
TEST_F(PnpTree, ARootDeviceReportsItsFlagsAndD3InSleepStates)
{
    winsim::pnp::RootDevice root;
    root.hardwareIds = {"ROOT\\PLAIN"};
    root.uniqueId = true;
    root.instanceId = "X";
    root.noDisplayInUi = true;
    winsim::pnp::AddRootDevice(root);
    winsim::pnp::WaitForQuiet();
    const DEVICE_CAPABILITIES& caps = Node("ROOT\\PLAIN").capabilities;
    EXPECT_TRUE(caps.UniqueID);
    EXPECT_TRUE(caps.NoDisplayInUI);
    EXPECT_FALSE(caps.RawDeviceOK);
    EXPECT_FALSE(caps.SilentInstall);
    EXPECT_EQ(caps.Address, 0xFFFFFFFFu) << "the manager's unknown address stays";
    EXPECT_EQ(caps.UINumber, 0xFFFFFFFFu);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) {
        EXPECT_EQ(caps.DeviceState[s], PowerDeviceD3) << "system state " << s;
    }
}

NTSTATUS CapabilitiesBack(PDEVICE_OBJECT, PIRP, PVOID)
{
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A driver's own IRP_MN_QUERY_CAPABILITIES to a root PDO, with the block as it filled it.
DEVICE_CAPABILITIES AskRootPdo(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES caps)
{
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    EXPECT_NE(irp, nullptr);
    if (irp == nullptr) {
        return caps;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = &caps;
    IoSetCompletionRoutine(irp, CapabilitiesBack, nullptr, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_SUCCESS);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
    IoFreeIrp(irp);
    return caps;
}

struct RootFlagsCase {
    const char* name;
    bool deviceHas;  // the root device's own UniqueID, RawDeviceOK and NoDisplayInUI
    bool senderSet;  // what the sender filled in before it asked
    bool expected;
};

void PrintTo(const RootFlagsCase& c, std::ostream* os)
{
    *os << c.name;
}

class RootCapabilities : public PnpTest, public ::testing::WithParamInterface<RootFlagsCase> {};

TEST_P(RootCapabilities, TheRootBusAddsItsFlagsAndClearsNoneTheSenderSet)
{
    winsim::pnp::RootDevice root;
    root.hardwareIds = {"ROOT\\ASKED"};
    root.instanceId = "0";
    root.uniqueId = root.rawDeviceOk = root.noDisplayInUi = GetParam().deviceHas;
    winsim::pnp::AddRootDevice(root);
    winsim::pnp::WaitForQuiet();
    DEVICE_CAPABILITIES sent{};
    sent.Size = sizeof sent;
    sent.Version = 1;
    sent.Address = sent.UINumber = 0xFFFFFFFF;
    sent.UniqueID = sent.RawDeviceOK = sent.NoDisplayInUI = GetParam().senderSet;
    sent.Removable = TRUE;
    DEVICE_CAPABILITIES back = AskRootPdo(Node("ROOT\\ASKED").pdo, sent);
    EXPECT_EQ(bool(back.UniqueID), GetParam().expected);
    EXPECT_EQ(bool(back.RawDeviceOK), GetParam().expected);
    EXPECT_EQ(bool(back.NoDisplayInUI), GetParam().expected);
    EXPECT_TRUE(back.Removable) << "a field the root bus does not own stays as sent";
    EXPECT_EQ(back.Address, 0xFFFFFFFFu);
    EXPECT_EQ(back.DeviceState[PowerSystemWorking], PowerDeviceD0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RootCapabilities,
    ::testing::Values(RootFlagsCase{"SenderSetDeviceHasNone", false, true, true},
                      RootFlagsCase{"SenderClearDeviceHasThem", true, false, true},
                      RootFlagsCase{"NeitherSets", false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PnpTree, ADeviceNotStartedGetsOnlyTheRemoveRequest)
{
    std::string bus = PlugBus({Simple(u"FAKE\\PLAIN", u"1")});
    W().log.clear();
    ChildOf("ROOT\\FAKEBUS", 0).present = false;
    IoInvalidateDeviceRelations(winsim::pnp::Find(bus)->pdo, BusRelations);
    winsim::pnp::WaitForQuiet();
    EXPECT_THAT(Events("FAKE\\PLAIN"), ElementsAre("fbus:pdo REMOVE:FAKE\\PLAIN"));
}

TEST_F(PnpTree, InvalidatingRelationsBringsNewChildrenAndABusWithoutAnswerHasNone)
{
    Register("ffunc", {"FAKE\\DEV"});
    std::string bus = PlugBus({Simple(u"FAKE\\DEV", u"1")});
    W().buses["ROOT\\FAKEBUS"].push_back(Simple(u"FAKE\\DEV", u"2"));
    IoInvalidateDeviceRelations(winsim::pnp::Find(bus)->pdo, BusRelations);
    winsim::pnp::WaitForQuiet();
    EXPECT_EQ(winsim::pnp::Find("FAKE\\DEV\\2")->state, DevnodeState::Started);
    EXPECT_TRUE(winsim::pnp::Find("FAKE\\DEV\\1")->children.empty())
        << "a function driver that leaves BusRelations alone reports no children";
}

TEST_F(PnpTree, RemovingARootDeviceRemovesItsTree)
{
    Register("ffunc", {"FAKE\\DEV"});
    winsim::pnp::RootDevice root;
    root.hardwareIds = {"ROOT\\FAKEBUS"};
    W().buses["ROOT\\FAKEBUS"] = {Simple(u"FAKE\\DEV", u"1")};
    auto handle = winsim::pnp::AddRootDevice(root);
    winsim::pnp::WaitForQuiet();
    ASSERT_EQ(Node("FAKE\\DEV").state, DevnodeState::Started);
    winsim::pnp::RemoveRootDevice(handle);
    winsim::pnp::WaitForQuiet();
    EXPECT_EQ(winsim::pnp::Find("FAKE\\DEV\\1")->state, DevnodeState::Removed);
    EXPECT_TRUE(winsim::pnp::Find("HTREE\\ROOT\\0")->children.empty());
    EXPECT_THAT(Events("ffunc:"), ::testing::Contains("ffunc:SURPRISE_REMOVAL:FAKE\\DEV"));
}

TEST_F(PnpTree, QueuedHostWorkRunsOnThePnpThreadInOrder)
{
    std::vector<int> order;
    bool onThread = false;
    winsim::pnp::Queue([&] { order.push_back(1); });
    winsim::pnp::Queue([&] {
        order.push_back(2);
        onThread = winsim::pnp::OnPnpThread();
    });
    winsim::pnp::WaitForQuiet();
    EXPECT_THAT(order, ElementsAre(1, 2));
    EXPECT_TRUE(onThread);
    EXPECT_FALSE(winsim::pnp::OnPnpThread());
}

// The PnP thread is a participating simulated thread: a driver that waits in its START
// lets the virtual clock move on by itself.
TEST_F(PnpTree, ADriverWaitingInStartLetsTheVirtualClockAdvance)
{
    winsim::clock::UseVirtualClock();
    winsim::clock::SetAutoAdvance(true);
    Register("slow", {"FAKE\\DEV"});
    W().startDelay["slow"] = 10 * 10'000'000LL;
    auto before = winsim::clock::Now();
    PlugBus({Simple(u"FAKE\\DEV", u"1")});
    EXPECT_EQ(Node("FAKE\\DEV").state, DevnodeState::Started);
    EXPECT_GE(winsim::clock::Now() - before, std::chrono::seconds(10));
    winsim::clock::SetAutoAdvance(false);
    winsim::clock::UseRealClock();
}

// Instance IDs a bus does not declare unique are prefixed from the parent.
TEST_F(PnpTree, NonUniqueInstanceIdsAreScopedToTheParent)
{
    Register("ffunc", {"FAKE\\DEV"});
    Child one = Simple(u"FAKE\\DEV", u"1");
    Child two = Simple(u"FAKE\\DEV", u"2");
    one.uniqueId = two.uniqueId = false;
    std::string firstBus = PlugBus({one, two});
    std::string secondBus = PlugBus({one}, "ROOT\\FAKEBUS2");
    (void)secondBus;

    auto first = winsim::pnp::Find(firstBus)->children;
    ASSERT_EQ(first.size(), 2u);
    EXPECT_THAT(first[0], MatchesRegex("FAKE\\\\DEV\\\\2&[0-9a-f]+&0&1"));
    std::string prefix = first[0].substr(9, first[0].size() - 9 - 2);
    EXPECT_EQ(first[1], "FAKE\\DEV\\" + prefix + "&2") << "siblings share the prefix";
    auto second = Node("ROOT\\FAKEBUS2").children;
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]) << "the same reported ID under another parent";
    EXPECT_EQ(winsim::pnp::Find(second[0])->instanceId, "1") << "the bus's own answer is kept";
}

}  // namespace
}  // namespace pnptest
