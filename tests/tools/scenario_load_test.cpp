// Loading scenarios: every key of the format is read as written, and a bad scenario is refused
// with its file, line, key path and reason before anything runs.
#include <gmock/gmock.h>

#include "scenario.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace olmardc::sim;

std::vector<std::string> Messages(const LoadResult& loaded)
{
    std::vector<std::string> out;
    for (const Problem& problem : loaded.problems) {
        out.push_back(ToString(problem));
    }
    return out;
}

std::string DataFile(const char* name)
{
    return std::string(OLMARDC_SOURCE_DIR) + "/tests/tools/data/" + name;
}

TEST(ScenarioLoad, EveryKeyOfTheFormatLoadsAsWritten)
{
    LoadResult loaded = LoadScenarioFile(DataFile("every_key.yaml"));
    ASSERT_THAT(Messages(loaded), ElementsAre());
    const Scenario& s = loaded.scenario;
    EXPECT_EQ(s.name, "demo");
    EXPECT_TRUE(s.virtualClock);

    ASSERT_EQ(s.registry.size(), 7u);
    EXPECT_EQ(s.registry[0].name, "KernelLogLevel");
    EXPECT_EQ(s.registry[0].type, RegistryValue::Type::Dword);
    EXPECT_EQ(s.registry[1].number, 0x100000000ull) << "qword";
    EXPECT_EQ(s.registry[2].type, RegistryValue::Type::ExpandSz);
    EXPECT_THAT(s.registry[3].strings, ElementsAre("one", "two"));
    EXPECT_THAT(s.registry[4].bytes, ElementsAre(0xde, 0xad, 0xbe, 0xef));
    EXPECT_EQ(s.registry[5].key,
              "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\olmar_dev_ctrl\\"
              "ExclusiveHubs");
    EXPECT_EQ(s.registry[5].text, "USB\\VID_05E3&PID_0610&REV_9223");

    const auto& stick = s.devices.at("stick").model;
    ASSERT_TRUE(stick);
    EXPECT_THAT(std::vector<uint8_t>(stick->deviceDescriptor.begin() + 8,
                                     stick->deviceDescriptor.begin() + 12),
                ElementsAre(0x81, 0x07, 0x67, 0x55))
        << "vid and pid, little-endian";
    ASSERT_TRUE(stick->disk);
    EXPECT_EQ(stick->disk->Blocks(), 2048u);
    EXPECT_EQ(s.devices.at("hub4").model->ports, 4u);
    const auto& phone = s.devices.at("phone_raw").model;
    EXPECT_EQ(phone->deviceDescriptor.size(), 18u);
    ASSERT_EQ(phone->configurations.size(), 1u);
    EXPECT_EQ(phone->configurations[0].size(), 0x27u) << "the whole configuration, across lines";
    EXPECT_EQ(phone->strings.at(4), u"MTP");
    const auto& hostile = s.devices.at("hostile_stick").model->behaviour.changes;
    ASSERT_EQ(hostile.size(), 3u);
    EXPECT_EQ(hostile[0].kind, winsim::usb::RequestKind::DeviceDescriptor);
    EXPECT_EQ(hostile[0].from, 3u);
    EXPECT_EQ(hostile[0].like, s.devices.at("hub4").model) << "answers with hub4's descriptors";
    EXPECT_EQ(hostile[1].kind, winsim::usb::RequestKind::ConfigurationDescriptor);
    EXPECT_EQ(hostile[1].index, std::optional<uint8_t>(0));
    EXPECT_EQ(hostile[1].times, 1u);
    EXPECT_EQ(hostile[1].reply, winsim::usb::Reply::Fail);
    EXPECT_THAT(*hostile[2].bytes, ElementsAre(6, 3, 'H', 0, 'I', 0));

    ASSERT_EQ(s.controllers.size(), 2u);
    EXPECT_EQ(s.controllers[1].usb, 2u);
    EXPECT_THAT(s.controllers[1].hardwareIds, ElementsAre(u"USB\\VENDOR_ROOT_HUB"));
    ASSERT_EQ(s.drivers.size(), 1u);
    EXPECT_EQ(s.drivers[0].kind, winsim::usb::DriverKind::Generic);

    ASSERT_TRUE(s.service);
    EXPECT_EQ(s.service->getRequests, 2u);
    EXPECT_EQ(s.service->defaultAction, 1u);
    ASSERT_EQ(s.service->rules.size(), 2u);
    EXPECT_EQ(s.service->rules[0].type, "mass_storage");
    EXPECT_EQ(s.service->rules[0].action, 2u);
    EXPECT_EQ(s.service->rules[1].serial, "SER1");
    EXPECT_EQ(s.service->rules[1].action, 3u);

    std::vector<std::string> kinds;
    for (const Step& step : s.steps) {
        kinds.push_back(step.kind);
    }
    EXPECT_THAT(kinds, ElementsAre("plug", "plug", "plug", "idle", "policy", "unplug", "service",
                                   "advance", "log_level", "reset_devices", "write", "read", "open",
                                   "ioctl", "close", "snapshot", "ioctl", "unplug_controller",
                                   "plug_controller"));
    EXPECT_EQ(std::get<UnplugControllerStep>(s.steps[17].action).controller, "vendor0");
    EXPECT_EQ(std::get<PlugControllerStep>(s.steps[18].action).controller, "vendor0");
    EXPECT_EQ(std::get<AdvanceStep>(s.steps[7].action).by, std::chrono::seconds(10));
    const auto& oneOff = std::get<IoctlStep>(s.steps[16].action);
    EXPECT_FALSE(oneOff.handle);
    EXPECT_EQ(oneOff.path, "\\\\.\\Global\\OlmarDc");
    EXPECT_EQ(oneOff.code, 0x222150u);
    EXPECT_THAT(oneOff.input, ElementsAre(8, 0, 0, 0, 6, 0, 0, 0));
}

