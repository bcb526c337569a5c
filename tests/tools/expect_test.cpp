// Scenarios that check themselves: the `expect` section is read and checked like the rest of
// a scenario, `run` holds it against the report and exits 1 naming each expectation not met;
// `validate --json` gives the problems as JSON; and the verifier's findings reach the report
// as records of the machine, not as text it printed.
#include <gmock/gmock.h>

#include <cstdlib>
#include <set>

#include "scenario.h"
#include "sim_runner.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::ordered_json;
using olmardc::testing::ScenarioFile;
using olmardc::testing::Sim;
namespace fs = std::filesystem;

// A blocked stick on port 1 and an allowed keyboard on port 2; the write to the stick fails.
// Its 22 lines are followed by each case's expect section.
const char kMachine[] = R"(name: expectations
devices:
  stick:
    vid: 0x0781
    pid: 0x5567
    configurations:
      - interfaces:
          - class: [8, 6, 0x50]
            endpoints: [{address: 0x81, type: bulk}, {address: 0x02, type: bulk}]
    storage: {blocks: 16}
  keyboard:
    vid: 0x046d
    pid: 0xc31c
    configurations: [{interfaces: [{class: [3, 1, 1]}]}]
machine:
  controllers: [{name: xhci0, root_hub: {usb: 3, ports: 3}}]
service:
  rules: [{match: {type: mass_storage}, action: block}]
steps:
  - plug: {port: xhci0/1, device: stick}
  - plug: {port: xhci0/2, device: keyboard}
  - write: {port: xhci0/1, lba: 0, hex: 'aa'}
)";
constexpr int kMachineLines = 22;

// Every kind of expectation, each met by the run.
const char kAllMet[] = R"(expect:
  devices:
    - {port: xhci0/1, device: stick, decision: block, state: no_driver, identity: masked}
    - {port: xhci0/2, decision: allow, state: started, identity: real}
    - {port: xhci0/2, identity: 'usb\vid_046d&pid_c31c'}
    - {port: xhci0/3, state: absent}
    - {port: xhci0, decision: none, state: started}
  steps:
    - {step: 2, status: STATUS_INVALID_DEVICE_REQUEST}
    - {step: write, status: 0xC0000010}
  messages:
    - {type: attached, count: 2}
    - {type: removed, max: 0}
    - {type: attached, min: 1, max: 2}
  etw: {none_at_or_above: critical}
)";

TEST(Expectations, MetExpectationsOfEveryKindGiveStatus0AndAreListed)
{
    std::string file = ScenarioFile("met.yaml", std::string(kMachine) + kAllMet);
    auto result = Sim({"run", file, "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr("expectation not met")));
    json report = result.Json();
    EXPECT_EQ(report["format"], "olmardc-sim-report");
    EXPECT_EQ(report["format_version"], 1);
    json results = report["expectations"];
    ASSERT_EQ(results.size(), 16u);
    std::set<std::string> kinds;
    for (const json& r : results) {
        EXPECT_TRUE(r["met"].get<bool>()) << r.dump();
        kinds.insert(r["kind"].get<std::string>());
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"decision", "state", "identity", "step_status",
                                            "message_count", "no_etw_at_or_above"}));
    EXPECT_EQ(results[0]["path"], "expect.devices[0].decision");
    EXPECT_EQ(results[0]["line"], kMachineLines + 3);
    EXPECT_EQ(results[0]["column"], 38);
    EXPECT_EQ(results[0]["actual"], "block");

    auto text = Sim({"run", file});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("Expectations (16 of 16 met):\n"));
    EXPECT_THAT(text.out, HasSubstr("  met      line 25, expect.devices[0].decision: device at "
                                    "xhci0/1 (stick) decision: block\n"));
}

struct Unmet {
    const char* name;
    const char* expect;  // the expect section
    const char* line;    // what `run` says of it on stderr, after the file name
};

void PrintTo(const Unmet& c, std::ostream* os)
{
    *os << c.name;
}

