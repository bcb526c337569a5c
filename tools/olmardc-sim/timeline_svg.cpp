// The timeline beside the SVG drawing's tree: one column per step (and for boot and the end of
// the run), in which what happened runs left to right in the order it happened; a lane beside
// each devnode's box shows when it was present, the driver's decision for it as a bar coloured
// by action, and its changes of state as dots. Under the lanes, each column's simulated time,
// and an axis of simulated time to scale; then the legend.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

#include "report.h"
#include "timeline.h"

namespace olmardc::sim {
namespace {

using json = nlohmann::ordered_json;

constexpr int kColumn = 72, kPad = 6, kAxis = 64, kLegendRow = 16, kLabelSize = 11;

struct Action {
    const char* key;  // the class of its bars
    const char* label;
    const char* colour;
};
const Action kActions[] = {
    {"allow", "allow", "#3c8a34"},
    {"block", "block", "#b3372b"},
    {"restrict", "restrict (read-only)", "#d0861a"},
    {"unanswered", "allow (no answer)", "#8fb3d9"},
    {"no_policy", "allow (no policy)", "#bdbdbd"},
    {"other", "another action (a number)", "#7b4fa0"},
};

const Action& ActionOf(const json& decision)
{
    if (!decision.value("answered", false)) {
        return kActions[decision.contains("policy_stamp") ? 4 : 3];
    }
    std::string name = decision.value("name", json()).is_string()
                           ? decision["name"].get<std::string>()
                           : std::string();
    for (size_t i = 0; i < 3; ++i) {
        if (name == kActions[i].key) {
            return kActions[i];
        }
    }
    return kActions[5];
}

const char* StateColour(const std::string& status)
{
    if (status == "started") {
        return "#3c8a34";
    }
    if (status == "removed" || status == "surprise_removed") {
        return "#9a9a9a";
    }
    if (status == "initialized" || status == "drivers_added") {
        return "#ffffff";
    }
    if (status == "no_driver") {
        return "#6f6f6f";
    }
    return "#b3372b";
}

std::string Raw(const json& value)
{
    return value.is_string() ? value.get<std::string>() : std::string();
}

struct Column {
    std::string label;
    double start = 0, end = 0;
    std::vector<size_t> entries;  // into the timeline
};

struct Plan {
    std::vector<Column> columns;
    std::map<size_t, size_t> columnOf;  // by timeline entry
    int header = 0;
};

bool Included(const json& e, long long untilStep)
{
    if (untilStep < 0) {
        return true;
    }
    std::string phase = Raw(e["phase"]);
    return phase == "boot" || (phase == "step" && e["step_index"].is_number() &&
                               e["step_index"].get<long long>() <= untilStep);
}

Plan PlanOf(const json& report, const TimelineLayout& layout)
{
    Plan plan;
    const json& timeline = report.value("timeline", json::array());
    std::map<std::string, size_t> byKey;
    for (size_t i = 0; i < timeline.size(); ++i) {
        const json& e = timeline[i];
        if (!Included(e, layout.untilStep)) {
            continue;
        }
        std::string phase = Raw(e["phase"]);
        std::string key = phase + e.value("step_index", json()).dump();
        auto [it, fresh] = byKey.try_emplace(key, plan.columns.size());
        if (fresh) {
            Column c;
            c.label = phase == "boot"   ? "boot"
                      : phase == "step" ? "[" + e["step_index"].dump() + "]"
                                        : "end";
            c.start = c.end = e.value("time_ms", 0.0);
            plan.columns.push_back(std::move(c));
        }
        Column& c = plan.columns[it->second];
        if (e["kind"] == "step") {
            c.label += " " + Shown(Raw(e["step"]));
            c.end = std::max(c.end, e.value("end_ms", 0.0));
        }
        c.start = std::min(c.start, e.value("time_ms", 0.0));
        c.end = std::max(c.end, e.value("time_ms", 0.0));
        c.entries.push_back(i);
        plan.columnOf[i] = it->second;
    }
    size_t widest = 0;
    for (const Column& c : plan.columns) {
        widest = std::max(widest, ShownWidth(c.label));
    }
    // Column labels are written at a slant.
    plan.header =
        plan.columns.empty() ? 0 : int(double(widest * size_t(layout.charWidth)) * 0.77) + 20;
    return plan;
}

std::string Num(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string s = text;
    if (s.ends_with(".0")) {
        s.resize(s.size() - 2);
    }
    return s;
}

// Seconds as an axis shows them: "0 s", "1.5 s", "0.25 s".
std::string SecondsText(double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
    return text;
}

// The tick interval of an axis of Total ms: 1, 2 or 5 times a power of ten, about eight ticks.
double TickOf(double total)
{
    double raw = total / 8.0;
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (m * power >= raw) {
            return m * power;
        }
    }
    return 10.0 * power;
}

int LegendWidth(int charWidth)
{
    size_t widest = 0;
    for (const Action& a : kActions) {
        widest = std::max(widest, std::string(a.label).size());
    }
    widest = std::max<size_t>(widest + 4, 40);  // the titles
    return int(widest) * charWidth + 8;
}

}  // namespace

