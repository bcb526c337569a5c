// olmardc-sim run and validate, as a user runs them: the simulated machine built from a
// scenario, the steps' results, the device tree, the trace events and the verifier's
// findings in the report, and the exit statuses.
#include <gmock/gmock.h>

#include <algorithm>
#include <regex>

#include "scenario.h"
#include "sim_runner.h"

namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Le;
using ::testing::Not;
using ::testing::ResultOf;
using ::testing::StartsWith;
using json = nlohmann::ordered_json;
using olmardc::testing::ScenarioFile;
using olmardc::testing::Sim;
namespace fs = std::filesystem;

const std::string kImages = OLMARDC_TEST_IMAGE_DIR;

// The devnode that was plugged into Port, or null.
json AtPort(const json& devnodes, const std::string& port)
{
    for (const json& d : devnodes) {
        if (d["port"] == port) {
            return d;
        }
    }
    ADD_FAILURE() << "no devnode at " << port << " in " << devnodes.dump(1);
    return json();
}

std::vector<std::string> Names(const json& list, const char* key)
{
    std::vector<std::string> out;
    for (const json& item : list) {
        out.push_back(item.value(key, ""));
    }
    return out;
}

// One root port with a storage device; the steps follow.
const char kStick[] = R"(
devices:
  stick:
    vid: 0x0781
    pid: 0x5567
    strings: {product: Stick, serial: 'S1'}
    configurations:
      - interfaces:
          - class: [8, 6, 0x50]
            endpoints: [{address: 0x81, type: bulk}, {address: 0x02, type: bulk}]
    storage: {blocks: 16, image: 'aa bb'}
machine:
  controllers: [{name: xhci0, root_hub: {usb: 3, ports: 2}}]
)";

TEST(BundledScenarios, EachRunsCleanAndReportsEveryStep)
{
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(OLMARDC_SOURCE_DIR) / "scenarios")) {
        std::string file = entry.path().string();
        SCOPED_TRACE(file);
        ++count;
        auto loaded = olmardc::sim::LoadScenarioFile(file);
        ASSERT_TRUE(loaded.problems.empty()) << olmardc::sim::ToString(loaded.problems.front());
        EXPECT_EQ(Sim({"validate", file}).status, 0);
        auto result = Sim({"run", file, "--json"});
        ASSERT_EQ(result.status, 0) << result.err;
        json report = result.Json();
        EXPECT_THAT(report["verifier"]["violations"], IsEmpty());
        EXPECT_THAT(report["verifier"]["leaks"], IsEmpty());
        EXPECT_THAT(report["errors"], IsEmpty());
        EXPECT_EQ(report["steps"].size(), loaded.scenario.steps.size());
        EXPECT_FALSE(report["devnodes"].empty());
    }
    EXPECT_GE(count, 1u);
}

TEST(Readme, TheScenarioExampleRunsClean)
{
    std::string readme = olmardc::testing::ReadAll(fs::path(OLMARDC_SOURCE_DIR) / "README.md");
    size_t start = readme.find("```yaml\n");
    ASSERT_NE(start, std::string::npos) << "README.md shows a scenario";
    start += 8;
    std::string example = readme.substr(start, readme.find("```", start) - start);
    auto result = Sim({"run", ScenarioFile("readme.yaml", example), "--json"});
    ASSERT_EQ(result.status, 0) << result.err << result.out;
    json report = result.Json();
    EXPECT_EQ(AtPort(report["devnodes"], "xhci0/2/3")["status"], "started");
    EXPECT_EQ(report["steps"][4]["hex"].get<std::string>().substr(0, 8), "deadbeef");
}

// Every devnode that was plugged into Port, in creation order.
std::vector<json> AllAtPort(const json& devnodes, const std::string& port)
{
    std::vector<json> out;
    for (const json& d : devnodes) {
        if (d["port"] == port) {
            out.push_back(d);
        }
    }
    return out;
}

const char kMaskedFlashDrive[] = "USB\\Vid_FFFF&Pid_AFCE&Rev_0001\\4C530001230815112324";

