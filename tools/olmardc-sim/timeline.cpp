#include "timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "report.h"
#include "winsim/clock.h"

namespace olmardc::sim {
namespace {

using json = nlohmann::ordered_json;

constexpr int64_t kPhaseBits = 2;

const char* PhaseName(int64_t phase)
{
    switch (phase) {
    case 0:
        return "boot";
    case 1:
        return "step";
    default:
        return "teardown";
    }
}

std::string Raw(const json& value)
{
    return value.is_string() ? value.get<std::string>() : std::string();
}

// The entry's own fields after the ones every entry has; bytes stay in the report's other
// parts, where they are in full.
json Entry(const std::string& kind, const json& record)
{
    json entry = {{"time_ms", record.value("time_ms", json())},
                  {"step_index", record.value("step_index", json())},
                  {"phase", record.value("phase", json())},
                  {"kind", kind}};
    for (const auto& [key, value] : record.items()) {
        if (key != "time_ms" && key != "step_index" && key != "phase" && key != "hex") {
            entry[key] = value;
        }
    }
    return entry;
}

}  // namespace

RunClock::RunClock() : start_(winsim::clock::Now()) {}

void RunClock::EnterStep(size_t index)
{
    state_ = (int64_t(index) << kPhaseBits) | kStep;
}

void RunClock::EnterTeardown()
{
    state_ = kTeardown;
}

double RunClock::TimeMs() const
{
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(winsim::clock::Now() - start_);
    return double(us.count()) / 1000.0;
}

void RunClock::Stamp(json& record) const
{
    int64_t state = state_;
    int64_t phase = state & ((1 << kPhaseBits) - 1);
    record["time_ms"] = TimeMs();
    record["step_index"] = phase == kStep ? json(state >> kPhaseBits) : json();
    record["phase"] = PhaseName(phase);
}

void FileTimeline(const std::string& kind, const json& record, json& report)
{
    json& timeline = report["timeline"];
    if (kind == "step") {
        // A step's entry is filed once the step is done, after what happened during it: it
        // goes where its time begins, before the first of them.
        json entry = Entry(kind, record);
        entry["step_index"] = record.value("index", json());
        entry["phase"] = "step";
        entry.erase("index");
        size_t at = timeline.size();
        for (size_t i = 0; i < timeline.size(); ++i) {
            if (timeline[i]["phase"] == "step" &&
                timeline[i]["step_index"] == entry["step_index"]) {
                at = i;
                break;
            }
        }
        timeline.insert(timeline.begin() + std::ptrdiff_t(at), std::move(entry));
    } else if (kind == "message" || kind == "reply" || kind == "etw" || kind == "decision") {
        timeline.push_back(Entry(kind, record));
    } else if (kind == "devnode") {
        json entry = Entry(kind, record);
        uint64_t problem = record.value("problem", 0u);
        const char* name = ProblemName(problem);
        const char* text = ProblemText(problem);
        entry["problem_name"] = name != nullptr ? json(name) : json();
        entry["problem_text"] = text != nullptr ? json(text) : json();
        timeline.push_back(std::move(entry));
    }
}

namespace {

// A decision names the devnode of its PDO: the one present then, or, when the driver decided
// before PnP had a devnode for it, the next one on that PDO.
void NameDecisions(json& timeline)
{
    struct Known {
        const json* devnode = nullptr;
        bool gone = false;
    };
    std::map<uint64_t, Known> known;
    std::map<uint64_t, std::vector<size_t>> waiting;
    auto name = [&timeline](size_t at, const json* devnode) {
        json& d = timeline[at];
        json named;
        for (const auto& [key, value] : d.items()) {
            if (key == "guid") {
                for (const char* field : {"devnode", "instance_path", "port", "device"}) {
                    named[field] = devnode != nullptr ? (*devnode)[field] : json();
                }
            }
            if (key != "pdo") {
                named[key] = value;
            }
        }
        d = std::move(named);
    };
    for (size_t i = 0; i < timeline.size(); ++i) {
        json& e = timeline[i];
        if (!e.contains("pdo")) {
            continue;
        }
        uint64_t pdo = e.value("pdo", uint64_t(0));
        if (e["kind"] == "devnode") {
            bool fresh = e["status"] == "initialized";
            if (fresh || !known.contains(pdo)) {
                known[pdo] = Known{&e, false};
            }
            known[pdo].gone = e["status"] == "removed";
            for (size_t at : waiting[pdo]) {
                name(at, &e);
            }
            waiting.erase(pdo);
            e.erase("pdo");
        } else if (auto it = known.find(pdo); it != known.end() && !it->second.gone) {
            name(i, it->second.devnode);
        } else {
            waiting[pdo].push_back(i);
        }
    }
    for (const auto& [pdo, left] : waiting) {
        for (size_t at : left) {
            name(at, nullptr);
        }
    }
}

}  // namespace

void FinishTimeline(json& report)
{
    json& timeline = report["timeline"];
    NameDecisions(timeline);
    std::vector<json> entries(timeline.begin(), timeline.end());
    std::stable_sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
        return a.value("time_ms", 0.0) < b.value("time_ms", 0.0);
    });
    timeline = json(std::move(entries));
}