// One expectation each that the run does not meet.
const Unmet kUnmet[] = {
    {"Decision", "expect:\n  devices: [{port: xhci0/1, decision: allow}]\n",
     ":24: expect.devices[0].decision: device at xhci0/1 decision: expected allow, got block"},
    {"DecisionNone", "expect:\n  devices: [{port: xhci0/2, decision: none}]\n",
     ":24: expect.devices[0].decision: device at xhci0/2 decision: expected none, got allow"},
    {"State", "expect:\n  devices: [{port: xhci0/1, device: stick, state: started}]\n",
     ":24: expect.devices[0].state: device at xhci0/1 (stick) state: expected started, got "
     "no_driver"},
    {"Absent", "expect:\n  devices: [{port: xhci0/2, state: absent}]\n",
     ":24: expect.devices[0].state: device at xhci0/2 state: expected absent, got started"},
    {"IdentityMasked", "expect:\n  devices: [{port: xhci0/1, identity: real}]\n",
     ":24: expect.devices[0].identity: device at xhci0/1 identity: expected real, got masked: "
     "USB\\Vid_FFFF&Pid_AFCE&Rev_0001"},
    {"IdentityGiven", "expect:\n  devices: [{port: xhci0/2, identity: 'USB\\VID_0781&PID_5567'}]\n",
     ":24: expect.devices[0].identity: device at xhci0/2 identity: expected "
     "USB\\VID_0781&PID_5567, got real: USB\\VID_046D&PID_C31C"},
    {"StepStatus", "expect:\n  steps: [{step: 2, status: STATUS_SUCCESS}]\n",
     ":24: expect.steps[0].status: step 2 (write) status: expected 0x00000000 STATUS_SUCCESS, "
     "got 0xC0000010 STATUS_INVALID_DEVICE_REQUEST"},
    {"MessageCount", "expect:\n  messages: [{type: attached, count: 3}]\n",
     ":24: expect.messages[0]: messages of type attached: expected 3, got 2"},
    {"MessageMax", "expect:\n  messages: [{type: attached, max: 1}]\n",
     ":24: expect.messages[0]: messages of type attached: expected at most 1, got 2"},
    {"MessageMin", "expect:\n  messages: [{type: requery, min: 1}]\n",
     ":24: expect.messages[0]: messages of type requery: expected at least 1, got 0"},
    {"MessageRange", "expect:\n  messages: [{type: attached, min: 3, max: 4}]\n",
     ":24: expect.messages[0]: messages of type attached: expected 3 to 4, got 2"},
    {"EtwLevel", "expect:\n  etw: {none_at_or_above: information}\n",
     ":24: expect.etw.none_at_or_above: ETW events at level information or more severe: "
     "expected none, got "},
};

class UnmetExpectation : public ::testing::TestWithParam<Unmet> {};
TEST_P(UnmetExpectation, GivesStatus1AndIsNamed)
{
    const Unmet& c = GetParam();
    std::string file = ScenarioFile("unmet.yaml", std::string(kMachine) + c.expect);
    auto result = Sim({"run", file, "--json"});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr("olmardc-sim: expectation not met: " + file + c.line));
    json report = result.Json();
    EXPECT_THAT(report["verifier"]["violations"], IsEmpty()) << "the run itself was clean";
    ASSERT_EQ(report["expectations"].size(), 1u);
    EXPECT_FALSE(report["expectations"][0]["met"].get<bool>());

    auto text = Sim({"run", file});
    EXPECT_EQ(text.status, 1);
    EXPECT_THAT(text.out, HasSubstr("Expectations (0 of 1 met):\n  NOT MET  line 24, expect."));
}
INSTANTIATE_TEST_SUITE_P(Expectations, UnmetExpectation, ::testing::ValuesIn(kUnmet),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Expectations, NoExpectRunsWithoutHoldingThem)
{
    std::string file =
        ScenarioFile("ignored.yaml", std::string(kMachine) + "expect:\n  devices: [{port: xhci0/1, "
                                                             "state: started}]\n");
    auto result = Sim({"run", file, "--json", "--no-expect"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr("expectation not met")));
    EXPECT_THAT(result.Json()["expectations"], IsEmpty());
    EXPECT_EQ(Sim({"run", file}).status, 1) << "without it the expectation is held";
}

TEST(Expectations, OneUnmetAmongMetIsTheOneNamed)
{
    std::string expect = kAllMet;
    expect.replace(expect.find("count: 2"), 8, "count: 9");
    std::string file = ScenarioFile("one.yaml", std::string(kMachine) + expect);
    auto result = Sim({"run", file, "--json"});
    EXPECT_EQ(result.status, 1);
    json report = result.Json();
    std::vector<std::string> unmet;
    for (const json& r : report["expectations"]) {
        if (!r["met"].get<bool>()) {
            unmet.push_back(r["path"].get<std::string>());
        }
    }
    EXPECT_EQ(unmet, std::vector<std::string>{"expect.messages[0]"});
    EXPECT_THAT(result.err, HasSubstr("expect.messages[0]: messages of type attached: expected "
                                      "9, got 2"));
}

