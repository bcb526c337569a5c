// What the PnP manager does with the IDs a bus driver reports: fatal errors for IDs that
// break the rules of IRP_MN_QUERY_ID and for instance path collisions.
#include <gmock/gmock.h>

#include "winsim/pnp/fake_drivers.h"

namespace pnptest {
namespace {

struct BadIdCase {
    const char* name;
    Child child;
    const char* report;  // regex the bug-check report matches
};

void PrintTo(const BadIdCase& c, std::ostream* os)
{
    *os << c.name;
}

Child WithIds(std::u16string deviceId, std::vector<std::u16string> hardwareIds,
              std::u16string instanceId)
{
    Child c;
    c.deviceId = std::move(deviceId);
    c.hardwareIds = std::move(hardwareIds);
    c.instanceId = std::move(instanceId);
    return c;
}

class BadIdDeathTest : public PnpTest, public ::testing::WithParamInterface<BadIdCase> {};

TEST_P(BadIdDeathTest, IsAFatalPnpError)
{
    EXPECT_DEATH(PlugBus({GetParam().child}), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Pnp, BadIdDeathTest,
    ::testing::Values(
        BadIdCase{"ControlCharacterInDeviceId", WithIds(u"FAKE\\D\x01V", {u"FAKE\\DEV"}, u"1"),
                  "PNP_DETECTED_FATAL_ERROR.*under ROOT.FAKEBUS.*PDO 0x[0-9a-f]+ of .Driver.fbus.*"
                  "invalid device ID \"FAKE.D.x01V\": invalid character 0x01"},
        BadIdCase{"NonAsciiInHardwareId",
                  WithIds(u"FAKE\\DEV", {u"FAKE\\DEV", u"FAKE\\D\u00c9V"}, u"1"),
                  "STOP 0x000000CA.*of device ID FAKE.DEV under ROOT.FAKEBUS.*invalid hardware "
                  "ID \"FAKE.D.xC9V\": invalid character 0xC9"},
        BadIdCase{"SpaceInHardwareId", WithIds(u"FAKE\\DEV", {u"FAKE\\A B"}, u"1"),
                  "PNP_DETECTED_FATAL_ERROR.*invalid hardware ID \"FAKE.A.x20B\": invalid "
                  "character 0x20"},
        BadIdCase{"SpaceInInstanceId", WithIds(u"FAKE\\DEV", {u"FAKE\\DEV"}, u"Pulse Oximeter"),
                  "PNP_DETECTED_FATAL_ERROR.*invalid instance ID \"Pulse.x20Oximeter\""},
        BadIdCase{"CommaInHardwareId", WithIds(u"FAKE\\DEV", {u"FAKE\\DEV,1"}, u"1"),
                  "PNP_DETECTED_FATAL_ERROR.*invalid hardware ID \"FAKE.DEV,1\": a comma"},
        BadIdCase{"BackslashInInstanceId", WithIds(u"FAKE\\DEV", {u"FAKE\\DEV"}, u"A\\B"),
                  "PNP_DETECTED_FATAL_ERROR.*invalid instance ID \"A.B\": a backslash"},
        BadIdCase{"NoDeviceId", WithIds(u"", {u"FAKE\\DEV"}, u"1"),
                  "PNP_DETECTED_FATAL_ERROR.*invalid device ID \"\": no device ID"},
        BadIdCase{"TooLong", WithIds(u"FAKE\\" + std::u16string(200, u'X'), {}, u"1"),
                  "PNP_DETECTED_FATAL_ERROR.*not shorter than MAX_DEVICE_ID_LEN"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PnpTest, PrintableCharactersAboveTheSpaceAreValidIds)
{
    PlugBus({WithIds(u"FAKE\\DEV", {u"FAKE\\A!B&C_~\x7F"}, u"X.Y")});
    EXPECT_THAT(Node("FAKE\\DEV").hardwareIds, ::testing::ElementsAre("FAKE\\A!B&C_~\x7F"));
}

using DuplicateDeathTest = PnpTest;

TEST_F(DuplicateDeathTest, TwoChildrenWithOneInstancePathAreFatal)
{
    Child same = WithIds(u"FAKE\\DEV", {u"FAKE\\DEV"}, u"SERIAL1");
    EXPECT_DEATH(PlugBus({same, same}),
                 "PNP_DETECTED_FATAL_ERROR.*devnode FAKE.DEV.SERIAL1 \\(PDO 0x[0-9a-f]+ of "
                 ".Driver.fbus\\) collides with the present devnode of PDO 0x[0-9a-f]+.*"
                 "duplicate instance ID \"SERIAL1\" for device ID FAKE.DEV");
}

TEST_F(DuplicateDeathTest, NonUniqueSiblingsWithOneReportedIdCollideToo)
{
    Child same = WithIds(u"FAKE\\DEV", {u"FAKE\\DEV"}, u"3");
    same.uniqueId = false;
    EXPECT_DEATH(PlugBus({same, same}),
                 "PNP_DETECTED_FATAL_ERROR.*devnode FAKE.DEV.2&[0-9a-f]+&0&3 .*duplicate instance "
                 "ID \"3\"");
}

TEST_F(PnpTest, UniqueIdsUnderDifferentDeviceIdsOrOnceTheOldOneLeftDoNotCollide)
{
    std::string bus = PlugBus({WithIds(u"FAKE\\ONE", {}, u"S1"), WithIds(u"FAKE\\TWO", {}, u"S1")});
    ChildOf("ROOT\\FAKEBUS", 0).present = false;
    W().buses["ROOT\\FAKEBUS"].push_back(WithIds(u"FAKE\\ONE", {}, u"S1"));
    IoInvalidateDeviceRelations(winsim::pnp::Find(bus)->pdo, BusRelations);
    winsim::pnp::WaitForQuiet();
    EXPECT_EQ(Node("FAKE\\ONE").state, winsim::pnp::DevnodeState::NoDriver)
        << "the device came back as a new PDO with the same instance path";
    EXPECT_EQ(winsim::pnp::Devnodes().size(), 5u);
}

TEST_F(DuplicateDeathTest, InvalidatingANonPdoIsFatal)
{
    EXPECT_DEATH(
        {
            Register("ffunc", {"FAKE\\DEV"});
            PlugBus({WithIds(u"FAKE\\DEV", {u"FAKE\\DEV"}, u"1")});
            PDEVICE_OBJECT pdo = Node("FAKE\\DEV").pdo;
            IoInvalidateDeviceRelations(pdo->AttachedDevice, BusRelations);
        },
        "PNP_DETECTED_FATAL_ERROR.*IoInvalidateDeviceRelations on a device object that is not a "
        "PDO");
}

}  // namespace
}  // namespace pnptest