// Every controller unplugged: the driver unloads once nothing holds a device of its (the
// service's open handle holds the control device until it closes); a controller plugged in
// again loads it afresh, and it blocks the stick as before.
TEST(Controllers, UnpluggingEveryControllerUnloadsTheDriverAndPluggingOneLoadsItAfresh)
{
    std::string file =
        (fs::path(OLMARDC_SOURCE_DIR) / "scenarios" / "controller_replug.yaml").string();
    auto result = Sim({"run", file, "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    json report = result.Json();
    EXPECT_THAT(report["verifier"]["violations"], IsEmpty());
    EXPECT_THAT(report["verifier"]["leaks"], IsEmpty());

    std::vector<std::string> steps;
    for (const json& step : report["steps"]) {
        steps.push_back(step["step"].get<std::string>() + ":" +
                        (step["driver_loaded"].get<bool>() ? "loaded" : "unloaded"));
    }
    EXPECT_THAT(steps, ElementsAre("plug:loaded", "snapshot:loaded", "service:loaded",
                                   "unplug_controller:loaded", "unplug_controller:loaded",
                                   "service:unloaded", "plug_controller:loaded", "service:loaded",
                                   "plug:loaded"));
    std::vector<std::string> events = Names(report["etw"], "msg");
    EXPECT_EQ(std::count(events.begin(), events.end(), "Driver unload!"), 2)
        << "once at the close, once at the end of the run";

    std::vector<json> sticks = AllAtPort(report["devnodes"], "xhci0/1");
    ASSERT_EQ(sticks.size(), 2u);
    EXPECT_EQ(sticks[0]["status"], "removed");
    EXPECT_EQ(sticks[1]["decision"]["name"], "block");
    EXPECT_TRUE(sticks[1]["hidden"].get<bool>());
    EXPECT_NE(sticks[1]["status"], "started");

    auto text = Sim({"run", file});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("unplug_controller ehci0\n"));
    EXPECT_THAT(text.out,
                HasSubstr("service close: 0x00000000 STATUS_SUCCESS (driver unloaded)\n"));
    EXPECT_THAT(text.out, HasSubstr("plug_controller xhci0 (driver loaded afresh)\n"));
}

TEST(DefaultScenario, ShowsBlockedRestrictedAndAllowedDevicesSideBySide)
{
    auto result = Sim({"run", "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    json report = result.Json();

    struct Expected {
        const char* port;
        const char* device;
        const char* decision;
        const char* status;
        bool hidden;
        const char* service;  // the function driver, or null for none
    } expected[] = {
        {"xhci0/1", "flash_drive", "block", "no_driver", true, nullptr},
        {"xhci0/2", "hub", "allow", "started", false, "USBHUB3"},
        {"xhci0/2/1", "phone", "restrict", "started", false, "WpdUsb"},
        {"xhci0/2/3", "card_reader", "block", "no_driver", true, nullptr},
        {"xhci0/3", "keyboard", "allow", "started", false, "HidUsb"},
    };
    const json& plugged = report["snapshots"]["all_plugged"];
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.port);
        json d = AtPort(plugged, e.port);
        EXPECT_EQ(d["device"], e.device);
        EXPECT_EQ(d["decision"]["name"], e.decision);
        EXPECT_EQ(d["decision"]["answered"], true);
        EXPECT_EQ(d["decision"]["policy_stamp"], 1);
        EXPECT_EQ(d["status"], e.status);
        EXPECT_EQ(d["hidden"], e.hidden);
        EXPECT_EQ(d["service"], e.service ? json(e.service) : json());
        if (e.service != nullptr) {
            EXPECT_THAT(d["stack"], Contains(e.service));
        } else {
            EXPECT_EQ(d["stack"][0], "olmar_dev_ctrl") << "no function driver above the filter";
        }
        if (e.hidden) {
            EXPECT_EQ(d["description"], "OlmarDevCtrl device") << "the masked identity";
        }
    }
    EXPECT_EQ(AtPort(plugged, "xhci0/1")["instance_path"], kMaskedFlashDrive);
    EXPECT_EQ(AtPort(plugged, "xhci0/2/1")["instance_path"],
              "USB\\VID_18D1&PID_4EE1\\2B081FDH2000Y8");
    EXPECT_EQ(AtPort(plugged, "xhci0/2/1")["parent"], AtPort(plugged, "xhci0/2")["instance_path"])
        << "the phone sits behind the external hub";
    EXPECT_EQ(AtPort(plugged, "xhci0")["device_id"], "USB\\ROOT_HUB30");
    EXPECT_TRUE(AtPort(plugged, "xhci0")["decision"].is_null()) << "root hubs are not asked";

    // The policy change allowed the flash drive: its port was cycled and it came back as a
    // new devnode under its own identity, which the unplug then removed.
    std::vector<json> flash = AllAtPort(report["devnodes"], "xhci0/1");
    ASSERT_EQ(flash.size(), 2u);
    EXPECT_EQ(flash[0]["instance_path"], kMaskedFlashDrive);
    EXPECT_EQ(flash[0]["status"], "removed");
    EXPECT_EQ(flash[1]["instance_path"], "USB\\VID_0781&PID_5567\\4C530001230815112324");
    EXPECT_EQ(flash[1]["decision"]["name"], "allow");
    EXPECT_EQ(flash[1]["decision"]["policy_stamp"], 2);
    EXPECT_EQ(flash[1]["status"], "removed");
    EXPECT_THAT(flash[1]["stack"], Contains("USBSTOR"));
    json reader = AtPort(report["devnodes"], "xhci0/2/3")["decision"];
    EXPECT_EQ(reader["name"], "block") << "behind the external hub, the card reader";
    EXPECT_EQ(reader["policy_stamp"], 2) << "is asked again under the new stamp";

    const json& steps = report["steps"];
    ASSERT_EQ(steps.size(), 12u);
    EXPECT_EQ(steps[7]["step"], "write");
    EXPECT_NE(steps[7]["status"], "0x00000000") << "the blocked flash drive has no storage driver";
    EXPECT_EQ(steps[8]["stamp"], 2);
    EXPECT_EQ(steps[9]["status"], "0x00000000");
    std::string read = steps[10]["hex"];
    EXPECT_EQ(read.size(), 1024u) << "one block of 512 bytes";
    EXPECT_EQ(read.substr(0, 16), "4f4c4d4152444300") << "what the write step wrote";

    const json& service = report["service"];
    // Replies are listed as the service's threads sent them, which two threads may do in
    // either order; the driver's order is that of the event ids.
    std::vector<json> replies(service["replies"].begin(), service["replies"].end());
    std::stable_sort(replies.begin(), replies.end(), [](const json& a, const json& b) {
        return a["event_id"].get<int>() < b["event_id"].get<int>();
    });
    std::vector<std::string> answers;
    for (const json& r : replies) {
        EXPECT_EQ(r["status"], "0x00000000") << r.dump();
        if (r.contains("action")) {
            answers.push_back(std::to_string(r["action"].get<int>()) + "@" +
                              std::to_string(r["policy_stamp"].get<int>()));
        }
    }
    // Five devices asked under stamp 1 (flash, hub, phone, card reader, keyboard); under
    // stamp 2 the three on the root hub again, then the two behind the hub it asked to report
    // them again, then the flash drive as a new device.
    EXPECT_THAT(answers, ElementsAre("2@1", "1@1", "3@1", "2@1", "1@1", "1@2", "1@2", "1@2", "3@2",
                                     "2@2", "1@2"));
    std::vector<std::string> types = Names(service["messages"], "type");
    EXPECT_EQ(std::count(types.begin(), types.end(), "attached"), 6);
    EXPECT_EQ(std::count(types.begin(), types.end(), "requery"), 5);
    EXPECT_EQ(std::count(types.begin(), types.end(), "removed"), 2);
    EXPECT_EQ(service["messages"][0]["device"]["serial"], "4C530001230815112324");
    EXPECT_EQ(service["messages"][0]["length"], 896);
    EXPECT_EQ(service["messages"][0]["hex"].get<std::string>().size(), 2u * 896);
}

// The hostile-device scenario shows without code what the driver makes of devices that lie
// and of a policy against hubs: the drive claiming to be a hub, the blocked hub (with nothing
// behind it) and the drive without a configuration are all masked and never started, and the
// driver's log says why for the two it refused on its own.
TEST(HostileDevices, LiarsAndABlockedHubAreRefusedTheirStartAndTheLogSaysWhy)
{
    auto result =
        Sim({"run", (fs::path(OLMARDC_SOURCE_DIR) / "scenarios/hostile_devices.yaml").string(),
             "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    json report = result.Json();
    for (const char* port : {"xhci0/1", "xhci0/2", "xhci0/3"}) {
        json d = AtPort(report["devnodes"], port);
        EXPECT_EQ(d["device_id"], "USB\\Vid_FFFF&Pid_AFCE&Rev_0001") << port;
        EXPECT_NE(d["status"], "started") << port;
        EXPECT_TRUE(d["hidden"].get<bool>()) << port;
    }
    EXPECT_EQ(AtPort(report["devnodes"], "xhci0/4")["status"], "started");
    for (const json& d : report["devnodes"]) {
        EXPECT_NE(d["port"], "xhci0/2/1") << "a device behind the blocked hub was enumerated";
    }
    for (const json& step : report["steps"]) {
        if (step["step"] == "write") {
            EXPECT_NE(step["status"], "0x00000000") << step.dump();
        }
    }
    std::vector<std::string> errors;
    for (const json& e : report["etw"]) {
        if (e["event"] == "OlmarErrorLog") {
            errors.push_back(e.value("msg", ""));
        }
    }
    EXPECT_THAT(errors, Contains(HasSubstr("its descriptors say class 0x09, its hub enumerated "
                                           "it as no hub")));
    EXPECT_THAT(errors, Contains(HasSubstr("it could not be described 0xC0000001")));
}

TEST(DefaultScenario, TheTextReportShowsTheTreeWithDecisionsAndTheConversation)
{
    auto result = Sim({"run"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string& text = result.out;
    size_t hub = text.find("├─ xhci0/2 hub  USB\\VID_05E3&PID_0610\\");
    size_t phone = text.find("│  ├─ xhci0/2/1 phone  USB\\VID_18D1&PID_4EE1\\2B081FDH2000Y8  "
                             "\"Pixel 7\"  restrict  started  [WpdUsb > olmar_dev_ctrl > USBHUB3]");
    EXPECT_NE(hub, std::string::npos) << text;
    EXPECT_NE(phone, std::string::npos) << text;
    EXPECT_LT(hub, phone);
    EXPECT_THAT(text, HasSubstr("│  └─ xhci0/2/3 card_reader  USB\\Vid_FFFF&Pid_AFCE&Rev_0001\\"
                                "000000001532  \"OlmarDevCtrl device\"  block  no_driver, problem "
                                "28: no driver installed, hidden  [olmar_dev_ctrl > USBHUB3]"));
    EXPECT_THAT(text, HasSubstr("xhci0/3 keyboard  USB\\VID_046D&PID_C31C\\3&86f9be57&0&3  \"USB "
                                "Keyboard\"  allow  started"));
    EXPECT_THAT(text, HasSubstr("Snapshot all_plugged"));
    EXPECT_THAT(text, HasSubstr("[8] policy, stamp 2: 0x00000000"));
    EXPECT_THAT(text, HasSubstr("[9] write xhci0/1: 0x00000000"));
    EXPECT_THAT(text, HasSubstr(" attached {"));
    EXPECT_THAT(
        text, HasSubstr("} 0781:5567 SanDisk Cruzer Blade, serial 4C530001230815112324, "
                        "mass_storage\n  <- event 1 block, stamp 1: 0x00000000 STATUS_SUCCESS\n"));
    EXPECT_THAT(text, HasSubstr("} 18d1:4ee1 Google Pixel 7, serial 2B081FDH2000Y8, wpd\n"
                                "  <- event 3 restrict, stamp 1: 0x00000000 STATUS_SUCCESS\n"));
    EXPECT_THAT(text, HasSubstr("Service log\n  Control device open\n  Service started\n"));
    EXPECT_THAT(text, HasSubstr("  Device removed: {"));
    EXPECT_THAT(text, HasSubstr("clean: no rule broken, no pool leaked"));
}

// The driver fails to build the message for the first query (its GUID text, STATUS_NO_MEMORY)
// and completes the service's only get-request with the failure: the service pends another,
// and the next stick is asked about and blocked.
TEST(Service, AFailedDeliveryLeavesTheServiceAnsweringTheNextQuery)
{
    std::string file = ScenarioFile("retry.yaml", R"(
devices:
  stick_a:
    vid: 0x0781
    pid: 0x5567
    strings: {product: Stick, serial: 'SA'}
    configurations: [{interfaces: [{class: [8, 6, 0x50], endpoints: [{address: 0x81, type: bulk}, {address: 0x02, type: bulk}]}]}]
  stick_b:
    vid: 0x0781
    pid: 0x5567
    strings: {product: Stick, serial: 'SB'}
    configurations: [{interfaces: [{class: [8, 6, 0x50], endpoints: [{address: 0x81, type: bulk}, {address: 0x02, type: bulk}]}]}]
machine:
  controllers: [{name: xhci0, root_hub: {usb: 3, ports: 2}}]
service:
  get_requests: 1
  policy_stamp: 2
  rules: [{match: {type: mass_storage}, action: block}]
steps:
  - plug: {port: xhci0/1, device: stick_a}
  - plug: {port: xhci0/2, device: stick_b}
)");
    auto result = Sim({"run", file, "--json", "--fail-routine", "RtlStringFromGUID:1"});
    ASSERT_EQ(result.status, 0) << result.err;
    json report = result.Json();
    EXPECT_THAT(report["verifier"]["violations"], IsEmpty());
    EXPECT_THAT(report["faults"]["failed_routine"]["site"].get<std::string>(),
                HasSubstr("OlmarDcCompleteServiceIrp"));
    EXPECT_THAT(report["service"]["log"],
                Contains("Get-request failed: error 8 (ERROR_NOT_ENOUGH_MEMORY); pending another "
                         "in 5 ms"));
    EXPECT_THAT(report["service"]["log"], Not(Contains(HasSubstr("this service thread ends"))));
    json second = AtPort(report["devnodes"], "xhci0/2");
    EXPECT_EQ(second["decision"]["name"], "block");
    EXPECT_TRUE(second["hidden"].get<bool>());
}

// The report of a run that plugs the stick with a service configured as Service (a YAML flow
// mapping); null when the run failed.
json PlugStickWithService(const std::string& service)
{
    std::string file = ScenarioFile("service.yaml", std::string(kStick) + "service: " + service +
                                                        "\nsteps:\n  - plug: {port: xhci0/1, "
                                                        "device: stick}\n");
    auto result = Sim({"run", file, "--json"});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.status == 0 ? result.Json() : json();
}

// The service's reply modes, end to end: what the driver did with the device and with the
// replies.
TEST(Service, RepliesIgnoredDelayedOrFailedShowTheDriversTimeOutAndFailurePaths)
{
    struct Case {
        const char* name;
        const char* service;
        const char* decision;  // what the driver holds for the stick
        const char* state;
        // Of the action reply, as the service saw it: the Win32 error carried in an NTSTATUS
        // (0xC0070057: ERROR_INVALID_PARAMETER, the driver's STATUS_INVALID_PARAMETER); null
        // when none is sent.
        const char* replyStatus;
        const char* driverEvent;
    } cases[] = {
        {"answer", "{default: block}", "block", "no_driver", "0x00000000",
         "Request Completed action:2"},
        {"ignore", "{default: block, replies: {mode: ignore}}", "allow (no answer)", "started",
         nullptr, "Request timed out"},
        {"delay within the time-out", "{default: block, replies: {mode: delay, delay: 9s}}",
         "block", "no_driver", "0x00000000", "Request Completed action:2"},
        {"delay past the time-out", "{default: block, replies: {mode: delay, delay: 11s}}",
         "allow (no answer)", "started", "0xC0070057", "Request timed out"},
        {"instance IDs failed", "{instance_id_reply: failure}", "allow", "started", "0x00000000",
         "Failed to Notify Device Instance Id to svc 0xC0000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json report = PlugStickWithService(c.service);
        json stick = AtPort(report["devnodes"], "xhci0/1");
        std::string decision = stick["decision"]["name"];
        if (!stick["decision"]["answered"].get<bool>()) {
            decision += " (no answer)";
        }
        EXPECT_EQ(decision, c.decision);
        EXPECT_EQ(stick["status"], c.state);
        const json& service = report["service"];
        ASSERT_GE(service["messages"].size(), 1u);
        EXPECT_EQ(service["messages"][0]["type"], "attached");
        std::vector<json> actionReplies;
        for (const json& r : service["replies"]) {
            if (r.contains("action")) {
                actionReplies.push_back(r);
            }
        }
        if (c.replyStatus == nullptr) {
            EXPECT_THAT(actionReplies, IsEmpty());
        } else {
            ASSERT_EQ(actionReplies.size(), 1u);
            EXPECT_EQ(actionReplies[0]["status"], c.replyStatus);
        }
        EXPECT_THAT(Names(report["etw"], "msg"), Contains(c.driverEvent));
        if (std::string(c.name) == "instance IDs failed") {
            EXPECT_THAT(Names(report["etw"], "msg"), Contains("Request Failed"));
            bool failureSent = false;
            for (const json& r : service["replies"]) {
                failureSent = failureSent || (r.contains("success") && r["success"] == false);
            }
            EXPECT_TRUE(failureSent) << service.dump(1);
        }
    }
}

TEST(Storage, BlocksWrittenOutliveAnUnplugAndTheImageIsTheDisk)
{
    std::string file = ScenarioFile("storage.yaml", std::string(kStick) + R"(
steps:
  - plug: {port: xhci0/1, device: stick}
  - read: {port: xhci0/1, lba: 0}
  - write: {port: xhci0/1, lba: 3, hex: 'ca fe'}
  - unplug: {port: xhci0/1}
  - read: {port: xhci0/1, lba: 3}
  - plug: {port: xhci0/2, device: stick}
  - read: {port: xhci0/2, lba: 3, blocks: 2}
)");
    auto result = Sim({"run", file, "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    const json steps = result.Json()["steps"];
    ASSERT_EQ(steps.size(), 7u);
    EXPECT_EQ(steps[1]["hex"].get<std::string>().substr(0, 8), "aabb0000");
    EXPECT_EQ(steps[2]["status"], "0x00000000");
    EXPECT_EQ(steps[4]["status"], "0xC000000E") << "no device at the port any more";
    EXPECT_EQ(steps[4]["hex"], "");
    std::string back = steps[6]["hex"];
    EXPECT_EQ(back.size(), 2048u);
    EXPECT_EQ(back.substr(0, 8), "cafe0000") << "the medium kept the block across the plugs";
    EXPECT_EQ(back.find_first_not_of('0', 4), std::string::npos) << "the rest of both blocks is 0";
}

TEST(Machine, ExtraDriversServeTheirDevicesAndOthersStayWithoutDriver)
{
    std::string file = ScenarioFile("drivers.yaml", R"(
devices:
  vendor: {vid: 0x1234, pid: 0x5678, configurations: [{interfaces: [{class: [0xff, 0xff, 0xff]}]}]}
  served: {vid: 0x1234, pid: 0x5679, configurations: [{interfaces: [{class: [0xff, 0xff, 0xff]}]}]}
machine:
  controllers:
    - {name: xhci0, root_hub: {usb: 3, ports: 2}}
    - {name: vendor0, root_hub: {usb: 2, ports: 2, hardware_ids: ['USB\VENDOR_ROOT_HUB']}}
  drivers:
    - {name: vendor_ff, ids: ['USB\VID_1234&PID_5679'], kind: generic}
steps:
  - plug: {port: xhci0/1, device: vendor}
  - plug: {port: xhci0/2, device: served}
)");
    auto result = Sim({"run", file, "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    json devnodes = result.Json()["devnodes"];
    json vendor = AtPort(devnodes, "xhci0/1");
    EXPECT_EQ(vendor["status"], "no_driver");
    EXPECT_EQ(vendor["problem"], 28);
    json served = AtPort(devnodes, "xhci0/2");
    EXPECT_EQ(served["status"], "started");
    EXPECT_EQ(served["service"], "vendor_ff");
    json root = AtPort(devnodes, "vendor0");
    EXPECT_THAT(root["hardware_ids"], ElementsAre("USB\\VENDOR_ROOT_HUB"));
    EXPECT_EQ(root["status"], "no_driver") << "no driver serves a non-standard root hub ID";
}

// The driver logs "Driver unload!" as information when it unloads at the end of a run.
TEST(Trace, TheRegistryLevelAndTheSessionLevelBothFilterDriverEvents)
{
    const std::string machine = "machine:\n  controllers: [{name: xhci0, root_hub: {}}]\n";
    std::string quiet = ScenarioFile("quiet.yaml", machine + R"(
registry:
  '\Registry\Machine\SOFTWARE\Corvane\olmar\config':
    KernelLogLevel: {dword: 2}
)");
    std::string plain = ScenarioFile("plain.yaml", machine);
    auto events = [](const std::vector<std::string>& args) {
        auto result = Sim(args);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.Json()["etw"];
    };
    json unload = {{"event", "OlmarInfoLog"}, {"level", 4}, {"msg", "Driver unload!"}};
    auto noneAbove = [](int level) {
        return Each(ResultOf([](const json& e) { return e["level"].get<int>(); }, Le(level)));
    };
    EXPECT_THAT(events({"run", plain, "--json"}), Contains(unload));
    json warnings = events({"run", plain, "--json", "--etw-level", "3"});
    EXPECT_THAT(warnings, AllOf(Not(IsEmpty()), noneAbove(3)))
        << "the session takes warnings and worse only (the host controller's failed "
           "description is an error)";
    EXPECT_THAT(events({"run", quiet, "--json", "--etw-level", "5"}),
                AllOf(Not(Contains(unload)), noneAbove(3)))
        << "KernelLogLevel 2 keeps the driver from logging information";
}

TEST(ControlDevice, OpensIoctlsAndClosesAsEachAccount)
{
    // secure_driver makes \\.\Global\SecureImage, open to LocalSystem and administrators,
    // whose I/O control 0x226400 (FILE_READ_ACCESS) answers the caller's process ID.
    std::string file = ScenarioFile("control.yaml", R"(
machine:
  controllers: [{name: xhci0, root_hub: {}}]
steps:
  - open: {path: '\\.\Global\SecureImage', account: admin, access: read, as: h1}
  - ioctl: {handle: h1, code: 0x226400, output: 8}
  - ioctl: {handle: h1, code: 0x226400, output: 4}
  - close: h1
  - open: {path: '\\.\SecureImage', account: user, as: h2}
  - ioctl: {handle: h2, code: 0x226400, output: 8}
  - ioctl: {path: '\\.\SecureImage', account: system, access: none, code: 0x226400, output: 8}
  - ioctl: {path: '\\.\Missing', code: 0x226400}
)");
    auto result = Sim({"run", file, "--json", "--driver", kImages + "/secure_driver.so"});
    ASSERT_EQ(result.status, 0) << result.err;
    json steps = result.Json()["steps"];
    ASSERT_EQ(steps.size(), 8u);
    EXPECT_EQ(steps[0]["status"], "0x00000000");
    EXPECT_EQ(steps[1]["status"], "0x00000000");
    EXPECT_EQ(steps[1]["information"], 8);
    EXPECT_EQ(steps[1]["hex"].get<std::string>().size(), 16u) << "the 8 bytes returned";
    EXPECT_EQ(steps[2]["status"], "0xC0000023") << "STATUS_BUFFER_TOO_SMALL";
    EXPECT_EQ(steps[2]["hex"], "");
    EXPECT_EQ(steps[3]["status"], "0x00000000");
    EXPECT_EQ(steps[4]["status"], "0xC0000022") << "a plain user may not open it";
    EXPECT_EQ(steps[5]["status"], "0xC0000008") << "the failed open left no handle";
    EXPECT_EQ(steps[6]["open_status"], "0x00000000");
    EXPECT_EQ(steps[6]["status"], "0xC0000022") << "opened without read access";
    EXPECT_EQ(steps[7]["open_status"], "0xC0000034") << "STATUS_OBJECT_NAME_NOT_FOUND";
}

TEST(Verifier, ABugCheckEndsTheRunWithStatus1AndIsNamed)
{
    // A class filter that breaks a kernel rule when the device on port 2 starts.
    std::string file = ScenarioFile("twice.yaml", std::string(kStick) + R"(
steps:
  - plug: {port: xhci0/1, device: stick}
  - plug: {port: xhci0/2, device: stick}
  - snapshot: never_reached
)");
    auto result = Sim({"run", file, "--json", "--driver", kImages + "/rule_breaker.so"});
    EXPECT_EQ(result.status, 1);
    json report = result.Json();
    ASSERT_EQ(report["verifier"]["violations"].size(), 1u) << result.err;
    json v = report["verifier"]["violations"][0];
    EXPECT_EQ(v["kind"], "bugcheck");
    EXPECT_EQ(v["code"], "0x000000C9");
    EXPECT_EQ(v["name"], "DRIVER_VERIFIER_IOMANAGER_VIOLATION");
    EXPECT_THAT(v["rule"].get<std::string>(), HasSubstr("STATUS_PENDING without marking"));
    EXPECT_EQ(report["steps"].size(), 1u) << "the second plug never finished";
    EXPECT_THAT(report["snapshots"], IsEmpty());
    EXPECT_EQ(AtPort(report["devnodes"], "xhci0/1")["status"], "started")
        << "the tree as the last finished step left it";
    EXPECT_THAT(result.err, HasSubstr("*** STOP 0x000000C9")) << "the machine's own report";
}

TEST(Verifier, PoolLeakedAtUnloadIsReportedWithItsTagAndSize)
{
    std::string file = ScenarioFile("leak.yaml", std::string(kStick) + R"(
steps:
  - plug: {port: xhci0/1, device: stick}
)");
    auto result = Sim({"run", file, "--json", "--driver", kImages + "/leaky_filter.so"});
    EXPECT_EQ(result.status, 1);
    json report = result.Json();
    ASSERT_EQ(report["verifier"]["leaks"].size(), 1u) << result.err;
    json leak = report["verifier"]["leaks"][0];
    EXPECT_EQ(leak["image"], "leaky_filter.so");
    EXPECT_EQ(leak["bytes"], 48);
    EXPECT_EQ(leak["tag"], "Leak");
    EXPECT_FALSE(leak["allocated_at"].get<std::string>().empty());
    ASSERT_EQ(report["verifier"]["violations"].size(), 1u);
    EXPECT_EQ(report["verifier"]["violations"][0]["name"], "DRIVER_VERIFIER_DETECTED_VIOLATION");
    EXPECT_EQ(report["steps"].size(), 1u) << "the leak shows at unload, after every step";
    EXPECT_EQ(AtPort(report["devnodes"], "xhci0/1")["status"], "started");
}

// A filter that replaces a relations answer and forgets to free the one from below: the
// block the bus driver allocated is found at the machine's end, charged to the filter.
TEST(Verifier, PoolLeftAtMachineEndIsChargedToTheDriverThatShouldHaveFreedIt)
{
    std::string file = ScenarioFile("kept.yaml", std::string(kStick) + R"(
steps:
  - plug: {port: xhci0/1, device: stick}
)");
    auto result = Sim({"run", file, "--json", "--driver", kImages + "/relations_keeper.so"});
    EXPECT_EQ(result.status, 1);
    json report = result.Json();
    json leaks = report["verifier"]["leaks"];
    ASSERT_FALSE(leaks.empty()) << result.err;
    for (const json& leak : leaks) {
        EXPECT_EQ(leak["found"], "machine end");
        EXPECT_EQ(leak["charged_to"], "relations_keeper.so") << leak.dump();
        EXPECT_EQ(leak["image"], "relations_keeper.so");
        EXPECT_NE(leak["tag"], "RelK")
            << "its own copies went to the PnP manager, which freed them";
        EXPECT_THAT(leak["allocated_at"].get<std::string>(),
                    AllOf(HasSubstr("Relations"), Not(HasSubstr("relations_keeper"))))
            << "the bus driver's routine allocated it";
    }
    ASSERT_EQ(report["verifier"]["violations"].size(), 1u);
    json v = report["verifier"]["violations"][0];
    EXPECT_EQ(v["name"], "DRIVER_VERIFIER_DETECTED_VIOLATION");
    EXPECT_THAT(v["rule"].get<std::string>(), HasSubstr("pool leaked at machine end"));
    EXPECT_EQ(report["steps"].size(), 1u) << "every step ran before the machine ended";

    auto text = Sim({"run", file, "--driver", kImages + "/relations_keeper.so"});
    EXPECT_THAT(text.out, HasSubstr("bytes at machine end, tag '"));
    EXPECT_THAT(text.out, HasSubstr("', charged to relations_keeper.so, allocated at "));

    auto clean = Sim({"run", file, "--json"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_THAT(clean.Json()["verifier"]["leaks"], IsEmpty()) << "the driver under test frees all";
}

TEST(Refusals, BadScenariosAndArgumentsExitWith2BeforeAnythingRuns)
{
    std::string bad = ScenarioFile("bad.yaml", std::string(kStick) + R"(
steps:
  - plug: {port: xhci0/9, device: stick}
)");
    auto validated = Sim({"validate", bad});
    EXPECT_EQ(validated.status, 2);
    EXPECT_THAT(
        validated.err,
        HasSubstr("bad.yaml:16: steps[0].plug.port: no port 9 at xhci0, which has 2 ports"));
    auto ran = Sim({"run", bad});
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.out, "") << "nothing ran";

    auto good = Sim({"validate", ScenarioFile("good.yaml", kStick)});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_THAT(good.out, HasSubstr("valid scenario with 1 device model(s)"));

    for (const auto& args :
         std::vector<std::vector<std::string>>{{},
                                               {"run", "--etw-level", "9"},
                                               {"run", "--colour"},
                                               {"validate"},
                                               {"run", "--driver", "/nonexistent/olmardc.so"},
                                               {"run", "/nonexistent/scenario.yaml"}}) {
        auto result = Sim(args);
        EXPECT_EQ(result.status, 2) << ::testing::PrintToString(args) << "\n" << result.err;
        EXPECT_FALSE(result.err.empty());
    }
}

std::vector<std::string> Lines(const json& list)
{
    std::vector<std::string> out;
    for (const json& line : list) {
        out.push_back(line.get<std::string>());
    }
    return out;
}

// The service starts after boot, its steps reach the driver through its handle, and it stops
// and closes at the end of the run.
TEST(Service, StartsAfterBootCarriesOutItsStepsAndStopsBeforeItCloses)
{
    std::string file = ScenarioFile("service.yaml", std::string(kStick) + R"(
service: {policy_stamp: 3, get_requests: 1}
steps:
  - plug: {port: xhci0/1, device: stick}
  - log_level: 0
  - policy: {default: block}                 # the stick is blocked now: cycled
  - service: stop
  - service: close
  - policy: {stamp: 7}
  - service: start
  - reset_devices
)");
    auto result = Sim({"run", file, "--json", "--etw-level", "5"});
    ASSERT_EQ(result.status, 0) << result.err;
    json report = result.Json();
    const json& steps = report["steps"];
    ASSERT_EQ(steps.size(), 8u);
    EXPECT_EQ(steps[1]["level"], 0);
    EXPECT_EQ(steps[2]["stamp"], 4) << "the next stamp when none is given";
    EXPECT_EQ(steps[3]["action"], "stop");
    EXPECT_EQ(steps[5]["stamp"], 7);
    for (size_t i = 1; i < 7; ++i) {
        EXPECT_EQ(steps[i]["status"], "0x00000000") << steps[i].dump();
    }
    std::vector<std::string> expected = {
        "Control device open", "Service started", "1 get-request(s) of 896 bytes pended",
        "Sending policy stamp 3", "Driver log level set to 0", "Policy changed: sending stamp 4",
        // the stick, blocked now, is cycled: its old devnode goes
        "Device removed: {", "Service stopped", "Control device closed",
        "Policy changed: stamp 7 is sent at the next start (the control device is not open)",
        "Control device open", "Service started", "1 get-request(s) of 896 bytes pended",
        "Sending policy stamp 7", "Resetting devices"};
    // The reset re-enumerates the stick on the root hub: its old devnode goes.
    EXPECT_EQ(steps[7]["status"], "0x00000000") << steps[7].dump();
    expected.insert(expected.end(),
                    {"Device removed: {", "Service stopped", "Control device closed"});
    std::vector<std::string> log = Lines(report["service"]["log"]);
    ASSERT_EQ(log.size(), expected.size()) << report["service"]["log"].dump(1);
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_THAT(log[i], StartsWith(expected[i]));
    }
    std::vector<std::string> etw = Names(report["etw"], "msg");
    EXPECT_THAT(etw, Contains("Setting current policyStamp:3"));
    EXPECT_THAT(etw, Contains("Setting current log level:0"));
    EXPECT_THAT(etw, Contains("Setting current policyStamp:7"));
    EXPECT_THAT(etw, Not(Contains("Service closed its handle without stopping")));

    auto text = Sim({"run", file});
    EXPECT_THAT(text.out, HasSubstr("[2] policy, stamp 4: 0x00000000"));
    EXPECT_THAT(text.out, HasSubstr("[3] service stop: 0x00000000"));
    EXPECT_THAT(text.out, HasSubstr("Service log\n  Control device open\n  Service started\n"));
}

// Under a policy that blocks storage, an admin tool that sends its own service start and
// closes, and a handle opened with no access that sends the stop, leave the service
// connected: the stick plugged afterwards is still asked about and stays blocked.
TEST(Service, ASecondOpenerCannotDisconnectTheServiceAndTheStickStaysBlocked)
{
    std::string file = ScenarioFile("second_opener.yaml", std::string(kStick) + R"(
service: {default: allow, rules: [{match: {type: mass_storage}, action: block}]}
steps:
  - ioctl: {path: '\\.\Global\OlmarDc', account: admin, code: 0x222140}
  - ioctl: {path: '\\.\Global\OlmarDc', account: admin, access: none, code: 0x222144}
  - ioctl: {path: '\\.\Global\OlmarDc', account: user, access: none, code: 0x222144}
  - plug: {port: xhci0/1, device: stick}
)");
    auto result = Sim({"run", file, "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    json report = result.Json();
    const json& steps = report["steps"];
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0]["open_status"], "0x00000000");
    EXPECT_EQ(steps[0]["status"], "0x80000011") << "STATUS_DEVICE_BUSY: the service is connected";
    EXPECT_EQ(steps[1]["open_status"], "0x00000000");
    EXPECT_EQ(steps[1]["status"], "0xC0000022") << "a handle with no access stops nothing";
    EXPECT_EQ(steps[2]["open_status"], "0xC0000022") << "a plain user gets no handle at all";
    json stick = AtPort(report["devnodes"], "xhci0/1");
    EXPECT_EQ(stick["decision"]["name"], "block");
    EXPECT_TRUE(stick["decision"]["answered"].get<bool>());
    EXPECT_EQ(stick["status"], "no_driver");
    std::vector<std::string> etw = Names(report["etw"], "msg");
    EXPECT_THAT(etw, Not(Contains("Service closed its handle without stopping")));
    EXPECT_THAT(etw, Contains("Request Completed action:2"));
}

// What the driver refuses shows in the service's log and the driver's events.
TEST(Service, AUserAccountAndTooSmallGetRequestsAreRefusedByTheDriver)
{
    struct Case {
        const char* service;
        const char* logged;
        const char* driverEvent;
    } cases[] = {
        {"{account: user}", "Opening the control device failed: error 5 (ERROR_ACCESS_DENIED)",
         nullptr},
        {"{output_buffer: 895, get_requests: 1}",
         "Get-request failed: error 122 (ERROR_INSUFFICIENT_BUFFER); this service thread ends",
         "Output buffer size smaller than required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        json report = PlugStickWithService(c.service);
        EXPECT_THAT(Lines(report["service"]["log"]), Contains(c.logged));
        if (c.driverEvent != nullptr) {
            EXPECT_THAT(Names(report["etw"], "msg"), Contains(c.driverEvent));
        }
    }
}

TEST(Report, JsonHasTheContractsShape)
{
    std::string file = ScenarioFile("shape.yaml", std::string(kStick) + R"(
steps:
  - plug: {port: xhci0/1, device: stick}
  - snapshot: plugged
  - read: {port: xhci0/1}
)");
    auto result = Sim({"run", file, "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    json report = result.Json();
    for (const char* key : {"devnodes", "snapshots", "service", "steps", "etw", "verifier"}) {
        EXPECT_TRUE(report.contains(key)) << key;
    }
    EXPECT_THAT(report["service"]["messages"], IsEmpty());
    EXPECT_THAT(report["service"]["replies"], IsEmpty());
    EXPECT_THAT(report["service"]["log"], IsEmpty()) << "no service in this scenario";
    json stick = AtPort(report["devnodes"], "xhci0/1");
    for (const char* key : {"instance_path", "port", "parent", "device_id", "hardware_ids",
                            "compatible_ids", "instance_id", "description", "decision", "status",
                            "problem", "hidden", "pnp_device_state", "capabilities", "stack"}) {
        EXPECT_TRUE(stick.contains(key)) << key;
    }
    EXPECT_THAT(stick["hardware_ids"],
                ElementsAre("USB\\VID_0781&PID_5567&REV_0100", "USB\\VID_0781&PID_5567"));
    EXPECT_EQ(stick["instance_id"], "S1");
    EXPECT_EQ(stick["description"], "Stick");
    EXPECT_TRUE(stick["decision"].is_null()) << "nobody was asked about it";
    EXPECT_EQ(stick["capabilities"]["removable"], true);
    EXPECT_EQ(stick["capabilities"]["unique_id"], true) << "a serial number makes it unique";
    EXPECT_EQ(report["snapshots"]["plugged"].size(), report["devnodes"].size());
    EXPECT_THAT(Names(report["steps"], "step"), ElementsAre("plug", "snapshot", "read"));
    EXPECT_EQ(report["steps"][2]["index"], 2);
    EXPECT_TRUE(
        std::regex_match(report["steps"][2]["hex"].get<std::string>(), std::regex("(aabb)(00)*")))
        << "lower-case hex without spaces";
}

TEST(Report, SvgDrawsABoxForEveryDevnode)
{
    std::string svg = (olmardc::testing::ScratchDir() / "tree.svg").string();
    auto result = Sim({"run", "--json", "--svg", svg});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string text = olmardc::testing::ReadAll(svg);
    size_t devnodes = result.Json()["devnodes"].size();
    size_t boxes = 0;
    for (size_t at = text.find("<rect x="); at != std::string::npos;
         at = text.find("<rect x=", at + 1)) {
        ++boxes;
    }
    EXPECT_EQ(boxes, devnodes);
    EXPECT_THAT(text, HasSubstr("<svg xmlns=\"http://www.w3.org/2000/svg\""));
    EXPECT_THAT(text, HasSubstr("USB\\VID_18D1&amp;PID_4EE1\\2B081FDH2000Y8"))
        << "instance paths, escaped for XML";
    EXPECT_THAT(text, HasSubstr("stroke-dasharray")) << "the unplugged flash drive, dashed";
    EXPECT_THAT(text, HasSubstr("&quot;OlmarDevCtrl device&quot;  block, no_driver"))
        << "the decisions, XML-escaped";
}

}  // namespace