struct BadExpect {
    const char* name;
    const char* expect;
    int line;             // of the expect section, from 1
    const char* message;  // path and reason
};

void PrintTo(const BadExpect& c, std::ostream* os)
{
    *os << c.name;
}

const BadExpect kBadExpects[] = {
    {"UnknownKey", "expect:\n  device: []\n", 2,
     "expect.device: unknown key 'device' (expected one of: devices, steps, messages, etw)"},
    {"UnknownPort", "expect:\n  devices: [{port: xhci0/2/1, state: started}]\n", 2,
     "expect.devices[0].port: no port 'xhci0/2/1': no step plugs a device there, and it is "
     "no controller or root port of one"},
    {"PastTheRootPorts", "expect:\n  devices: [{port: xhci0/4, state: absent}]\n", 2,
     "expect.devices[0].port: no port 'xhci0/4': no step plugs a device there, and it is no "
     "controller or root port of one"},
    {"UnknownModel", "expect:\n  devices: [{port: xhci0/1, device: mouse, state: started}]\n", 2,
     "expect.devices[0].device: no device 'mouse' in devices"},
    {"ModelNotPluggedThere",
     "expect:\n  devices: [{port: xhci0/1, device: keyboard, state: started}]\n", 2,
     "expect.devices[0].device: no step plugs device 'keyboard' at port 'xhci0/1'"},
    {"MissingPort", "expect:\n  devices:\n    - {state: started}\n", 3,
     "expect.devices[0]: missing key 'port'"},
    {"NothingExpected", "expect:\n  devices:\n    - {port: xhci0/1}\n", 3,
     "expect.devices[0]: names no decision, state or identity to expect"},
    {"UnknownDecision", "expect:\n  devices:\n    - {port: xhci0/1, decision: maybe}\n", 3,
     "expect.devices[0].decision: expected one of allow, block, restrict, none, got 'maybe'"},
    {"UnknownState", "expect:\n  devices:\n    - {port: xhci0/1, state: sideways}\n", 3,
     "expect.devices[0].state: expected one of initialized, drivers_added, started, "
     "failed_start, add_failed, no_driver, removed, surprise_removed, failed_post_start, absent, "
     "got 'sideways'"},
    {"StepOutOfRange", "expect:\n  steps:\n    - {step: 3, status: STATUS_SUCCESS}\n", 3,
     "expect.steps[0].step: no step 3: the scenario has 3 (counted from 0)"},
    {"StepWithoutStatus", "expect:\n  steps:\n    - {step: 0, status: STATUS_SUCCESS}\n", 3,
     "expect.steps[0].step: step 0 (plug) has no status; these steps have: write, read, open, "
     "ioctl, close, service, policy, log_level, reset_devices"},
    {"StepKindTwice", "expect:\n  steps:\n    - {step: plug, status: STATUS_SUCCESS}\n", 3,
     "expect.steps[0].step: the steps hold several 'plug' steps (0, 1): name one by its index"},
    {"StepKindAbsent", "expect:\n  steps:\n    - {step: read, status: STATUS_SUCCESS}\n", 3,
     "expect.steps[0].step: no step is a 'read' step"},
    {"MissingStatus", "expect:\n  steps:\n    - {step: 2}\n", 3,
     "expect.steps[0]: missing key 'status'"},
    {"UnknownStatus", "expect:\n  steps:\n    - {step: 2, status: STATUS_NOPE}\n", 3,
     "expect.steps[0].status: no status named 'STATUS_NOPE' (an NTSTATUS name such as "
     "STATUS_ACCESS_DENIED, or a number such as 0xC0000022)"},
    {"UnknownMessageType", "expect:\n  messages:\n    - {type: hello, count: 1}\n", 3,
     "expect.messages[0].type: expected one of attached, requery, removed, instance_id, got "
     "'hello'"},
    {"CountAndMin", "expect:\n  messages:\n    - {type: attached, count: 1, min: 1}\n", 3,
     "expect.messages[0].count: give either count or min/max, not both"},
    {"NoCount", "expect:\n  messages:\n    - {type: attached}\n", 3,
     "expect.messages[0]: names no count, min or max"},
    {"MinAboveMax", "expect:\n  messages:\n    - {type: attached, min: 3, max: 2}\n", 3,
     "expect.messages[0].min: min 3 is more than max 2"},
    {"UnknownLevel", "expect:\n  etw: {none_at_or_above: loud}\n", 2,
     "expect.etw.none_at_or_above: expected one of critical, error, warning, information, "
     "verbose, got 'loud'"},
    {"UnknownEtwKey", "expect:\n  etw: {below: error}\n", 2,
     "expect.etw.below: unknown key 'below' (expected one of: none_at_or_above)"},
};