std::string TimeText(const json& timeMs)
{
    if (!timeMs.is_number()) {
        return "t=?";
    }
    char text[48];
    std::snprintf(text, sizeof text, "t=%.3f s", timeMs.get<double>() / 1000.0);
    return text;
}

namespace {

// "boot", "[3]" or "end": when an entry happened, as the text shows it.
std::string WhenText(const json& entry)
{
    std::string phase = Raw(entry["phase"]);
    if (phase == "step" && entry["step_index"].is_number_unsigned()) {
        return "[" + std::to_string(entry["step_index"].get<size_t>()) + "]";
    }
    return phase == "boot" ? "boot" : "end";
}

// The devnode an entry names: place, then instance path.
std::string DevnodeText(const json& entry)
{
    std::string place = PlaceOf(entry);
    std::string path = Shown(Raw(entry["instance_path"]));
    if (place.empty()) {
        return path;
    }
    return path.empty() ? place : place + "  " + path;
}

std::string EntryText(const json& e)
{
    std::string kind = Raw(e["kind"]);
    if (kind == "step") {
        std::string line = StepLine(e);
        line = line.substr(line.find("] ") + 2);
        if (e.contains("end_ms") && e["end_ms"] != e["time_ms"]) {
            line += " (done at " + TimeText(e["end_ms"]) + ")";
        }
        return "step " + line;
    }
    if (kind == "message") {
        return MessageText(e);
    }
    if (kind == "reply") {
        std::string line = ReplyText(e);
        return line.substr(line.find_first_not_of(' '));
    }
    if (kind == "decision") {
        json holder = {{"decision", e}};
        std::string line = "decision " + DevnodeText(e) + ": " + DecisionOf(holder);
        if (e.contains("policy_stamp")) {
            line += ", stamp " + e["policy_stamp"].dump();
        }
        return line;
    }
    if (kind == "devnode") {
        return "devnode " + DevnodeText(e) + "  \"" + Shown(Raw(e["description"])) + "\"  " +
               StateOf(e);
    }
    if (kind == "etw") {
        return "etw " + Shown(Raw(e["event"])) + ": " + Shown(Raw(e["msg"]));
    }
    return Shown(kind);
}

}  // namespace

void TimelineText(std::ostream& out, const json& report)
{
    out << "\nTimeline (simulated time since the run began; [n]: during step n)\n";
    const json& timeline = report.value("timeline", json::array());
    if (timeline.empty()) {
        out << "  (nothing happened)\n";
    }
    for (const json& e : timeline) {
        std::string time = TimeText(e["time_ms"]);
        std::string when = WhenText(e);
        time.resize(std::max<size_t>(time.size(), 12), ' ');
        when.resize(std::max<size_t>(when.size(), 5), ' ');
        out << "  " << time << " " << when << " " << EntryText(e) << "\n";
    }
}

}  // namespace olmardc::sim