TEST(ScenarioLoad, JsonDescribesTheSameScenarioAsYaml)
{
    const char* yaml = R"(
devices:
  stick: {vid: 0x0781, pid: 0x5567, strings: {serial: '0001'}, storage: {blocks: 8}}
machine:
  controllers: [{name: xhci0, root_hub: {usb: 3, ports: 2}}]
steps:
  - plug: {port: xhci0/1, device: stick}
  - write: {port: xhci0/1, lba: 1, hex: 'de ad'}
  - advance: 250ms
)";
    const char* json = R"({
  "devices": {"stick": {"vid": "0x0781", "pid": 21863, "strings": {"serial": "0001"},
                        "storage": {"blocks": 8}}},
  "machine": {"controllers": [{"name": "xhci0", "root_hub": {"usb": 3, "ports": 2}}]},
  "steps": [{"plug": {"port": "xhci0/1", "device": "stick"}},
            {"write": {"port": "xhci0/1", "lba": 1, "hex": "dead"}},
            {"advance": "250ms"}]
})";
    LoadResult fromYaml = LoadScenario(yaml, "a.yaml");
    LoadResult fromJson = LoadScenario(json, "a.json");
    ASSERT_THAT(Messages(fromYaml), ElementsAre());
    ASSERT_THAT(Messages(fromJson), ElementsAre());
    EXPECT_EQ(fromJson.scenario.devices.at("stick").model->deviceDescriptor,
              fromYaml.scenario.devices.at("stick").model->deviceDescriptor);
    ASSERT_EQ(fromJson.scenario.steps.size(), 3u);
    const auto& write = std::get<WriteStep>(fromJson.scenario.steps[1].action);
    EXPECT_EQ(write.lba, 1u);
    EXPECT_THAT(write.data, ElementsAre(0xde, 0xad));
    EXPECT_EQ(std::get<AdvanceStep>(fromJson.scenario.steps[2].action).by,
              std::chrono::milliseconds(250));
}

struct BadCase {
    const char* name;
    const char* text;
    const char* message;  // the whole first message, or (ending in "...") its beginning
};

void PrintTo(const BadCase& c, std::ostream* os)
{
    *os << c.name;
}

