// The reference policy service's rules on the messages the driver sends, decoded by the
// protocol library: first match wins, every key given must match, the default otherwise.
#include <gmock/gmock.h>

#include <cstring>

#include "policy_service/rules.h"
#include "service_protocol/service_protocol.h"

namespace {

namespace ps = olmardc::policy_service;
namespace sp = olmardc::service_protocol;

struct Device {
    uint16_t vid, pid;
    std::u16string manufacturer, product, serial;
    uint32_t type;
    uint8_t serialIndex = 3;  // iSerialNumber
};

void Put(uint16_t* field, uint16_t* length, const std::u16string& text)
{
    std::memcpy(field, text.data(), text.size() * 2);
    *length = uint16_t(text.size());
}

// The bytes of an attached-device message the driver would write, decoded as the service
// decodes them.
UsbDeviceInfo Decoded(const Device& d)
{
    UsbDeviceInfo info{};
    info.Size = sizeof info;
    // A USB 2.0 device descriptor: idVendor, idProduct, then the string indexes 1, 2 and
    // iSerialNumber.
    uint8_t descriptor[18] = {18, 1, 0, 2, 0, 0, 0, 64};
    descriptor[8] = uint8_t(d.vid);
    descriptor[9] = uint8_t(d.vid >> 8);
    descriptor[10] = uint8_t(d.pid);
    descriptor[11] = uint8_t(d.pid >> 8);
    descriptor[14] = 1;
    descriptor[15] = 2;
    descriptor[16] = d.serialIndex;
    descriptor[17] = 1;
    std::memcpy(info.DeviceDescriptor, descriptor, sizeof descriptor);
    Put(info.ManufacturerName, &info.ManufacturerNameLength, d.manufacturer);
    Put(info.ProductName, &info.ProductNameLength, d.product);
    Put(info.SerialId, &info.SerialIdLength, d.serial);
    info.DeviceType = d.type;

    std::vector<uint8_t> bytes(SERVICE_MESSAGE_DEVICE_INFO_SIZE);
    ServiceMessage header{};
    header.Version = 1;
    header.EventId = 7;
    header.RequestType = SVC_REQUEST_ATTACHED;
    const std::u16string guid = u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
    std::memcpy(header.RequestGuid, guid.data(), sizeof header.RequestGuid);
    header.PayloadLength = sizeof info;
    std::memcpy(bytes.data(), &header, SERVICE_MESSAGE_HEADER_SIZE);
    std::memcpy(bytes.data() + SERVICE_MESSAGE_HEADER_SIZE, &info, sizeof info);
    std::string error;
    std::optional<sp::Message> message = sp::Decode(bytes, &error);
    EXPECT_TRUE(message) << error;
    std::optional<UsbDeviceInfo> decoded = message ? message->DeviceInfo() : std::nullopt;
    EXPECT_TRUE(decoded);
    return decoded.value_or(UsbDeviceInfo{});
}

const Device kStick = {0x0781,          0x5567,      u"SanDisk",
                       u"Cruzer Blade", u"4C530001", DeviceTypeMassStorage};
const Device kPhone = {0x18d1, 0x4ee1, u"Google", u"Pixel 7", u"2B081FDH", DeviceTypeWpdStorage};
const Device kHub = {0x05e3, 0x0610, u"GenesysLogic", u"USB2.1 Hub", u"", DeviceTypeHub};
// No serial string: the driver read index 0 and got the language ID table (0x0409).
const Device kHubAsRead = {0x05e3,        0x0610, u"GenesysLogic", u"USB2.1 Hub", u"\u0409",
                           DeviceTypeHub, 0};
const Device kKeyboard = {0x046d, 0xc31c, u"Logitech", u"USB Keyboard", u"", DeviceTypeOther};

ps::Rule R(ps::Match match, uint32_t action)
{
    return ps::Rule{std::move(match), action, {}};
}
ps::Match Type(uint32_t type)
{
    ps::Match m;
    m.type = type;
    return m;
}
ps::Match Ids(uint16_t vid, std::optional<uint16_t> pid = std::nullopt)
{
    ps::Match m;
    m.vid = vid;
    m.pid = pid;
    return m;
}

struct Case {
    const char* name;
    ps::Rules rules;
    Device device;
    uint32_t action;
    std::optional<size_t> rule;
};

ps::Match Serial(std::string serial, std::optional<uint16_t> vid = std::nullopt)
{
    ps::Match m;
    m.serial = std::move(serial);
    m.vid = vid;
    return m;
}
ps::Match Names(std::optional<std::string> manufacturer, std::optional<std::string> product)
{
    ps::Match m;
    m.manufacturer = std::move(manufacturer);
    m.product = std::move(product);
    return m;
}

const std::vector<ps::Rule> kDefaultPolicy = {R(Type(DeviceTypeMassStorage), USB_ACTION_BLOCK),
                                              R(Type(DeviceTypeWpdStorage), USB_ACTION_RESTRICT)};

const Case kCases[] = {
    {"NoRulesGivesTheDefault", {USB_ACTION_BLOCK, {}}, kKeyboard, USB_ACTION_BLOCK, std::nullopt},
    {"StorageByType", {USB_ACTION_ALLOW, kDefaultPolicy}, kStick, USB_ACTION_BLOCK, 0},
    {"PhoneByType", {USB_ACTION_ALLOW, kDefaultPolicy}, kPhone, USB_ACTION_RESTRICT, 1},
    {"HubFallsThrough", {USB_ACTION_ALLOW, kDefaultPolicy}, kHub, USB_ACTION_ALLOW, std::nullopt},
    {"HubByType", {USB_ACTION_ALLOW, {R(Type(DeviceTypeHub), 9)}}, kHub, 9, 0},
    {"OtherByType",
     {USB_ACTION_ALLOW, {R(Type(DeviceTypeOther), USB_ACTION_BLOCK)}},
     kKeyboard,
     USB_ACTION_BLOCK,
     0},
    {"FirstMatchWins",
     {USB_ACTION_ALLOW, {R(Ids(0x0781), USB_ACTION_ALLOW), R(Type(DeviceTypeMassStorage), 2)}},
     kStick,
     USB_ACTION_ALLOW,
     0},
    {"VidAndPid",
     {USB_ACTION_ALLOW, {R(Ids(0x18d1, 0x4ee1), USB_ACTION_BLOCK)}},
     kPhone,
     USB_ACTION_BLOCK,
     0},
    {"PidMismatchFails",
     {USB_ACTION_ALLOW, {R(Ids(0x18d1, 0x4ee2), USB_ACTION_BLOCK)}},
     kPhone,
     USB_ACTION_ALLOW,
     std::nullopt},
    {"VidOtherDevice",
     {USB_ACTION_ALLOW, {R(Ids(0x0781), USB_ACTION_BLOCK)}},
     kPhone,
     USB_ACTION_ALLOW,
     std::nullopt},
    {"SerialExact",
     {USB_ACTION_ALLOW, {R(Serial("4C530001"), USB_ACTION_RESTRICT)}},
     kStick,
     USB_ACTION_RESTRICT,
     0},
    {"SerialIsCaseSensitive",
     {USB_ACTION_ALLOW, {R(Serial("4c530001"), USB_ACTION_RESTRICT)}},
     kStick,
     USB_ACTION_ALLOW,
     std::nullopt},
    {"SerialPrefixIsNoMatch",
     {USB_ACTION_ALLOW, {R(Serial("4C5300"), USB_ACTION_RESTRICT)}},
     kStick,
     USB_ACTION_ALLOW,
     std::nullopt},
    {"EveryKeyMustMatch",
     {USB_ACTION_ALLOW, {R(Serial("4C530001", 0x18d1), USB_ACTION_BLOCK)}},
     kStick,
     USB_ACTION_ALLOW,
     std::nullopt},
    {"EmptySerialMatchesADeviceWithout",
     {USB_ACTION_ALLOW, {R(Serial(""), USB_ACTION_BLOCK)}},
     kHub,
     USB_ACTION_BLOCK,
     0},
    {"Manufacturer",
     {USB_ACTION_ALLOW, {R(Names("Google", std::nullopt), USB_ACTION_BLOCK)}},
     kPhone,
     USB_ACTION_BLOCK,
     0},
    {"ManufacturerAndProduct",
     {USB_ACTION_ALLOW,
      {R(Names("Logitech", "USB Mouse"), 2), R(Names("Logitech", "USB Keyboard"), 3)}},
     kKeyboard,
     USB_ACTION_RESTRICT,
     1},
    {"EmptyMatchMatchesAll", {USB_ACTION_ALLOW, {R(ps::Match{}, 7)}}, kHub, 7, 0},
};

class RuleCase : public ::testing::TestWithParam<Case> {};

TEST_P(RuleCase, DecidesTheAction)
{
    const Case& c = GetParam();
    ps::Decision d = ps::Decide(c.rules, Decoded(c.device));
    EXPECT_EQ(d.action, c.action) << ps::Describe(Decoded(c.device));
    EXPECT_EQ(d.rule, c.rule);
}

INSTANTIATE_TEST_SUITE_P(PolicyRules, RuleCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PolicyRules, ADeviceReadsAsIdsNamesSerialAndType)
{
    EXPECT_EQ(ps::Describe(Decoded(kStick)),
              "0781:5567 SanDisk Cruzer Blade, serial 4C530001, mass_storage");
    EXPECT_EQ(ps::Describe(Decoded(kHub)), "05e3:0610 GenesysLogic USB2.1 Hub, hub");
    EXPECT_EQ(ps::Describe(Decoded(kHubAsRead)), "05e3:0610 GenesysLogic USB2.1 Hub, hub");
    EXPECT_EQ(ps::ActionName(USB_ACTION_RESTRICT), "restrict");
    EXPECT_EQ(ps::ActionName(9), "9");
}

}  // namespace