json TreeAfterStep(const json& report, long long step)
{
    const json& all = report["devnodes"];
    std::vector<const json*> last(all.size(), nullptr), decision(all.size(), nullptr);
    static const json kNone = json::array();
    for (const json& e : report.contains("timeline") ? report["timeline"] : kNone) {
        if (!Included(e, step) || !e.value("devnode", json()).is_number_unsigned()) {
            continue;
        }
        size_t i = e["devnode"].get<size_t>();
        if (i < all.size() && e["kind"] == "devnode") {
            last[i] = &e;
        } else if (i < all.size() && e["kind"] == "decision") {
            decision[i] = &e;
        }
    }
    json out = json::array();
    for (size_t i = 0; i < all.size(); ++i) {
        if (last[i] == nullptr) {
            continue;  // not yet in the tree
        }
        json d = all[i];
        const json& e = *last[i];
        for (const char* key : {"status", "problem", "problem_name", "problem_text", "hidden"}) {
            d[key] = e[key];
        }
        d["decision"] = nullptr;
        if (decision[i] != nullptr) {
            d["decision"] = json::object();
            for (const char* key : {"action", "name", "answered", "policy_stamp"}) {
                if (decision[i]->contains(key)) {
                    d["decision"][key] = (*decision[i])[key];
                }
            }
        }
        d.erase("removed_at_step");
        if (e["status"] == "removed" || e["status"] == "surprise_removed") {
            d["removed_at_step"] = e["step_index"];
        }
        out.push_back(std::move(d));
    }
    return out;
}

long long SnapshotStepIndex(const json& report, const std::string& snapshot)
{
    for (const json& step : report.value("steps", json::array())) {
        if (step.value("step", "") == "snapshot" && step.value("name", "") == snapshot) {
            return step.value("index", -1LL);
        }
    }
    return -1;
}

TimelineSize MeasureTimeline(const json& report, const TimelineLayout& layout)
{
    Plan plan = PlanOf(report, layout);
    if (plan.columns.empty()) {
        return {};
    }
    int legend = (int(std::size(kActions)) + 3) * kLegendRow + 8;
    return {std::max(int(plan.columns.size()) * kColumn, LegendWidth(layout.charWidth)),
            plan.header, kAxis + legend};
}