// Whole files with one fault each.
const BadCase kBadFiles[] = {
    {"UnknownTopLevelKey", "name: x\ncolour: blue\n",
     "bad.yaml:2: colour: unknown key 'colour' (expected one of: name, clock, registry, devices, "
     "machine, service, steps, expect)"},
    {"KeyGivenTwice", "name: a\nname: b\n", "bad.yaml:2: name: key given twice"},
    {"EmptyFile", "", "bad.yaml:1: the scenario is empty"},
    {"NotYaml", "name: [a\n", "bad.yaml:2: not valid YAML or JSON: ..."},
    {"ValueNotUtf8",
     "name: x\ndevices:\n  d:\n    vid: 1\n    strings: {product: \"St\xff"
     "ick\"}\n",
     "bad.yaml:5: devices.d.strings.product: not valid UTF-8: byte 0xFF at offset 2 of the text"},
    {"EncodedSurrogateNotUtf8", "name: \"x\xed\xa0\xbd\"\n",
     "bad.yaml:1: name: not valid UTF-8: byte 0xED at offset 1 of the text"},
    {"KeyNotUtf8", "name: x\nnam\xc3(: y\n",
     "bad.yaml:2: ['nam\\xc3(']: not valid UTF-8: byte 0xC3 at offset 3 of the text"},
    {"ListItemNotUtf8",
     "registry:\n  '\\Registry\\Machine\\SOFTWARE\\k':\n    v: {multi_sz: [a, \"b\xe2\x82\"]}\n",
     "bad.yaml:3: registry['\\Registry\\Machine\\SOFTWARE\\k'].v.multi_sz[1]: not valid UTF-8: "
     "byte 0xE2 at offset 1 of the text"},
    {"UnknownClock", "clock: fast\n",
     "bad.yaml:1: clock: expected one of virtual, real, got 'fast'"},
    {"VidOutOfRange", "devices:\n  d: {vid: 0x10000, pid: 1}\n",
     "bad.yaml:2: devices.d.vid: expected an integer from 0 to 0xFFFF, got '0x10000'"},
    {"PidNotANumber", "devices:\n  d: {vid: 1, pid: twelve}\n",
     "bad.yaml:2: devices.d.pid: expected an integer from 0 to 0xFFFF, got 'twelve'"},
    {"ClassNotAList", "devices:\n  d: {vid: 1, pid: 1, class: 8}\n",
     "bad.yaml:2: devices.d.class: expected a list, got '8'"},
    {"ClassOfTwo", "devices:\n  d: {vid: 1, pid: 1, class: [8, 6]}\n",
     "bad.yaml:2: devices.d.class: expected [class, subclass, protocol], got 2 numbers"},
    {"UnknownDeviceKey", "devices:\n  d:\n    vid: 1\n    colour: red\n",
     "bad.yaml:4: devices.d.colour: unknown key 'colour' (expected one of: vid, pid, bcd_device, "
     "bcd_usb, class, max_packet0, speed, strings, configurations, storage, ports, behaviour, "
     "raw)"},
    {"EndpointTypeUnknown",
     "devices:\n  d:\n    vid: 1\n    configurations:\n      - interfaces:\n"
     "          - endpoints: [{address: 0x81, type: fast}]\n",
     "bad.yaml:6: devices.d.configurations[0].interfaces[0].endpoints[0].type: expected one of "
     "control, isochronous, bulk, interrupt, got 'fast'"},
    {"MalformedRawHex", "devices:\n  p:\n    raw: {device: '12 01 0g'}\n",
     "bad.yaml:3: devices.p.raw.device: malformed hex: not a hex digit: 'g'"},
    {"RawWithFields", "devices:\n  p:\n    vid: 1\n    raw: {device: '12 01 00 02 00 00 00 40'}\n",
     "bad.yaml:3: devices.p.vid: a raw device takes its descriptor fields from the raw bytes"},
    {"RawTooShort", "devices:\n  p:\n    raw: {device: '12 01'}\n",
     "bad.yaml:2: devices.p: raw device descriptor of 2 bytes..."},
    {"DiskWithoutBlocks", "devices:\n  d: {vid: 1, storage: {blocks: 0}}\n",
     "bad.yaml:2: devices.d.storage.blocks: expected an integer from 1 to 16777216, got '0'"},
    {"ReplyUnknown", "devices:\n  d: {vid: 1, behaviour: {string_reply: later}}\n",
     "bad.yaml:2: devices.d.behaviour.string_reply: expected one of normal, fail, short, never, "
     "got 'later'"},
    {"HostileRequestUnknown",
     "devices:\n  d:\n    vid: 1\n    behaviour:\n      hostile: [{request: transfer}]\n",
     "bad.yaml:5: devices.d.behaviour.hostile[0].request: expected one of device_descriptor, "
     "configuration_descriptor, string_descriptor, got 'transfer'"},
    {"HostileWithoutRequest",
     "devices:\n  d:\n    vid: 1\n    behaviour:\n      hostile: [{from: 2}]\n",
     "bad.yaml:5: devices.d.behaviour.hostile[0]: missing key 'request'"},
    {"HostileFromZero",
     "devices:\n  d:\n    vid: 1\n    behaviour:\n"
     "      hostile: [{request: device_descriptor, from: 0}]\n",
     "bad.yaml:5: devices.d.behaviour.hostile[0].from: expected an integer from 1 to 1000000, "
     "got '0'"},
    {"HostileHexAndLike",
     "devices:\n  h: {vid: 2}\n  d:\n    vid: 1\n    behaviour:\n"
     "      hostile: [{request: device_descriptor, hex: '12 01', like: h}]\n",
     "bad.yaml:6: devices.d.behaviour.hostile[0]: a hostile answer takes its bytes from `hex` or "
     "from `like`, not both"},
    {"HostileLikeUndefined",
     "devices:\n  d:\n    vid: 1\n    behaviour:\n"
     "      hostile: [{request: device_descriptor, like: nothing}]\n",
     "bad.yaml:5: devices.d.behaviour.hostile[0].like: no device 'nothing' is defined"},
    {"HostileLikeOfAHostileDevice",
     "devices:\n  a:\n    vid: 1\n    behaviour: {hostile: [{request: device_descriptor, "
     "like: b}]}\n  b:\n    vid: 2\n    behaviour: {hostile: [{request: device_descriptor, "
     "like: a}]}\n",
     "bad.yaml:4: devices.a.behaviour.hostile[0].like: 'b' answers like another device itself: a "
     "`like` names a device whose answers are its own"},
    {"HostileIndexOnTheDeviceDescriptor",
     "devices:\n  d:\n    vid: 1\n    behaviour:\n"
     "      hostile: [{request: device_descriptor, index: 1}]\n",
     "bad.yaml:5: devices.d.behaviour.hostile[0]: a device has one device descriptor: `index` is "
     "for configurations and strings"},
    {"RegistryPathOutsideRegistry", "registry:\n  'HKLM\\Software\\X': {V: {dword: 1}}\n",
     "bad.yaml:2: registry['HKLM\\Software\\X']: not a registry key path: it starts with "
     "\\Registry\\ and has no empty part"},
    {"RegistryUnknownType", "registry:\n  '\\Registry\\Machine\\X':\n    W: {word: 1}\n",
     "bad.yaml:3: registry['\\Registry\\Machine\\X'].W.word: unknown key 'word' (expected one "
     "of: dword, qword, sz, expand_sz, multi_sz, binary)"},
    {"RegistryDwordTooBig", "registry:\n  '\\Registry\\Machine\\X':\n    W: {dword: 0x100000000}\n",
     "bad.yaml:3: registry['\\Registry\\Machine\\X'].W.dword: expected an integer from "
     "-2147483648 to 4294967295, got '0x100000000'"},
    {"RegistryValueNotTyped", "registry:\n  '\\Registry\\Machine\\X':\n    W: 5\n",
     "bad.yaml:3: registry['\\Registry\\Machine\\X'].W: a value is a mapping of its type to its "
     "data, e.g. {dword: 1}, got '5'"},
    {"RootHubUsb4", "machine:\n  controllers: [{name: x, root_hub: {usb: 4}}]\n",
     "bad.yaml:2: machine.controllers[0].root_hub.usb: expected an integer 1, 2 or 3, got '4'"},
    {"ControllerTwice",
     "machine:\n  controllers:\n    - {name: x, root_hub: {}}\n    - {name: x, root_hub: {}}\n",
     "bad.yaml:4: machine.controllers[1].name: controller 'x' is defined twice"},
    {"DriverNameOfABuiltInDriver", "machine:\n  drivers: [{name: usbstor, ids: [X]}]\n",
     "bad.yaml:2: machine.drivers[0].name: a driver named 'usbstor' exists already; pick another "
     "service name"},
    {"DriverKindUnknown", "machine:\n  drivers: [{name: v, ids: [X], kind: bus}]\n",
     "bad.yaml:2: machine.drivers[0].kind: expected one of generic, storage, hub, got 'bus'"},
    {"ServiceDefaultUnknown", "service: {default: deny}\n",
     "bad.yaml:1: service.default: expected allow, block, restrict or a number, got 'deny'"},
    {"RuleMatchUnknown", "service:\n  rules: [{match: {colour: red}, action: block}]\n",
     "bad.yaml:2: service.rules[0].match.colour: unknown key 'colour' (expected one of: vid, "
     "pid, serial, manufacturer, product, type)"},
    {"RuleWithoutAction", "service:\n  rules: [{match: {vid: 1}}]\n",
     "bad.yaml:2: service.rules[0]: missing key 'action'"},
    {"ReplyDelayNotADuration", "service:\n  replies: {mode: delay, delay: soon}\n",
     "bad.yaml:2: service.replies.delay: expected a duration such as 10s, 500ms, 2min, got "
     "'soon'"},
    {"StepsNotAList", "steps: {plug: 1}\n", "bad.yaml:1: steps: expected a list, got a mapping"},
    {"StepWithTwoNames", "steps:\n  - {idle: null, snapshot: a}\n",
     "bad.yaml:2: steps[0]: a step is a name (idle) or a mapping of one step name to its "
     "arguments, got a mapping"},
};