class BadExpectation : public ::testing::TestWithParam<BadExpect> {};
TEST_P(BadExpectation, IsRefusedWithLinePathAndReason)
{
    const BadExpect& c = GetParam();
    auto loaded = olmardc::sim::LoadScenario(std::string(kMachine) + c.expect, "bad.yaml");
    ASSERT_EQ(loaded.problems.size(), 1u)
        << (loaded.problems.empty() ? "" : olmardc::sim::ToString(loaded.problems[1]));
    EXPECT_EQ(olmardc::sim::ToString(loaded.problems[0]),
              "bad.yaml:" + std::to_string(kMachineLines + c.line) + ": " + c.message);
}
INSTANTIATE_TEST_SUITE_P(Expectations, BadExpectation, ::testing::ValuesIn(kBadExpects),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Expectations, AnExpectSectionBeforeTheStepsNamesThemAll)
{
    std::string text = kMachine;
    size_t steps = text.find("steps:");
    text.insert(steps, "expect:\n  steps: [{step: write, status: STATUS_INVALID_DEVICE_REQUEST}]\n"
                       "  devices: [{port: xhci0/2, state: started}]\n");
    auto loaded = olmardc::sim::LoadScenario(text, "early.yaml");
    ASSERT_THAT(loaded.problems, IsEmpty()) << olmardc::sim::ToString(loaded.problems[0]);
    ASSERT_EQ(loaded.scenario.expectations.size(), 2u);
    EXPECT_EQ(loaded.scenario.expectations[0].step, 2u) << "the write step, by its kind";
}

TEST(ValidateJson, ProblemsCarryFileLineColumnPathAndReason)
{
    std::string bad =
        ScenarioFile("bad.yaml", std::string(kMachine) +
                                     "expect:\n  devices:\n    - {port: xhci0/1, state: sideways}\n"
                                     "  messages: [{type: hello, count: 1}]\n");
    auto result = Sim({"validate", bad, "--json"});
    EXPECT_EQ(result.status, 2) << "the exit status says what it always said";
    EXPECT_EQ(result.err, "") << "the problems are in the document";
    json doc = result.Json();
    EXPECT_EQ(doc["format"], "olmardc-sim-validation");
    EXPECT_EQ(doc["format_version"], 1);
    EXPECT_EQ(doc["file"], bad);
    EXPECT_EQ(doc["valid"], false);
    EXPECT_TRUE(doc["scenario"].is_null());
    ASSERT_EQ(doc["problems"].size(), 2u);
    json first = doc["problems"][0];
    EXPECT_EQ(first["file"], bad);
    EXPECT_EQ(first["line"], kMachineLines + 3);
    EXPECT_EQ(first["column"], 23) << "where 'state' is written";
    EXPECT_EQ(first["path"], "expect.devices[0].state");
    EXPECT_THAT(first["reason"].get<std::string>(), HasSubstr("got 'sideways'"));
    EXPECT_EQ(doc["problems"][1]["path"], "expect.messages[0].type");
    EXPECT_EQ(doc["problems"][1]["column"], 15);

    auto good =
        Sim({"validate", ScenarioFile("good.yaml", std::string(kMachine) + kAllMet), "--json"});
    EXPECT_EQ(good.status, 0) << good.err;
    json valid = good.Json();
    EXPECT_EQ(valid["valid"], true);
    EXPECT_THAT(valid["problems"], IsEmpty());
    EXPECT_EQ(valid["scenario"]["steps"], 3);
    EXPECT_EQ(valid["scenario"]["expectations"], 16);

    auto missing = Sim({"validate", "/nonexistent/scenario.yaml", "--json"});
    EXPECT_EQ(missing.status, 2);
    json none = missing.Json();
    ASSERT_EQ(none["problems"].size(), 1u);
    EXPECT_TRUE(none["problems"][0]["line"].is_null()) << "no place in a file it cannot read";
    EXPECT_TRUE(none["problems"][0]["column"].is_null());
    EXPECT_EQ(none["problems"][0]["reason"], "cannot be read: no such file or directory");

    auto notYaml = Sim({"validate", ScenarioFile("broken.yaml", "name: x\nsteps: [a\n"), "--json"});
    EXPECT_EQ(notYaml.status, 2);
    json broken = notYaml.Json();
    ASSERT_EQ(broken["problems"].size(), 1u);
    EXPECT_EQ(broken["problems"][0]["line"], 3);
    EXPECT_TRUE(broken["problems"][0]["column"].is_number());
}

