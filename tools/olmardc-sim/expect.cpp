#include "expect.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "records.h"
#include "report.h"

namespace olmardc::sim {
namespace {

using json = nlohmann::ordered_json;
using Entry = Reader::Entry;
using Kind = Expectation::Kind;

// Every blocked device shows this one device ID.
constexpr std::string_view kMaskedDeviceId = "USB\\Vid_FFFF&Pid_AFCE&Rev_0001";

constexpr std::pair<std::string_view, uint64_t> kLevels[] = {
    {"critical", 1}, {"error", 2}, {"warning", 3}, {"information", 4}, {"verbose", 5}};

// The devnode states a report names, and "absent": no devnode was ever at the port.
constexpr std::string_view kStates[] = {
    "initialized", "drivers_added", "started",          "failed_start",      "add_failed",
    "no_driver",   "removed",       "surprise_removed", "failed_post_start", "absent"};

constexpr std::string_view kMessageTypes[] = {"attached", "requery", "removed", "instance_id"};

// The steps whose result is a status.
constexpr std::string_view kStatusSteps[] = {
    "write", "read", "open", "ioctl", "close", "service", "policy", "log_level", "reset_devices"};

template <class List> bool In(const List& list, std::string_view word)
{
    return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

template <class List> std::string Listed(const List& list)
{
    std::string out;
    for (std::string_view word : list) {
        out += (out.empty() ? "" : ", ") + std::string(word);
    }
    return out;
}

bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool StartsWithDigit(const YAML::Node& node)
{
    return node.IsScalar() && !node.Scalar().empty() &&
           std::isdigit(static_cast<unsigned char>(node.Scalar()[0]));
}

At SubjectOf(const Expectation& e)
{
    return At{e.subjectPath, e.subjectLine, e.subjectColumn};
}

Expectation ExpectationAt(Kind kind, const Entry& e)
{
    Expectation x;
    x.kind = kind;
    x.path = e.at.path;
    x.line = e.at.line;
    x.column = e.at.column;
    return x;
}

class SectionReader {
public:
    SectionReader(Reader& r, Scenario& s) : r_(r), s_(s)
    {
        // A controller names its root hub, and its root ports exist whether or not a step
        // plugs into them.
        for (const auto& c : s.controllers) {
            ports_.insert(c.name);
            for (unsigned port = 1; port <= c.ports; ++port) {
                ports_.insert(c.name + "/" + std::to_string(port));
            }
        }
        for (const Step& step : s.steps) {
            if (const auto* plug = std::get_if<PlugStep>(&step.action)) {
                plugged_.insert({plug->port, plug->device});
                ports_.insert(plug->port);
            }
        }
    }

    void Section(const Entry& expect)
    {
        for (const Entry& e :
             r_.Entries(expect.value, expect.at, {"devices", "steps", "messages", "etw"})) {
            if (e.key == "devices") {
                for (const Entry& d : r_.Elements(e.value, e.at)) {
                    DeviceEntry(d);
                }
            } else if (e.key == "steps") {
                for (const Entry& d : r_.Elements(e.value, e.at)) {
                    StepEntry(d);
                }
            } else if (e.key == "messages") {
                for (const Entry& d : r_.Elements(e.value, e.at)) {
                    MessageEntry(d);
                }
            } else {
                EtwEntry(e);
            }
        }
    }

private:
    void DeviceEntry(const Entry& d)
    {
        auto fields =
            r_.Entries(d.value, d.at, {"port", "device", "decision", "state", "identity"});
        const Entry* port = r_.Require(fields, "port", d.at);
        std::optional<std::string> where = port ? r_.Text(*port) : std::nullopt;
        std::optional<std::string> model;
        const Entry* device = r_.Find(fields, "device");
        if (device != nullptr) {
            model = r_.Text(*device);
        }
        if (where && ports_.count(*where) == 0) {
            r_.Fail(port->at, "no port '" + *where +
                                  "': no step plugs a device there, and it is no controller or "
                                  "root port of one");
        } else if (where && model && s_.devices.count(*model) == 0) {
            r_.Fail(device->at, "no device '" + *model + "' in devices");
        } else if (where && model && plugged_.count({*where, *model}) == 0) {
            r_.Fail(device->at, "no step plugs device '" + *model + "' at port '" + *where + "'");
        }
        size_t before = s_.expectations.size();
        for (const Entry& f : fields) {
            if (f.key == "decision") {
                Decision(f);
            } else if (f.key == "state") {
                if (auto word = r_.Text(f)) {
                    if (!In(kStates, *word)) {
                        r_.Fail(f.at,
                                "expected one of " + Listed(kStates) + ", got '" + *word + "'");
                        continue;
                    }
                    Expectation x = ExpectationAt(Kind::State, f);
                    x.text = *word;
                    s_.expectations.push_back(std::move(x));
                }
            } else if (f.key == "identity") {
                if (auto word = r_.Text(f); word && !word->empty()) {
                    Expectation x = ExpectationAt(Kind::Identity, f);
                    x.text = *word;
                    s_.expectations.push_back(std::move(x));
                } else if (word) {
                    r_.Fail(f.at, "expected masked, real or a device ID, got nothing");
                }
            }
        }
        if (!r_.Find(fields, "decision") && !r_.Find(fields, "state") &&
            !r_.Find(fields, "identity") && d.value.IsMap()) {
            r_.Fail(d.at, "names no decision, state or identity to expect");
        }
        for (size_t i = before; i < s_.expectations.size(); ++i) {
            Expectation& x = s_.expectations[i];
            x.port = where.value_or("");
            x.device = model;
            const At& named = port != nullptr ? port->at : d.at;
            x.subjectPath = named.path;
            x.subjectLine = named.line;
            x.subjectColumn = named.column;
        }
    }

    void Decision(const Entry& f)
    {
        Expectation x = ExpectationAt(Kind::Decision, f);
        if (StartsWithDigit(f.value)) {
            auto n = r_.Unsigned(f, UINT32_MAX);
            if (!n) {
                return;
            }
            x.number = *n;
        } else {
            auto word = r_.Choice<std::string_view>(f, {{"allow", "allow"},
                                                        {"block", "block"},
                                                        {"restrict", "restrict"},
                                                        {"none", "none"}});
            if (!word) {
                return;
            }
            x.text = *word;
        }
        s_.expectations.push_back(std::move(x));
    }

    void StepEntry(const Entry& d)
    {
        auto fields = r_.Entries(d.value, d.at, {"step", "status"});
        const Entry* step = r_.Require(fields, "step", d.at);
        const Entry* status = r_.Require(fields, "status", d.at);
        if (step == nullptr || status == nullptr) {
            return;
        }
        Expectation x = ExpectationAt(Kind::StepStatus, *status);
        if (StartsWithDigit(step->value)) {
            auto index = r_.Unsigned(*step, UINT32_MAX);
            if (!index) {
                return;
            }
            x.step = size_t(*index);
        } else if (auto kind = r_.Text(*step)) {
            x.text = *kind;
        } else {
            return;
        }
        x.subjectPath = step->at.path;
        x.subjectLine = step->at.line;
        x.subjectColumn = step->at.column;
        if (StartsWithDigit(status->value)) {
            auto n = r_.Unsigned(*status, UINT32_MAX);
            if (!n) {
                return;
            }
            x.number = *n;
        } else if (auto name = r_.Text(*status)) {
            auto value = StatusOfName(*name);
            if (!value) {
                r_.Fail(status->at, "no status named '" + *name +
                                        "' (an NTSTATUS name such as STATUS_ACCESS_DENIED, or "
                                        "a number such as 0xC0000022)");
                return;
            }
            x.number = *value;
        } else {
            return;
        }
        s_.expectations.push_back(std::move(x));
    }

    void MessageEntry(const Entry& d)
    {
        auto fields = r_.Entries(d.value, d.at, {"type", "count", "min", "max"});
        const Entry* type = r_.Require(fields, "type", d.at);
        if (type == nullptr) {
            return;
        }
        auto word = r_.Text(*type);
        if (!word) {
            return;
        }
        if (!In(kMessageTypes, *word)) {
            r_.Fail(type->at, "expected one of " + Listed(kMessageTypes) + ", got '" + *word + "'");
            return;
        }
        Expectation x = ExpectationAt(Kind::MessageCount, d);
        x.text = *word;
        const Entry* count = r_.Find(fields, "count");
        const Entry* min = r_.Find(fields, "min");
        const Entry* max = r_.Find(fields, "max");
        if (count != nullptr && (min != nullptr || max != nullptr)) {
            r_.Fail(count->at, "give either count or min/max, not both");
            return;
        }
        if (count == nullptr && min == nullptr && max == nullptr) {
            r_.Fail(d.at, "names no count, min or max");
            return;
        }
        if (count != nullptr) {
            auto n = r_.Unsigned(*count, UINT32_MAX);
            if (!n) {
                return;
            }
            x.min = x.max = *n;
        }
        if (min != nullptr && !(x.min = r_.Unsigned(*min, UINT32_MAX))) {
            return;
        }
        if (max != nullptr && !(x.max = r_.Unsigned(*max, UINT32_MAX))) {
            return;
        }
        if (x.min && x.max && *x.min > *x.max) {
            r_.Fail(min->at, "min " + std::to_string(*x.min) + " is more than max " +
                                 std::to_string(*x.max));
            return;
        }
        s_.expectations.push_back(std::move(x));
    }

    void EtwEntry(const Entry& e)
    {
        for (const Entry& f : r_.Entries(e.value, e.at, {"none_at_or_above"})) {
            auto level = r_.Choice<uint64_t>(f, {{"critical", 1},
                                                 {"error", 2},
                                                 {"warning", 3},
                                                 {"information", 4},
                                                 {"verbose", 5}});
            if (level) {
                Expectation x = ExpectationAt(Kind::NoEtwAtOrAbove, f);
                x.number = *level;
                s_.expectations.push_back(std::move(x));
            }
        }
    }

    Reader& r_;
    Scenario& s_;
    std::set<std::string> ports_;
    std::set<std::pair<std::string, std::string>> plugged_;
};

std::string LevelName(uint64_t level)
{
    for (const auto& [name, value] : kLevels) {
        if (value == level) {
            return std::string(name);
        }
    }
    return std::to_string(level);
}

// The last devnode at the expectation's port (of its model, when it names one).
const json* DevnodeOf(const Expectation& x, const json& report)
{
    const json* found = nullptr;
    for (const json& d : report["devnodes"]) {
        if (d["port"].is_string() && d["port"] == x.port &&
            (!x.device || (d["device"].is_string() && d["device"] == *x.device))) {
            found = &d;
        }
    }
    return found;
}

std::string DecisionWord(const json& decision)
{
    if (!decision.is_object()) {
        return "none";
    }
    std::string word = decision["name"].is_string() ? decision["name"].get<std::string>()
                                                    : std::to_string(decision.value("action", 0u));
    return decision.value("answered", false) ? word : word + " (not answered)";
}

std::string StatusShown(uint64_t status)
{
    return StatusWithName(json(StatusText(NTSTATUS(status))));
}

struct Result {
    std::string subject, expected;
    std::optional<std::string> actual;  // none: no such devnode or step to compare with
    bool met = false;
};

Result Evaluate(const Expectation& x, const json& report)
{
    Result r;
    switch (x.kind) {
    case Kind::Decision:
    case Kind::State:
    case Kind::Identity: {
        r.subject = "device at " + x.port + (x.device ? " (" + *x.device + ")" : "");
        const json* d = DevnodeOf(x, report);
        if (x.kind == Kind::Decision) {
            r.subject += " decision";
            r.expected = x.text.empty() ? std::to_string(x.number) : x.text;
        } else if (x.kind == Kind::State) {
            r.subject += " state";
            r.expected = x.text;
        } else {
            r.subject += " identity";
            r.expected = x.text;
        }
        if (d == nullptr) {
            if (x.kind == Kind::State) {
                r.actual = "absent";
                r.met = x.text == "absent";
            }
            return r;
        }
        if (x.kind == Kind::Decision) {
            const json& decision = (*d)["decision"];
            r.actual = DecisionWord(decision);
            if (x.text == "none") {
                r.met = decision.is_null();
            } else if (decision.is_object()) {
                uint64_t expected = x.text == "allow"      ? 1
                                    : x.text == "block"    ? 2
                                    : x.text == "restrict" ? 3
                                                           : x.number;
                r.met = decision.value("action", uint64_t(0)) == expected;
            }
        } else if (x.kind == Kind::State) {
            r.actual = (*d)["status"].is_string() ? (*d)["status"].get<std::string>() : "";
            r.met = r.actual == x.text;
        } else {
            std::string id = (*d)["device_id"].is_string() ? (*d)["device_id"].get<std::string>()
                                                           : std::string();
            bool masked = SameText(id, kMaskedDeviceId);
            r.actual = (masked ? "masked: " : "real: ") + id;
            r.met = x.text == "masked" ? masked : x.text == "real" ? !masked : SameText(id, x.text);
        }
        return r;
    }
    case Kind::StepStatus: {
        r.subject = "step " + std::to_string(x.step) + " status";
        r.expected = StatusShown(x.number);
        for (const json& step : report["steps"]) {
            if (step.value("index", uint64_t(-1)) == x.step) {
                r.subject =
                    "step " + std::to_string(x.step) + " (" + step.value("step", "") + ") status";
                if (step.contains("status")) {
                    r.actual = StatusWithName(step["status"]);
                    r.met = step["status"] == StatusText(NTSTATUS(x.number));
                }
            }
        }
        return r;
    }
    case Kind::MessageCount: {
        r.subject = "messages of type " + x.text;
        if (x.min && x.max && *x.min == *x.max) {
            r.expected = std::to_string(*x.min);
        } else if (x.min && x.max) {
            r.expected = std::to_string(*x.min) + " to " + std::to_string(*x.max);
        } else if (x.min) {
            r.expected = "at least " + std::to_string(*x.min);
        } else {
            r.expected = "at most " + std::to_string(*x.max);
        }
        uint64_t count = 0;
        for (const json& m : report["service"]["messages"]) {
            count += m.value("type", "") == x.text ? 1 : 0;
        }
        r.actual = std::to_string(count);
        r.met = (!x.min || count >= *x.min) && (!x.max || count <= *x.max);
        return r;
    }
    case Kind::NoEtwAtOrAbove: {
        r.subject = "ETW events at level " + LevelName(x.number) + " or more severe";
        r.expected = "none";
        uint64_t count = 0;
        std::string first;
        for (const json& e : report["etw"]) {
            uint64_t level = e.value("level", uint64_t(0));
            if (level >= 1 && level <= x.number) {
                if (count++ == 0) {
                    first = LevelName(level) + ": " + e.value("msg", "");
                }
            }
        }
        r.actual =
            count == 0 ? std::string("none") : std::to_string(count) + ", the first " + first;
        r.met = count == 0;
        return r;
    }
    }
    return r;
}

const char* KindName(Kind kind)
{
    switch (kind) {
    case Kind::Decision:
        return "decision";
    case Kind::State:
        return "state";
    case Kind::Identity:
        return "identity";
    case Kind::StepStatus:
        return "step_status";
    case Kind::MessageCount:
        return "message_count";
    default:
        return "no_etw_at_or_above";
    }
}

std::string Actual(const json& result)
{
    return result["actual"].is_string() ? result["actual"].get<std::string>()
                                        : std::string("no such devnode or step in the report");
}

}  // namespace

namespace {

// The steps the expectations name: by index, or by a kind the steps hold once.
void CheckSteps(Scenario& s, Reader& r)
{
    for (Expectation& x : s.expectations) {
        if (x.kind != Kind::StepStatus) {
            continue;
        }
        At stepAt = SubjectOf(x);
        if (!x.text.empty()) {
            std::vector<size_t> found;
            for (size_t i = 0; i < s.steps.size(); ++i) {
                if (s.steps[i].kind == x.text) {
                    found.push_back(i);
                }
            }
            if (found.size() != 1) {
                std::string which;
                for (size_t i : found) {
                    which += (which.empty() ? "" : ", ") + std::to_string(i);
                }
                r.Fail(stepAt, found.empty() ? "no step is a '" + x.text + "' step"
                                             : "the steps hold several '" + x.text + "' steps (" +
                                                   which + "): name one by its index");
                continue;
            }
            x.step = found.front();
            x.text.clear();
        }
        if (x.step >= s.steps.size()) {
            r.Fail(stepAt, "no step " + std::to_string(x.step) + ": the scenario has " +
                               std::to_string(s.steps.size()) + " (counted from 0)");
        } else if (!In(kStatusSteps, s.steps[x.step].kind)) {
            r.Fail(stepAt, "step " + std::to_string(x.step) + " (" + s.steps[x.step].kind +
                               ") has no status; these steps have: " + Listed(kStatusSteps));
        }
    }
}

}  // namespace

void ReadExpectations(const Entry& expect, Reader& reader, Scenario& scenario)
{
    SectionReader(reader, scenario).Section(expect);
    CheckSteps(scenario, reader);
}

json ExpectationResults(const Scenario& scenario, const json& report)
{
    json results = json::array();
    for (const Expectation& x : scenario.expectations) {
        Result r = Evaluate(x, report);
        results.push_back({{"path", x.path},
                           {"line", x.line},
                           {"column", x.column},
                           {"kind", KindName(x.kind)},
                           {"subject", r.subject},
                           {"expected", r.expected},
                           {"actual", r.actual ? json(*r.actual) : json(nullptr)},
                           {"met", r.met}});
    }
    return results;
}

bool AllMet(const json& results)
{
    return std::all_of(results.begin(), results.end(),
                       [](const json& r) { return r.value("met", false); });
}

std::string UnmetLine(const std::string& file, const json& result)
{
    std::string line =
        result.value("line", 0) > 0 ? ":" + std::to_string(result.value("line", 0)) : std::string();
    return Shown(file + line + ": " + result.value("path", "") + ": " +
                 result.value("subject", "") + ": expected " + result.value("expected", "") +
                 ", got " + Actual(result));
}

std::string ExpectationsText(const json& results)
{
    if (results.empty()) {
        return "";
    }
    size_t met = 0;
    for (const json& r : results) {
        met += r.value("met", false) ? 1 : 0;
    }
    std::string out = "\nExpectations (" + std::to_string(met) + " of " +
                      std::to_string(results.size()) + " met):\n";
    for (const json& r : results) {
        std::string line = r.value("met", false) ? "  met      " : "  NOT MET  ";
        line += "line " + std::to_string(r.value("line", 0)) + ", ";
        line += r.value("path", "") + ": " + r.value("subject", "") + ": ";
        if (r.value("met", false)) {
            line += r.value("expected", "");
        } else {
            line += "expected " + r.value("expected", "") + ", got " + Actual(r);
        }
        out += Shown(line) + "\n";
    }
    return out;
}

}  // namespace olmardc::sim