// Steps after a fixed machine: two root ports, a flash drive plugged into the first on line 9.
const char kMachine[] = R"(name: bad
devices:
  stick: {vid: 0x0781, pid: 0x5567, strings: {serial: 'S1'}, storage: {blocks: 64}}
  keyboard: {vid: 0x046d, pid: 0xc31c}
  hub: {vid: 0x05e3, pid: 0x0610, class: [9, 0, 1], ports: 2}
machine:
  controllers: [{name: xhci0, root_hub: {usb: 3, ports: 2}}]
steps:
  - plug: {port: xhci0/1, device: stick}
)";

const BadCase kBadSteps[] = {
    {"PortTaken", "  - plug: {port: xhci0/1, device: keyboard}\n",
     "bad.yaml:10: steps[1].plug.port: port xhci0/1 is taken by stick (plugged on line 9)"},
    {"UndefinedDevice", "  - plug: {port: xhci0/2, device: mouse}\n",
     "bad.yaml:10: steps[1].plug.device: no device 'mouse' in devices"},
    {"MissingDevice", "  - plug: {port: xhci0/2}\n",
     "bad.yaml:10: steps[1].plug: missing key 'device'"},
    {"UndefinedController", "  - plug: {port: ehci0/1, device: keyboard}\n",
     "bad.yaml:10: steps[1].plug.port: no controller 'ehci0' in machine.controllers"},
    {"RootPortBeyondTheHub", "  - plug: {port: xhci0/3, device: keyboard}\n",
     "bad.yaml:10: steps[1].plug.port: no port 3 at xhci0, which has 2 ports"},
    {"PortBehindANonHub", "  - plug: {port: xhci0/1/1, device: keyboard}\n",
     "bad.yaml:10: steps[1].plug.port: port xhci0/1/1 needs a hub at xhci0/1, but stick is no "
     "hub"},
    {"PortBeyondAnExternalHub",
     "  - plug: {port: xhci0/2, device: hub}\n  - plug: {port: xhci0/2/3, device: keyboard}\n",
     "bad.yaml:11: steps[2].plug.port: no port 3 at xhci0/2, which has 2 ports"},
    {"UnplugOfAnEmptyPort", "  - unplug: {port: xhci0/2}\n",
     "bad.yaml:10: steps[1].unplug.port: nothing is plugged into xhci0/2 at this step"},
    {"UnplugTookTheSubtree",
     "  - plug: {port: xhci0/2, device: hub}\n  - plug: {port: xhci0/2/1, device: keyboard}\n"
     "  - unplug: {port: xhci0/2}\n  - unplug: {port: xhci0/2/1}\n",
     "bad.yaml:13: steps[4].unplug.port: port xhci0/2/1 needs a hub at xhci0/2, where nothing is "
     "plugged"},
    {"NotAPortPath", "  - unplug: {port: xhci0}\n",
     "bad.yaml:10: steps[1].unplug.port: 'xhci0' is not a port path: controller/port[/port...], "
     "e.g. xhci0/1"},
    {"WriteToADeviceWithoutStorage",
     "  - plug: {port: xhci0/2, device: keyboard}\n  - write: {port: xhci0/2, hex: '00'}\n",
     "bad.yaml:11: steps[2].write.port: keyboard at xhci0/2 has no storage to read or write"},
    {"ReadBeyondTheDisk", "  - read: {port: xhci0/1, lba: 60, blocks: 8}\n",
     "bad.yaml:10: steps[1].read: blocks 60 to 67 lie beyond the disk of stick (64 blocks)"},
    {"WriteOfMalformedHex", "  - write: {port: xhci0/1, hex: 'de ad b'}\n",
     "bad.yaml:10: steps[1].write.hex: malformed hex: odd number of hex digits"},
    {"IoctlOnAHandleNeverOpened", "  - ioctl: {handle: h1, code: 1}\n",
     "bad.yaml:10: steps[1].ioctl.handle: no open handle 'h1' (open it first with open: {..., "
     "as: h1})"},
    {"IoctlOnAClosedHandle",
     "  - open: {path: '\\\\.\\X', as: h1}\n  - close: h1\n  - ioctl: {handle: h1, code: 1}\n",
     "bad.yaml:12: steps[3].ioctl.handle: no open handle 'h1' (open it first with open: {..., "
     "as: h1})"},
    {"HandleOpenedTwice",
     "  - open: {path: '\\\\.\\X', as: h1}\n  - open: {path: '\\\\.\\Y', as: h1}\n",
     "bad.yaml:11: steps[2].open.as: handle 'h1' is open already"},
    {"IoctlWithHandleAndPath", "  - ioctl: {handle: h1, path: '\\\\.\\X', code: 1}\n",
     "bad.yaml:10: steps[1].ioctl: give either 'handle' (an open handle) or 'path' (a one-off "
     "open)"},
    {"IoctlCodeTooBig", "  - ioctl: {path: '\\\\.\\X', code: 0x100000000}\n",
     "bad.yaml:10: steps[1].ioctl.code: expected an integer from 0 to 0xFFFFFFFF, got "
     "'0x100000000'"},
    {"ServiceStepWithoutService", "  - policy: {stamp: 2}\n",
     "bad.yaml:10: steps[1].policy: needs the policy service, but the scenario has no 'service' "
     "section"},
    {"ServiceActionUnknown", "  - service: restart\n",
     "bad.yaml:10: steps[1].service: expected one of start, stop, close, got 'restart'"},
    {"AdvanceWithoutUnit", "  - advance: 10\n",
     "bad.yaml:10: steps[1].advance: expected a duration such as 10s, 500ms, 2min, got '10'"},
    {"SnapshotNameTwice", "  - snapshot: a\n  - snapshot: a\n",
     "bad.yaml:11: steps[2].snapshot: snapshot 'a' is taken twice; names are unique"},
    {"IdleWithArguments", "  - idle: 5\n",
     "bad.yaml:10: steps[1].idle: takes no arguments, got '5'"},
    {"UnknownStep", "  - jump\n",
     "bad.yaml:10: steps[1]: unknown step 'jump' (expected one of: plug, unplug, "
     "unplug_controller, plug_controller, idle, policy, service, advance, log_level, "
     "reset_devices, write, read, open, ioctl, close, snapshot)"},
    {"UnplugOfAnUndefinedController", "  - unplug_controller: ehci0\n",
     "bad.yaml:10: steps[1].unplug_controller: no controller 'ehci0' in machine.controllers"},
    {"ControllerUnpluggedTwice", "  - unplug_controller: xhci0\n  - unplug_controller: xhci0\n",
     "bad.yaml:11: steps[2].unplug_controller: controller 'xhci0' is unplugged already at this "
     "step"},
    {"PlugBehindAnUnpluggedController",
     "  - unplug_controller: xhci0\n  - plug: {port: xhci0/2, device: keyboard}\n",
     "bad.yaml:11: steps[2].plug.port: port xhci0/2 is behind controller 'xhci0', which is "
     "unplugged at this step (plug_controller: xhci0 first)"},
    {"PlugOfAControllerPluggedIn", "  - plug_controller: xhci0\n",
     "bad.yaml:10: steps[1].plug_controller: controller 'xhci0' is plugged in at this step "
     "(unplug_controller it first)"},
    {"UnpluggedControllerTookItsDevices",
     "  - unplug_controller: xhci0\n  - plug_controller: xhci0\n  - unplug: {port: xhci0/1}\n",
     "bad.yaml:12: steps[3].unplug.port: nothing is plugged into xhci0/1 at this step"},
    {"ControllerStepWithoutName", "  - unplug_controller: {name: xhci0}\n",
     "bad.yaml:10: steps[1].unplug_controller: ..."},
};