TEST(BundledScenarios, EachCarriesExpectationsAndMeetsThem)
{
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(OLMARDC_SOURCE_DIR) / "scenarios")) {
        std::string file = entry.path().string();
        SCOPED_TRACE(file);
        ++count;
        auto loaded = olmardc::sim::LoadScenarioFile(file);
        ASSERT_THAT(loaded.problems, IsEmpty());
        EXPECT_FALSE(loaded.scenario.expectations.empty()) << "it pins what it shows";
        auto result = Sim({"run", file, "--json"});
        EXPECT_EQ(result.status, 0) << result.err;
        json results = result.Json()["expectations"];
        EXPECT_EQ(results.size(), loaded.scenario.expectations.size());
        for (const json& r : results) {
            EXPECT_TRUE(r["met"].get<bool>()) << r.dump();
        }
    }
    EXPECT_GE(count, 1u);
}

// A driver whose debug output reads like the machine's bug-check report: the report comes
// from the machine's records, so it shows no finding, and the text still reaches stderr.
TEST(Verifier, TextThatReadsLikeABugCheckIsNoFinding)
{
    std::string file = ScenarioFile("teller.yaml", std::string(kMachine));
    setenv("WINSIM_DEBUG_PRINT", "1", 1);
    auto result = Sim({"run", file, "--json", "--driver",
                       std::string(OLMARDC_TEST_IMAGE_DIR) + "/stop_teller.so"});
    unsetenv("WINSIM_DEBUG_PRINT");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("*** STOP 0x000000C4 (DRIVER_VERIFIER_DETECTED_VIOLATION)"))
        << "the driver's text was printed";
    json report = result.Json();
    EXPECT_THAT(report["verifier"]["violations"], IsEmpty());
    EXPECT_THAT(report["verifier"]["leaks"], IsEmpty());
    EXPECT_EQ(report["steps"].size(), 3u) << "every step ran";
}

}  // namespace

// A machine that dies of a host fault mid-run, without a bug check: the records it sent make
// the report up to the last finished step, and the way its process ended is the finding.
TEST(Verifier, AMachineThatDiesMidRunIsACrashWithTheStepsItFinished)
{
    std::string file = ScenarioFile("crash.yaml", R"(name: crash
devices:
  stick:
    vid: 0x0781
    pid: 0x5567
    configurations:
      - interfaces:
          - class: [8, 6, 0x50]
            endpoints: [{address: 0x81, type: bulk}, {address: 0x02, type: bulk}]
machine:
  controllers: [{name: xhci0, root_hub: {usb: 3, ports: 2}}]
steps:
  - plug: {port: xhci0/1, device: stick}
  - plug: {port: xhci0/2, device: stick}
expect:
  devices: [{port: xhci0/1, state: started}]
)");
    auto result = Sim(
        {"run", file, "--json", "--driver", std::string(OLMARDC_TEST_IMAGE_DIR) + "/crasher.so"});
    EXPECT_EQ(result.status, 1) << result.err;
    json report = result.Json();
    ASSERT_EQ(report["verifier"]["violations"].size(), 1u) << result.err;
    json v = report["verifier"]["violations"][0];
    EXPECT_EQ(v["kind"], "crash");
    EXPECT_THAT(
        v["rule"].get<std::string>(),
        testing::AllOf(HasSubstr("the simulated machine's process"), HasSubstr("during the run")));
    EXPECT_EQ(report["steps"].size(), 1u) << "the first plug finished, the second never did";
    ASSERT_EQ(report["expectations"].size(), 1u);
    EXPECT_TRUE(report["expectations"][0]["met"].get<bool>()) << "held against what was sent";
}
