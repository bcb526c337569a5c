#include <cstdio>
#include <sstream>

#include "report.h"
#include "timeline.h"

namespace olmardc::sim {
namespace {

using json = nlohmann::ordered_json;

std::string Raw(const json& value)
{
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Every string of a report came from a device, a driver or the scenario: shown safely.
std::string Text(const json& value)
{
    return Shown(Raw(value));
}

void AddRows(const json& devnodes, const std::vector<std::vector<size_t>>& children, size_t node,
             const std::vector<bool>& lastAt, std::vector<TreeRow>& rows)
{
    rows.push_back(TreeRow{&devnodes[node], lastAt.size(), lastAt});
    const auto& mine = children[node];
    for (size_t k = 0; k < mine.size(); ++k) {
        std::vector<bool> below = lastAt;
        below.push_back(k + 1 == mine.size());
        AddRows(devnodes, children, mine[k], below, rows);
    }
}

bool Left(const json& d)
{
    std::string status = Raw(d["status"]);
    return status == "removed" || status == "surprise_removed";
}

std::string StackOf(const json& d)
{
    std::string stack;
    for (const json& service : d["stack"]) {
        stack += (stack.empty() ? "" : " > ") + Text(service);
    }
    return stack;
}

std::string WhenLeft(const json& d, const json& steps)
{
    if (!d.contains("removed_at_step")) {
        return "";
    }
    const json& index = d["removed_at_step"];
    if (!index.is_number_unsigned()) {
        return "  left at boot";
    }
    std::string when = "  left at step " + std::to_string(index.get<size_t>());
    for (const json& step : steps) {
        if (step.value("index", json()) == index) {
            // The step as the list of steps shows it, without its result.
            std::string line = StepLine(step);
            line = line.substr(line.find("] ") + 2);
            when += " (" + line.substr(0, line.find(": ")) + ")";
        }
    }
    return when;
}

void Tree(std::ostream& out, const json& devnodes)
{
    if (devnodes.empty()) {
        out << "  (no devices)\n";
        return;
    }
    for (const TreeRow& row : TreeRows(devnodes)) {
        const json& d = *row.devnode;
        std::string prefix = "  ";
        for (size_t level = 1; level < row.lastAt.size(); ++level) {
            prefix += row.lastAt[level - 1] ? "   " : "│  ";
        }
        if (!row.lastAt.empty()) {
            prefix += row.lastAt.back() ? "└─ " : "├─ ";
        }
        std::string place = PlaceOf(d);
        out << prefix << (place.empty() ? "" : place + "  ") << Text(d["instance_path"]) << "  \""
            << Text(d["description"]) << "\"  " << DecisionOf(d) << "  " << StateOf(d);
        out << "  [" << StackOf(d) << "]\n";
    }
}

// The devices present, as a tree, apart from those that left: each of those once, with when
// it went (a port can have held several devices in turn).
void Devices(std::ostream& out, const json& devnodes, const json& steps,
             const std::string& removedTitle, bool alwaysRemoved)
{
    json present = json::array(), removed = json::array();
    for (const json& d : devnodes) {
        (Left(d) ? removed : present).push_back(d);
    }
    Tree(out, present);
    if (removed.empty() && !alwaysRemoved) {
        return;
    }
    out << "\n" << removedTitle << "\n";
    if (removed.empty()) {
        out << "  (none)\n";
    }
    for (const json& d : removed) {
        std::string place = PlaceOf(d);
        out << "  " << (place.empty() ? "" : place + "  ") << Text(d["instance_path"]) << "  \""
            << Text(d["description"]) << "\"  " << DecisionOf(d) << "  " << StateOf(d) << "  ["
            << StackOf(d) << "]" << WhenLeft(d, steps) << "\n";
    }
}

}  // namespace

std::string StepLine(const json& step)
{
    std::ostringstream out;
    std::string kind = Text(step["step"]);
    out << "  [" << step.value("index", 0) << "] " << kind;
    if (step.contains("device")) {
        out << " " << Text(step["device"]) << " into";
    }
    if (step.contains("port")) {
        out << " " << Text(step["port"]);
    }
    if (step.contains("name")) {
        out << " " << Text(step["name"]);
    }
    if (step.contains("action")) {
        out << " " << Text(step["action"]);
    }
    if (step.contains("stamp")) {
        out << ", stamp " << step["stamp"].get<long long>();
    }
    if (step.contains("level")) {
        out << " " << step["level"].get<unsigned long>();
    }
    if (step.contains("ns")) {
        auto ns = step["ns"].get<long long>();
        out << " by "
            << (ns % 1000000000 == 0 ? std::to_string(ns / 1000000000) + "s"
                : ns % 1000000 == 0  ? std::to_string(ns / 1000000) + "ms"
                                     : std::to_string(ns) + "ns");
    }
    if (step.contains("path")) {
        out << " " << Text(step["path"]);
    }
    if (step.contains("controller")) {
        out << " " << Text(step["controller"]);
    }
    if (step.contains("handle")) {
        out << (step.contains("path") ? " as " : " ") << Text(step["handle"]);
    }
    if (step.contains("code")) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", step["code"].get<unsigned>());
        out << " " << code;
        if (const char* name = IoctlName(step["code"].get<unsigned>())) {
            out << " " << name;
        }
    }
    if (step.contains("open_status") && Text(step["open_status"]) != "0x00000000") {
        out << ": open " << StatusWithName(step["open_status"]);
    } else if (step.contains("status")) {
        out << ": " << StatusWithName(step["status"]);
    }
    if (step.contains("information")) {
        out << ", " << step["information"].get<unsigned long>() << " bytes";
    }
    if (std::string hex = Text(step.value("hex", json())); !hex.empty()) {
        out << " " << (hex.size() > 64 ? hex.substr(0, 64) + "..." : hex);
    }
    return out.str();
}

namespace {

std::string DeviceText(const json& d)
{
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", d.value("vid", 0u), d.value("pid", 0u));
    std::string text = ids;
    for (const char* key : {"manufacturer", "product"}) {
        if (std::string s = Text(d[key]); !s.empty()) {
            text += " " + s;
        }
    }
    if (std::string serial = Text(d["serial"]); !serial.empty()) {
        text += ", serial " + serial;
    }
    return text + ", " + Text(d["type"]);
}

}  // namespace

std::string MessageText(const json& m)
{
    std::string line = "-> event " + std::to_string(m.value("event_id", 0)) + " " +
                       Text(m["type"]) + " " + Text(m["guid"]);
    if (m.contains("device")) {
        line += " " + DeviceText(m["device"]);
    } else if (m.contains("instance_id")) {
        line += " " + Text(m["instance_id"]);
    }
    return line;
}

std::string ReplyText(const json& r)
{
    std::ostringstream out;
    out << "  <- event " << r.value("event_id", 0) << " ";
    if (r.contains("action")) {
        unsigned action = r.value("action", 0u);
        const char* name = ActionName(action);
        out << (name != nullptr ? name : "action " + std::to_string(action)) << ", stamp "
            << r.value("policy_stamp", 0u);
    } else {
        out << (r.value("success", false) ? "success" : "failure");
    }
    out << ": " << StatusWithName(r["status"]);
    return out.str();
}

namespace {

// One line per message, each followed by the reply that names its event (replies go out in
// the order answers are ready, which need not be the order of the messages).
void Conversation(std::ostream& out, const json& service)
{
    out << "\nService conversation (-> driver to service, <- reply: driver's status)\n";
    const json& messages = service["messages"];
    const json& replies = service["replies"];
    if (messages.empty() && replies.empty()) {
        out << "  (no messages)\n";
    }
    std::vector<bool> shown(replies.size(), false);
    for (const json& m : messages) {
        out << "  " << MessageText(m) << "\n";
        if (Text(m["type"]) == "removed") {
            continue;
        }
        bool answered = false;
        for (size_t i = 0; i < replies.size() && !answered; ++i) {
            if (!shown[i] && replies[i].value("event_id", 0) == m.value("event_id", 0)) {
                shown[i] = answered = true;
                out << ReplyText(replies[i]) << "\n";
            }
        }
        if (!answered) {
            out << "  <- (no reply)\n";
        }
    }
    for (size_t i = 0; i < replies.size(); ++i) {
        if (!shown[i]) {
            out << ReplyText(replies[i]) << " (to no message received)\n";
        }
    }
    if (service.contains("log") && !service["log"].empty()) {
        out << "\nService log\n";
        for (const json& line : service["log"]) {
            out << "  " << Text(line) << "\n";
        }
    }
}

}  // namespace

std::vector<TreeRow> TreeRows(const json& devnodes)
{
    size_t count = devnodes.size();
    std::vector<std::vector<size_t>> children(count);
    std::vector<size_t> roots;
    for (size_t i = 0; i < count; ++i) {
        std::string parent = Raw(devnodes[i]["parent"]);
        size_t found = count;
        for (size_t j = i; j-- > 0;) {
            if (Raw(devnodes[j]["instance_path"]) == parent) {
                found = j;
                break;
            }
        }
        (found == count ? roots : children[found]).push_back(i);
    }
    std::vector<TreeRow> rows;
    for (size_t root : roots) {
        AddRows(devnodes, children, root, {}, rows);
    }
    return rows;
}

std::string PlaceOf(const json& d)
{
    std::string place = Text(d["port"]);
    if (std::string device = Text(d["device"]); !device.empty()) {
        place += (place.empty() ? "" : " ") + device;
    }
    return place;
}

std::string StateOf(const json& d)
{
    std::string state = Text(d["status"]);
    if (d.value("problem", 0) != 0) {
        state += ", problem " + std::to_string(d.value("problem", 0));
        if (const char* text = ProblemText(d.value("problem", 0u))) {
            state += std::string(": ") + text;
        }
    }
    if (d.value("hidden", false)) {
        state += ", hidden";
    }
    return state;
}

std::string DecisionOf(const json& d)
{
    const json& decision = d.value("decision", json());
    if (!decision.is_object()) {
        return "-";
    }
    std::string name = Text(decision["name"]);
    if (decision.value("answered", false)) {
        return name;
    }
    return name + (decision.contains("policy_stamp") ? " (no policy)" : " (no answer)");
}

// The faults the run was asked to inject and what became of them; nothing when none was.
void Faults(std::ostream& out, const json& faults)
{
    if (faults.is_null() ||
        (faults["fail_allocation"].is_null() && faults["fail_routine"].is_null())) {
        return;
    }
    out << "\nInjected faults\n";
    if (!faults["fail_allocation"].is_null()) {
        const json& failed = faults["failed_allocation"];
        if (failed.is_null()) {
            out << "  allocation " << faults["fail_allocation"].dump()
                << " was never made: the driver made " << faults["driver_allocations"].dump()
                << "\n";
        } else {
            out << "  allocation " << failed["number"].dump() << " of "
                << faults["driver_allocations"].dump() << " failed: " << failed["bytes"].dump()
                << " bytes, tag '" << Text(failed["tag"]) << "', at " << Text(failed["site"])
                << "\n";
        }
    }
    if (const json& asked = faults["fail_routine"]; !asked.is_null()) {
        const json& failed = faults["failed_routine"];
        std::string routine = Text(asked["routine"]);
        if (failed.is_null()) {
            out << "  " << routine << " call " << asked["call"].dump()
                << " was never made: the driver made " << faults["driver_calls"].value(routine, 0)
                << "\n";
        } else {
            out << "  " << routine << " call " << failed["call"].dump() << " of "
                << faults["driver_calls"].value(routine, 0) << " failed with "
                << StatusWithName(failed["status"]) << ", at " << Text(failed["site"]) << "\n";
        }
    }
}

std::string TextReport(const json& report, unsigned etwLevel)
{
    std::ostringstream out;
    out << "Scenario "
        << (Text(report["scenario"]).empty() ? "(unnamed)" : Text(report["scenario"]))
        << "\n\nDevices after the last step (port device  instance path  \"description\"  decision "
           " "
           "state  [stack, top first])\n";
    Devices(out, report["devnodes"], report["steps"],
            "Removed during the run (port device  instance path  \"description\"  decision  "
            "state  [stack]  when it left)",
            true);
    for (const auto& [name, devnodes] : report["snapshots"].items()) {
        out << "\nSnapshot " << Shown(name) << "\n";
        Devices(out, devnodes, report["steps"], "Removed before snapshot " + Shown(name), false);
    }

    out << "\nSteps\n";
    if (report["steps"].empty()) {
        out << "  (none)\n";
    }
    // The driver was loaded at boot (when installed); a step after which that changed says so.
    bool loaded = true;
    for (const json& step : report["steps"]) {
        out << StepLine(step);
        if (step.contains("driver_loaded") && step["driver_loaded"].get<bool>() != loaded) {
            loaded = step["driver_loaded"].get<bool>();
            out << (loaded ? " (driver loaded afresh)" : " (driver unloaded)");
        }
        out << "\n";
    }

    Conversation(out, report["service"]);

    out << "\nETW events at level " << etwLevel << " or more severe: " << report["etw"].size()
        << "\n";
    for (const json& e : report["etw"]) {
        std::string name = Text(e["event"]);
        name.resize(std::max<size_t>(name.size(), 18), ' ');
        out << "  " << name << " " << Text(e["msg"]) << "\n";
    }

    TimelineText(out, report);

    Faults(out, report.value("faults", json()));

    const json& verifier = report["verifier"];
    out << "\nVerifier\n";
    if (verifier["violations"].empty() && verifier["leaks"].empty()) {
        out << "  clean: no rule broken, no pool leaked\n";
    }
    for (const json& v : verifier["violations"]) {
        out << "  " << Text(v["kind"]);
        if (v.contains("code")) {
            out << " " << Text(v["code"]) << " " << Text(v["name"]);
        }
        out << ": " << Text(v["rule"]) << "\n";
    }
    for (const json& leak : verifier["leaks"]) {
        if (leak.value("found", "") == "machine end") {
            out << "  leaked " << leak.value("bytes", 0) << " bytes at machine end, tag '"
                << Text(leak["tag"]) << "', charged to " << Text(leak["charged_to"])
                << ", allocated at " << Text(leak["allocated_at"]) << "\n";
            continue;
        }
        out << "  leaked " << leak.value("bytes", 0) << " bytes, tag '" << Text(leak["tag"])
            << "', " << Text(leak["image"]) << ", allocated at " << Text(leak["allocated_at"])
            << "\n";
    }
    for (const json& error : report["errors"]) {
        out << "\nThe run stopped early: " << Text(error) << "\n";
    }
    return out.str();
}

}  // namespace olmardc::sim