void ExpectRefused(const std::string& text, const std::string& message)
{
    LoadResult loaded = LoadScenario(text, "bad.yaml");
    ASSERT_FALSE(loaded.problems.empty()) << "accepted:\n" << text;
    std::string first = ToString(loaded.problems.front());
    if (message.ends_with("...")) {
        EXPECT_THAT(first, ::testing::StartsWith(message.substr(0, message.size() - 3)));
    } else {
        EXPECT_EQ(first, message) << "all problems:\n"
                                  << ::testing::PrintToString(Messages(loaded));
    }
}

class BadFile : public ::testing::TestWithParam<BadCase> {};
TEST_P(BadFile, IsRefusedWithFileLinePathAndReason)
{
    ExpectRefused(GetParam().text, GetParam().message);
}
INSTANTIATE_TEST_SUITE_P(Scenarios, BadFile, ::testing::ValuesIn(kBadFiles),
                         [](const auto& info) { return std::string(info.param.name); });

class BadStep : public ::testing::TestWithParam<BadCase> {};
TEST_P(BadStep, IsRefusedWithFileLinePathAndReason)
{
    ExpectRefused(std::string(kMachine) + GetParam().text, GetParam().message);
}
INSTANTIATE_TEST_SUITE_P(Scenarios, BadStep, ::testing::ValuesIn(kBadSteps),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScenarioLoad, TheMachineOfTheStepCasesIsValid)
{
    EXPECT_THAT(Messages(LoadScenario(kMachine, "bad.yaml")), ElementsAre());
}

TEST(ScenarioLoad, EveryProblemOfAFileIsReportedInLineOrder)
{
    std::string text = std::string(kMachine) + "  - plug: {port: xhci0/2, device: mouse}\n"
                                               "  - advance: soon\n"
                                               "colour: blue\n";
    EXPECT_THAT(Messages(LoadScenario(text, "bad.yaml")),
                ElementsAre(HasSubstr("bad.yaml:10: steps[1].plug.device"),
                            HasSubstr("bad.yaml:11: steps[2].advance"),
                            HasSubstr("bad.yaml:12: colour: unknown key")));
}

TEST(ScenarioLoad, IoToAnEmptyPortIsAllowedToShowItsFailure)
{
    std::string text = std::string(kMachine) + "  - unplug: {port: xhci0/1}\n"
                                               "  - read: {port: xhci0/1}\n";
    EXPECT_THAT(Messages(LoadScenario(text, "ok.yaml")), ElementsAre());
}

TEST(ScenarioLoad, AFileThatCannotBeReadIsAProblem)
{
    EXPECT_THAT(Messages(LoadScenarioFile("/nonexistent/x.yaml")),
                ElementsAre("/nonexistent/x.yaml: cannot be read: no such file or directory"));
}

}  // namespace
