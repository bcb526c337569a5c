// A scenario as olmardc-sim runs it: the machine (registry, device models, controllers,
// drivers), the reference policy service's settings and the timeline of steps. Loading checks
// everything (keys, types, references, the topology each step finds) before anything runs;
// docs/scenarios.md describes the file format.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "winsim/se.h"
#include "winsim/usb.h"

namespace olmardc::sim {

// ---------------------------------------------------------------------------------------
// Problems found while loading: "FILE:LINE: KEY.PATH: reason".

struct Problem {
    std::string file;
    int line = 0;      // 1-based; 0 when the problem has no place in the file
    std::string path;  // key path, e.g. devices.stick.configurations[0].interfaces[0].class
    std::string reason;
    int column = 0;  // 1-based; 0 when not known
};
std::string ToString(const Problem& problem);

// ---------------------------------------------------------------------------------------
// The machine.

struct RegistryValue {
    std::string key;   // full registry path
    std::string name;  // "" is the key's default value
    enum class Type { Dword, Qword, Sz, ExpandSz, MultiSz, Binary } type = Type::Dword;
    uint64_t number = 0;               // dword (low 32 bits) and qword
    std::string text;                  // sz, expand_sz
    std::vector<std::string> strings;  // multi_sz
    std::vector<uint8_t> bytes;        // binary
};

struct Device {
    std::string name;
    winsim::usb::Model model;  // compiled at load; a storage model's disk lives in it
};

// The service name the driver is installed under as the USB class's upper filter; its
// registry settings live under this service key.
inline constexpr const char* kDriverService = "olmar_dev_ctrl";

struct ExtraDriver {
    std::string name;  // service name
    std::vector<std::string> ids;
    winsim::usb::DriverKind kind = winsim::usb::DriverKind::Generic;
};

// ---------------------------------------------------------------------------------------
// The reference policy service's settings (run by the service, see service_host.h).

enum class Account { System, Admin, User };
winsim::se::TokenKind TokenOf(Account account);
const char* AccountName(Account account);

struct Rule {
    std::optional<uint16_t> vid, pid;
    std::optional<std::string> serial, manufacturer, product;
    std::optional<std::string> type;  // mass_storage | wpd | hub | other
    uint32_t action = 1;              // USB_ACTION_* or any number
};

struct Policy {
    std::optional<int32_t> stamp;
    std::optional<uint32_t> defaultAction;
    std::optional<std::vector<Rule>> rules;
};

struct ServiceSettings {
    Account account = Account::System;
    bool start = true;
    uint32_t getRequests = 2;
    uint32_t outputBuffer = 896;
    int32_t policyStamp = 1;
    uint32_t defaultAction = 1;  // allow
    std::vector<Rule> rules;
    enum class Replies { Answer, Ignore, Delay } replies = Replies::Answer;
    std::chrono::nanoseconds replyDelay{0};
    bool instanceIdSuccess = true;
};

// ---------------------------------------------------------------------------------------
// Steps.

enum class Access { None, Read, Write, ReadWrite };
uint32_t AccessMask(Access access);

struct PlugStep {
    std::string port, device;
};
struct UnplugStep {
    std::string port;
};
struct UnplugControllerStep {
    std::string controller;  // a name of machine.controllers
};
struct PlugControllerStep {
    std::string controller;
};
struct IdleStep {};
struct PolicyStep {
    Policy policy;
};
struct ServiceStep {
    enum class Action { Start, Stop, Close } action = Action::Start;
};
struct AdvanceStep {
    std::chrono::nanoseconds by{0};
};
struct LogLevelStep {
    uint32_t level = 0;
};
struct ResetDevicesStep {};
struct WriteStep {
    std::string port;
    uint64_t lba = 0;
    std::vector<uint8_t> data;
};
struct ReadStep {
    std::string port;
    uint64_t lba = 0;
    uint32_t blocks = 1;
};
struct OpenStep {
    std::string path;
    Account account = Account::System;
    Access access = Access::ReadWrite;
    std::string as;
};
struct IoctlStep {
    std::optional<std::string> handle;  // or a one-off open of path as account
    std::string path;
    Account account = Account::System;
    Access access = Access::ReadWrite;
    uint32_t code = 0;
    std::vector<uint8_t> input;
    uint32_t output = 0;
};
struct CloseStep {
    std::string handle;
};
struct SnapshotStep {
    std::string name;
};

using StepAction =
    std::variant<PlugStep, UnplugStep, UnplugControllerStep, PlugControllerStep, IdleStep,
                 PolicyStep, ServiceStep, AdvanceStep, LogLevelStep, ResetDevicesStep, WriteStep,
                 ReadStep, OpenStep, IoctlStep, CloseStep, SnapshotStep>;

struct Step {
    std::string kind;  // the step's key as written: plug, unplug, idle, ...
    int line = 0;
    StepAction action;
};

// Steps the reference policy service carries out (service, policy, log_level, reset_devices).
bool NeedsService(const Step& step);

// ---------------------------------------------------------------------------------------
// What the run is expected to show (the `expect` section): one property each, checked
// against the report when the run is over.

struct Expectation {
    enum class Kind { Decision, State, Identity, StepStatus, MessageCount, NoEtwAtOrAbove };
    Kind kind = Kind::State;
    std::string path;  // where it is written: expect.devices[0].decision
    int line = 0, column = 0;
    std::string port;                   // the devnode at this port (or controller) ...
    std::optional<std::string> device;  // ... of this model, its last there
    std::string text;         // a decision, state or identity word; a message type; a step kind
    uint64_t number = 0;      // a decision's action (text ""), a status, an ETW level
    size_t step = 0;          // a step's index
    std::string subjectPath;  // where it names its port or step
    int subjectLine = 0, subjectColumn = 0;
    std::optional<uint64_t> min, max;  // a message count's bounds
};

// ---------------------------------------------------------------------------------------

struct Scenario {
    std::string file;  // as named on the command line, for messages
    std::string name;
    bool virtualClock = true;
    std::vector<RegistryValue> registry;
    std::vector<std::string> registryKeys;  // keys given without values
    std::map<std::string, Device> devices;
    std::vector<winsim::usb::ControllerConfig> controllers;
    bool driverInstalled = true;
    std::vector<ExtraDriver> drivers;
    std::optional<ServiceSettings> service;
    std::vector<Step> steps;
    std::vector<Expectation> expectations;
};

// Loads and checks a scenario from YAML (or JSON) text. File names the text in messages.
// On success Problems is empty; otherwise the scenario must not be run.
struct LoadResult {
    Scenario scenario;
    std::vector<Problem> problems;
};
LoadResult LoadScenario(const std::string& text, const std::string& file);
// Reads the file first ("-": standard input); a file that cannot be read is a problem too,
// with the system's reason.
LoadResult LoadScenarioFile(const std::string& path);

}  // namespace olmardc::sim