std::string DrawTimeline(const json& report, const TimelineLayout& layout)
{
    Plan plan = PlanOf(report, layout);
    if (plan.columns.empty()) {
        return "";
    }
    const json& timeline = report["timeline"];
    int left = layout.left, top = layout.top;
    int width = int(plan.columns.size()) * kColumn;
    int bottom = top + int(layout.rows.size()) * layout.rowHeight;
    auto tip = [&](const json& e, const std::string& what) {
        std::string step = e["step_index"].is_number() ? " [" + e["step_index"].dump() + "]" : "";
        return "<title>" + XmlEscaped(TimeText(e["time_ms"]) + step + " " + what) + "</title>";
    };

    std::ostringstream svg;
    svg << "<g class=\"timeline\" font-size=\"" << kLabelSize << "\">\n";
    // The step strip: a column per step, its label at a slant above it.
    for (size_t k = 0; k < plan.columns.size(); ++k) {
        int x = left + int(k) * kColumn;
        svg << "<line class=\"step\" x1=\"" << x << "\" y1=\"" << top - 4 << "\" x2=\"" << x
            << "\" y2=\"" << bottom << "\" stroke=\"#dddddd\"/>\n";
        int lx = x + kColumn / 2, ly = top - 8;
        svg << "<text class=\"step-label\" x=\"" << lx << "\" y=\"" << ly
            << "\" transform=\"rotate(-50 " << lx << " " << ly << ")\">"
            << XmlEscaped(plan.columns[k].label) << "</text>\n";
    }
    svg << "<line x1=\"" << left + width << "\" y1=\"" << top - 4 << "\" x2=\"" << left + width
        << "\" y2=\"" << bottom << "\" stroke=\"#dddddd\"/>\n";

    // The lanes.
    std::map<size_t, size_t> rowOf;  // by devnode index
    for (size_t r = 0; r < layout.rows.size(); ++r) {
        rowOf[layout.rows[r]] = r;
    }
    std::vector<std::vector<size_t>> laneEntries(layout.rows.size());
    for (const auto& [entry, column] : plan.columnOf) {
        const json& e = timeline[entry];
        if ((e["kind"] == "devnode" || e["kind"] == "decision") && e["devnode"].is_number()) {
            if (auto it = rowOf.find(e["devnode"].get<size_t>()); it != rowOf.end()) {
                laneEntries[it->second].push_back(entry);
            }
        }
    }
    for (size_t r = 0; r < laneEntries.size(); ++r) {
        const std::vector<size_t>& entries = laneEntries[r];  // in timeline order
        if (entries.empty()) {
            continue;
        }
        // Within a column, a lane's decisions spread over it in their order, and so do its
        // changes of state: each comes from one thread, so the drawing is the same on every
        // run, whichever of the machine's threads recorded first at a moment.
        std::map<size_t, double> x;
        for (const char* kind : {"decision", "devnode"}) {
            std::map<size_t, std::vector<size_t>> byColumn;
            for (size_t entry : entries) {
                if (timeline[entry]["kind"] == kind) {
                    byColumn[plan.columnOf.at(entry)].push_back(entry);
                }
            }
            for (const auto& [column, those] : byColumn) {
                for (size_t k = 0; k < those.size(); ++k) {
                    x[those[k]] = double(left + int(column) * kColumn + kPad) +
                                  (double(k) + 0.5) / double(those.size()) * (kColumn - 2 * kPad);
                }
            }
        }
        double first = x.at(entries.front());
        double end = left + width;
        for (size_t entry : entries) {
            first = std::min(first, x.at(entry));
            const json& e = timeline[entry];
            if (e["kind"] == "devnode" && e["status"] == "removed") {
                end = x.at(entry);
            }
        }
        std::string y = std::to_string(top + int(r) * layout.rowHeight + layout.laneOffset);
        svg << "<line class=\"presence\" x1=\"" << Num(first) << "\" y1=\"" << y << "\" x2=\""
            << Num(end) << "\" y2=\"" << y << "\" stroke=\"#c8c8c8\" stroke-width=\"2\"/>\n";
        // Each decision holds until the next, or until the devnode leaves.
        std::vector<size_t> decisions;
        for (size_t entry : entries) {
            if (timeline[entry]["kind"] == "decision") {
                decisions.push_back(entry);
            }
        }
        for (size_t k = 0; k < decisions.size(); ++k) {
            const json& e = timeline[decisions[k]];
            double from = x.at(decisions[k]);
            double to = k + 1 < decisions.size() ? x.at(decisions[k + 1]) : std::max(end, from);
            const Action& action = ActionOf(e);
            json holder = {{"decision", e}};
            svg << "<line class=\"decision " << action.key << "\" x1=\"" << Num(from) << "\" y1=\""
                << y << "\" x2=\"" << Num(to) << "\" y2=\"" << y << "\" stroke=\"" << action.colour
                << "\" stroke-width=\"10\">"
                << tip(e, "decision " + PlaceOf(e) + ": " + DecisionOf(holder)) << "</line>\n";
        }
        for (size_t entry : entries) {
            const json& e = timeline[entry];
            if (e["kind"] != "devnode") {
                continue;
            }
            std::string status = Raw(e["status"]);
            svg << "<circle class=\"state " << XmlEscaped(Shown(status)) << "\" cx=\""
                << Num(x.at(entry)) << "\" cy=\"" << y << "\" r=\"4\" fill=\""
                << StateColour(status) << "\" stroke=\"#444444\">"
                << tip(e, "devnode " + PlaceOf(e) + ": " + StateOf(e)) << "</circle>\n";
        }
    }

    // Each column's time; then the axis of simulated time to scale, each column tied to the
    // moment it began.
    int ty = bottom + 14;
    for (size_t k = 0; k < plan.columns.size(); ++k) {
        const Column& c = plan.columns[k];
        int x = left + int(k) * kColumn + 2;
        svg << "<text class=\"column-time\" x=\"" << x << "\" y=\"" << ty << "\">"
            << XmlEscaped(TimeText(json(c.start)).substr(2)) << "</text>\n";
        if (c.end > c.start) {
            svg << "<text class=\"column-time\" x=\"" << x << "\" y=\"" << ty + 12 << "\">"
                << XmlEscaped("to " + TimeText(json(c.end)).substr(2)) << "</text>\n";
        }
    }
    double total = plan.columns.back().end;
    int ay = bottom + 48;
    svg << "<line class=\"time-axis\" x1=\"" << left << "\" y1=\"" << ay << "\" x2=\""
        << left + width << "\" y2=\"" << ay << "\" stroke=\"#444444\"/>\n";
    if (total > 0) {
        double tick = TickOf(total);
        for (double t = 0; t <= total + tick / 1000; t += tick) {
            std::string tx = Num(left + t / total * width);
            svg << "<line x1=\"" << tx << "\" y1=\"" << ay << "\" x2=\"" << tx << "\" y2=\""
                << ay + 4 << "\" stroke=\"#444444\"/>\n<text x=\"" << tx << "\" y=\"" << ay + 14
                << "\" text-anchor=\"middle\">" << SecondsText(t) << "</text>\n";
        }
        for (size_t k = 0; k < plan.columns.size(); ++k) {
            svg << "<line class=\"time-link\" x1=\"" << left + int(k) * kColumn << "\" y1=\""
                << ay - 18 << "\" x2=\"" << Num(left + plan.columns[k].start / total * width)
                << "\" y2=\"" << ay << "\" stroke=\"#bbbbbb\"/>\n";
        }
    } else {
        svg << "<text x=\"" << left << "\" y=\"" << ay + 14
            << "\">0 s: no simulated time passed</text>\n";
    }

    // The legend.
    int ly = bottom + kAxis + 8;
    svg << "<g class=\"legend\">\n<text x=\"" << left << "\" y=\"" << ly + 10
        << "\">decision (bar colour)</text>\n";
    for (size_t i = 0; i < std::size(kActions); ++i) {
        int y = ly + int(i + 1) * kLegendRow + 6;
        svg << "<line class=\"swatch " << kActions[i].key << "\" x1=\"" << left << "\" y1=\"" << y
            << "\" x2=\"" << left + 20 << "\" y2=\"" << y << "\" stroke=\"" << kActions[i].colour
            << "\" stroke-width=\"10\"/>\n<text x=\"" << left + 28 << "\" y=\"" << y + 4 << "\">"
            << kActions[i].label << "</text>\n";
    }
    int sy = ly + int(std::size(kActions) + 1) * kLegendRow + 6;
    svg << "<line x1=\"" << left << "\" y1=\"" << sy << "\" x2=\"" << left + 20 << "\" y2=\"" << sy
        << "\" stroke=\"#c8c8c8\" stroke-width=\"2\"/>\n<text x=\"" << left + 28 << "\" y=\""
        << sy + 4 << "\">present in the tree</text>\n";
    sy += kLegendRow;
    svg << "<circle cx=\"" << left + 10 << "\" cy=\"" << sy << "\" r=\"4\" fill=\"#3c8a34\" "
        << "stroke=\"#444444\"/>\n<text x=\"" << left + 28 << "\" y=\"" << sy + 4
        << "\">change of state (coloured as the boxes)</text>\n</g>\n</g>\n";
    return svg.str();
}

}  // namespace olmardc::sim
