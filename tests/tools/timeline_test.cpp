// The run's timeline: every step, message, reply, decision, devnode change and trace event
// with the simulated time and the step during which it happened, in the JSON document, the
// text report and beside the SVG drawing's tree.
#include <expat.h>
#include <gmock/gmock.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "sim_runner.h"
#include "timeline.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::ordered_json;
using olmardc::testing::ScenarioFile;
using olmardc::testing::Sim;

// The service answers after 1.5 s of simulated time, and step 1 moves the clock by 2 s: the
// keyboard's step ends at 1.5 s, the wait runs to 3.5 s, and the stick's answer comes at 5 s.
const char kWaits[] = R"(
name: waits
devices:
  stick:
    vid: 0x0781
    pid: 0x5567
    strings: {manufacturer: Acme, product: "\e]0;pwned\a", serial: '4C530001'}
    configurations:
      - interfaces:
          - class: [0x08, 0x06, 0x50]
            endpoints: [{address: 0x81, type: bulk}, {address: 0x02, type: bulk}]
    storage: {blocks: 2048}
  keyboard:
    vid: 0x046d
    pid: 0xc31c
    configurations: [{interfaces: [{class: [0x03, 0x01, 0x01]}]}]
machine:
  controllers: [{name: xhci0, root_hub: {usb: 3, ports: 4}}]
service:
  default: allow
  rules:
    - {match: {type: mass_storage}, action: block}
  replies: {mode: delay, delay: 1500ms}
steps:
  - plug: {port: xhci0/1, device: keyboard}
  - advance: 2s
  - plug: {port: xhci0/2, device: stick}
  - snapshot: both
  - unplug: {port: xhci0/1}
)";

std::string WaitsFile()
{
    return ScenarioFile("waits.yaml", kWaits);
}

const json& Report(const std::string& file)
{
    static std::map<std::string, json> reports;
    auto it = reports.find(file);
    if (it == reports.end()) {
        auto result = Sim({"run", file, "--json"});
        EXPECT_EQ(result.status, 0) << result.err;
        it = reports.emplace(file, result.Json()).first;
    }
    return it->second;
}

// The entries of one kind; for devnodes and decisions only those of the devnode at Port.
std::vector<json> Entries(const json& report, const std::string& kind, const std::string& port = "")
{
    std::vector<json> out;
    for (const json& e : report["timeline"]) {
        if (e["kind"] == kind && (port.empty() || e.value("port", json()) == port)) {
            out.push_back(e);
        }
    }
    return out;
}

TEST(Timeline, EveryEntryHasItsTimeAndStepInTimeOrder)
{
    const json& report = Report(WaitsFile());
    const json& timeline = report["timeline"];
    ASSERT_GT(timeline.size(), 20u);
    double last = 0;
    std::set<std::string> kinds;
    for (const json& e : timeline) {
        ASSERT_TRUE(e["time_ms"].is_number()) << e;
        EXPECT_GE(e["time_ms"].get<double>(), last) << e;
        last = e["time_ms"].get<double>();
        std::string phase = e["phase"];
        EXPECT_THAT(phase, ::testing::AnyOf("boot", "step", "teardown"));
        EXPECT_EQ(e["step_index"].is_number_unsigned(), phase == "step") << e;
        EXPECT_FALSE(e.contains("hex")) << "bytes stay in the other parts: " << e;
        EXPECT_FALSE(e.contains("pdo")) << "no host address reaches the report: " << e;
        kinds.insert(e["kind"]);
    }
    EXPECT_EQ(kinds,
              (std::set<std::string>{"step", "message", "reply", "decision", "devnode", "etw"}));
    EXPECT_EQ(Entries(report, "etw").size(), report["etw"].size()) << "each trace event once";
    EXPECT_EQ(Entries(report, "message").size(), report["service"]["messages"].size());
    EXPECT_EQ(Entries(report, "reply").size(), report["service"]["replies"].size());
    EXPECT_EQ(Entries(report, "step").size(), report["steps"].size());
    // Each step's entry opens what happened during it.
    std::set<size_t> begun;
    for (const json& e : timeline) {
        if (e["kind"] == "step") {
            begun.insert(e["step_index"].get<size_t>());
        } else if (e["phase"] == "step") {
            EXPECT_TRUE(begun.contains(e["step_index"].get<size_t>())) << e;
        }
    }
    EXPECT_EQ(timeline.front()["phase"], "boot");
    EXPECT_EQ(timeline.back()["phase"], "teardown");
}

TEST(Timeline, StepsTakeTheSimulatedTimeTheirWaitsTakeAndEventsFallInTheirStep)
{
    const json& report = Report(WaitsFile());
    const json& steps = report["steps"];
    ASSERT_EQ(steps.size(), 5u);
    // A step begins where the one before it ended.
    EXPECT_EQ(steps[0]["time_ms"], 0.0);
    for (size_t i = 1; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i]["time_ms"], steps[i - 1]["end_ms"]) << i;
    }
    EXPECT_EQ(steps[0]["end_ms"], 1500.0) << "the keyboard waits for the delayed answer";
    EXPECT_EQ(steps[1]["end_ms"].get<double>() - steps[1]["time_ms"].get<double>(), 2000.0)
        << "advance: 2s";
    EXPECT_EQ(steps[2]["time_ms"], 3500.0);
    EXPECT_EQ(steps[2]["end_ms"], 5000.0);

    for (const json& e : report["timeline"]) {
        if (e["phase"] != "step") {
            continue;
        }
        const json& step = steps[e["step_index"].get<size_t>()];
        EXPECT_GE(e["time_ms"].get<double>(), step["time_ms"].get<double>()) << e;
        EXPECT_LE(e["time_ms"].get<double>(), step["end_ms"].get<double>()) << e;
        if (e["step_index"] == 2) {
            EXPECT_GE(e["time_ms"].get<double>(), 2000.0) << "after the 2 s wait: " << e;
        }
    }
    for (const json& e : report["timeline"]) {
        if (e["phase"] == "teardown") {
            EXPECT_GE(e["time_ms"].get<double>(), steps.back()["end_ms"].get<double>()) << e;
        }
    }

    // The stick's question at 3.5 s, its answer 1.5 s later; the others' parts say the same.
    std::vector<json> messages = Entries(report, "message");
    const json* stick = nullptr;
    for (const json& m : messages) {
        if (m["type"] == "attached" && m["device"]["serial"] == "4C530001") {
            stick = &m;
        }
    }
    ASSERT_NE(stick, nullptr);
    EXPECT_EQ((*stick)["time_ms"], 3500.0);
    EXPECT_EQ((*stick)["step_index"], 2);
    for (const json& r : Entries(report, "reply")) {
        if (r["event_id"] == (*stick)["event_id"]) {
            EXPECT_EQ(r["time_ms"], 5000.0);
            EXPECT_EQ(r["action_name"], "block");
        }
    }
    for (const json& m : report["service"]["messages"]) {
        if (m["event_id"] == (*stick)["event_id"]) {
            EXPECT_EQ(m["time_ms"], 3500.0);
            EXPECT_EQ(m["step_index"], 2);
            EXPECT_EQ(m["phase"], "step");
        }
    }
    // The trace events' list keeps its shape: each is in the timeline, in the same order.
    std::vector<json> events = Entries(report, "etw");
    ASSERT_EQ(events.size(), report["etw"].size());
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["msg"], report["etw"][i]["msg"]) << i;
        EXPECT_FALSE(report["etw"][i].contains("time_ms"));
    }
}

TEST(Timeline, DecisionsAndStateChangesNameTheirDevnode)
{
    const json& report = Report(WaitsFile());
    std::vector<json> decisions = Entries(report, "decision", "xhci0/2");
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(decisions[0]["answered"], false) << "allowed while the query waits";
    EXPECT_EQ(decisions[0]["time_ms"], 3500.0);
    EXPECT_EQ(decisions[1]["name"], "block");
    EXPECT_EQ(decisions[1]["answered"], true);
    EXPECT_EQ(decisions[1]["policy_stamp"], 1);
    EXPECT_EQ(decisions[1]["time_ms"], 5000.0);
    EXPECT_EQ(decisions[1]["device"], "stick");
    ASSERT_TRUE(decisions[1]["devnode"].is_number_unsigned());
    const json& devnode = report["devnodes"][decisions[1]["devnode"].get<size_t>()];
    EXPECT_EQ(devnode["port"], "xhci0/2");
    EXPECT_EQ(decisions[1]["instance_path"], devnode["instance_path"]);
    EXPECT_EQ(decisions[1]["guid"], Entries(report, "message")[1]["guid"]);

    std::vector<std::string> stick, keyboard;
    for (const json& e : Entries(report, "devnode", "xhci0/2")) {
        stick.push_back(e["status"].get<std::string>() + (e["hidden"] ? " hidden" : ""));
        EXPECT_EQ(e["devnode"], decisions[1]["devnode"]);
    }
    for (const json& e : Entries(report, "devnode", "xhci0/1")) {
        keyboard.push_back(e["status"].get<std::string>() + "@" + e["step_index"].dump());
    }
    EXPECT_EQ(stick, (std::vector<std::string>{"initialized hidden", "no_driver hidden",
                                               "removed hidden"}))
        << "masked, refused a driver, removed at the end";
    EXPECT_EQ(keyboard, (std::vector<std::string>{"initialized@0", "drivers_added@0", "started@0",
                                                  "surprise_removed@4", "removed@4"}));
    for (const json& e : Entries(report, "devnode", "xhci0/2")) {
        if (e["status"] == "no_driver") {
            EXPECT_EQ(e["problem"], 28);
            EXPECT_EQ(e["problem_name"], "CM_PROB_FAILED_INSTALL");
        }
    }
}

// The lines of the text report's timeline.
std::vector<std::string> TimelineLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text.substr(text.find("\nTimeline (")));
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    while (std::getline(in, line) && !line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

TEST(Timeline, TheTextReportShowsOneLinePerEntryWithItsTimeAndStep)
{
    std::string file = WaitsFile();
    auto result = Sim({"run", file});
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> lines = TimelineLines(result.out);
    EXPECT_EQ(lines.size(), Report(file)["timeline"].size());
    static const std::regex kLine(R"(  t=(\d+\.\d{3}) s +(boot|\[\d+\]|end) +\S.*)");
    double last = 0;
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
        EXPECT_GE(std::stod(m[1]), last) << line;
        last = std::stod(m[1]);
    }
    auto has = [&lines](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    EXPECT_TRUE(has("  t=1.500 s    [1]   step advance by 2s (done at t=3.500 s)")) << result.out;
    EXPECT_TRUE(has("  t=3.500 s    [2]   step plug stick into xhci0/2 (done at t=5.000 s)"));
    EXPECT_TRUE(has("  t=5.000 s    [2]   <- event 2 block, stamp 1: 0x00000000 STATUS_SUCCESS"));
    EXPECT_THAT(result.out, HasSubstr("  t=5.000 s    [2]   decision xhci0/2 stick  USB\\Vid_FFFF&"
                                      "Pid_AFCE&Rev_0001\\4C530001: block, stamp 1\n"));
    EXPECT_THAT(result.out, HasSubstr("  t=5.000 s    [4]   devnode xhci0/1 keyboard  "));
    EXPECT_THAT(result.out, HasSubstr("  t=3.500 s    [2]   -> event 2 attached {"));
    EXPECT_THAT(result.out, HasSubstr("0781:5567 Acme \\x1b]0;pwned\\x07, serial 4C530001"))
        << "the device's string escaped as everywhere in the report";
    EXPECT_THAT(result.out, Not(HasSubstr("\x1b")));
}

// An SVG document's elements, each with its attributes and character data (its children's
// too: a shape's text is its tooltip).
struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string text;
};
struct Document {
    std::vector<Element> elements;
    std::vector<size_t> open;
    std::string error;

    std::vector<const Element*> All(const std::string& name,
                                    const std::string& classPrefix = "") const
    {
        std::vector<const Element*> out;
        for (const Element& e : elements) {
            auto c = e.attributes.find("class");
            if (e.name == name && (classPrefix.empty() || (c != e.attributes.end() &&
                                                           c->second.starts_with(classPrefix)))) {
                out.push_back(&e);
            }
        }
        return out;
    }
};

Document Parse(const std::string& text)
{
    Document d;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &d);
    XML_SetElementHandler(
        parser,
        [](void* data, const XML_Char* name, const XML_Char** attributes) {
            auto* d = static_cast<Document*>(data);
            Element e{name, {}, {}};
            for (size_t i = 0; attributes[i] != nullptr; i += 2) {
                e.attributes[attributes[i]] = attributes[i + 1];
            }
            d->open.push_back(d->elements.size());
            d->elements.push_back(std::move(e));
        },
        [](void* data, const XML_Char*) { static_cast<Document*>(data)->open.pop_back(); });
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* s, int length) {
        auto* d = static_cast<Document*>(data);
        for (size_t open : d->open) {
            d->elements[open].text.append(s, size_t(length));
        }
    });
    if (XML_Parse(parser, text.data(), int(text.size()), 1) == XML_STATUS_ERROR) {
        d.error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                  std::to_string(XML_GetCurrentLineNumber(parser));
    }
    XML_ParserFree(parser);
    return d;
}

std::string Svg(const std::vector<std::string>& extra)
{
    std::vector<std::string> args = {"run", WaitsFile(), "--svg", "-"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto result = Sim(args);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

TEST(TimelineSvg, DrawsDecisionsColouredByActionWithALegend)
{
    std::string svg = Svg({});
    Document d = Parse(svg);
    ASSERT_EQ(d.error, "") << svg;
    ASSERT_EQ(d.elements.front().name, "svg");

    std::map<std::string, std::string> legend;  // action -> colour
    std::vector<std::string> legendText;
    for (const Element* swatch : d.All("line", "swatch ")) {
        legend[swatch->attributes.at("class").substr(7)] = swatch->attributes.at("stroke");
    }
    for (const Element* text : d.All("text")) {
        legendText.push_back(text->text);
    }
    EXPECT_EQ(legend.size(), 6u);
    for (const char* label : {"allow", "block", "restrict (read-only)", "allow (no answer)"}) {
        EXPECT_THAT(legendText, ::testing::Contains(label));
    }
    std::set<std::string> colours;
    for (const auto& [action, colour] : legend) {
        colours.insert(colour);
    }
    EXPECT_EQ(colours.size(), legend.size()) << "one colour per action";

    // Every bar is coloured as the legend says, and says what it is.
    std::map<std::string, std::vector<std::string>> bars;  // action -> tooltips
    for (const Element* bar : d.All("line", "decision ")) {
        std::string action = bar->attributes.at("class").substr(9);
        ASSERT_TRUE(legend.contains(action)) << action;
        EXPECT_EQ(bar->attributes.at("stroke"), legend[action]) << action;
        bars[action].push_back(bar->text);
    }
    EXPECT_EQ(bars["block"],
              (std::vector<std::string>{"t=5.000 s [2] decision xhci0/2 stick: block"}));
    EXPECT_EQ(bars["allow"],
              (std::vector<std::string>{"t=1.500 s [0] decision xhci0/1 keyboard: allow"}));
    EXPECT_EQ(bars["unanswered"].size(), 2u);

    // The step strip and the time under each column.
    std::vector<std::string> labels, times;
    for (const Element* label : d.All("text", "step-label")) {
        labels.push_back(label->text);
    }
    for (const Element* time : d.All("text", "column-time")) {
        times.push_back(time->text);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"boot", "[0] plug", "[1] advance", "[2] plug",
                                                "[3] snapshot", "[4] unplug", "end"}));
    EXPECT_THAT(times, ::testing::IsSupersetOf({"0.000 s", "to 1.500 s", "3.500 s", "to 5.000 s"}));
    EXPECT_EQ(d.All("line", "time-axis").size(), 1u);
    std::vector<std::string> states;
    for (const Element* dot : d.All("circle", "state ")) {
        states.push_back(dot->text);
    }
    EXPECT_THAT(states, ::testing::Contains("t=5.000 s [4] devnode xhci0/1 keyboard: removed"));

    EXPECT_EQ(Svg({"--seed", "1"}), svg) << "the same drawing on every run";
}

TEST(TimelineSvg, DrawsASnapshotsTreeWithTheTimelineUpToIt)
{
    std::string svg = Svg({"--svg-snapshot", "both"});
    Document d = Parse(svg);
    ASSERT_EQ(d.error, "") << svg;
    std::vector<const Element*> titles = d.All("title");
    ASSERT_FALSE(titles.empty());
    EXPECT_EQ(titles.front()->text, "Device tree of waits at snapshot both");
    std::vector<std::string> labels;
    for (const Element* label : d.All("text", "step-label")) {
        labels.push_back(label->text);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"boot", "[0] plug", "[1] advance", "[2] plug",
                                                "[3] snapshot"}));
    for (const Element* dot : d.All("circle", "state ")) {
        EXPECT_THAT(dot->text, Not(HasSubstr("removed"))) << "nothing had gone yet";
    }
    size_t boxes = 0;
    for (const Element& e : d.elements) {
        boxes += e.name == "rect" && e.attributes.contains("x");
    }
    EXPECT_EQ(boxes, Report(WaitsFile())["snapshots"]["both"].size());
    EXPECT_THAT(svg, HasSubstr("started"));
}

// The first line of each devnode's box: place, description, decision and state.
std::vector<std::string> Boxes(const Document& d)
{
    std::vector<std::string> boxes;
    for (size_t i = 0; i + 1 < d.elements.size(); ++i) {
        const Element& e = d.elements[i];
        if (e.name == "rect" && e.attributes.contains("x")) {
            boxes.push_back(d.elements[i + 1].text);
        }
    }
    return boxes;
}

// The tree after a step, as the timeline tells it, is the tree the machine showed then: the
// snapshot taken by the next step, and after the last step the report's own.
TEST(TimelineSvg, TheTreeAfterAStepIsTheOneTheMachineHadThen)
{
    Document snapshot = Parse(Svg({"--svg-snapshot", "both"}));
    Document afterPlug = Parse(Svg({"--svg-step", "2"}));
    Document last = Parse(Svg({}));
    Document afterLast = Parse(Svg({"--svg-step", "4"}));
    Document first = Parse(Svg({"--svg-step", "0"}));
    for (const Document* d : {&snapshot, &afterPlug, &last, &afterLast, &first}) {
        ASSERT_EQ(d->error, "");
    }
    EXPECT_EQ(afterPlug.All("title").front()->text, "Device tree of waits after step 2");
    EXPECT_EQ(Boxes(afterPlug), Boxes(snapshot));
    EXPECT_EQ(Boxes(afterLast), Boxes(last));
    std::vector<std::string> boxes = Boxes(first);
    ASSERT_EQ(boxes.size(), 3u) << "the controller, its root hub and the keyboard";
    EXPECT_THAT(boxes[2], HasSubstr("xhci0/1 keyboard  \"\"  allow, started"));
    EXPECT_THAT(Boxes(afterLast),
                ::testing::Contains(HasSubstr("xhci0/1 keyboard  \"\"  allow, removed")));
}

TEST(TimelineSvg, ASnapshotOrStepThatIsNotThereIsRefusedBeforeTheRun)
{
    std::string file = WaitsFile();
    auto missing = Sim({"run", file, "--svg", "-", "--svg-snapshot", "nope"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_THAT(missing.err, HasSubstr("the scenario has no snapshot 'nope'; it has: both"));
    EXPECT_EQ(missing.out, "");
    auto alone = Sim({"run", file, "--svg-snapshot", "both"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_THAT(alone.err, HasSubstr("give --svg PATH"));
    auto past = Sim({"run", file, "--svg", "-", "--svg-step", "5"});
    EXPECT_EQ(past.status, 2);
    EXPECT_THAT(past.err, HasSubstr("--svg-step: the scenario's steps are 0 to 4"));
    auto both = Sim({"run", file, "--svg", "-", "--svg-step", "1", "--svg-snapshot", "both"});
    EXPECT_EQ(both.status, 2);
    EXPECT_THAT(both.err, HasSubstr("excludes"));
}

}  // namespace

// A PDO's address can come back for a later device once the first is gone; the driver may
// decide about the new one before PnP has its devnode. Which devnode a decision names is
// worked out on the reporting side, from records the machine makes in that order only by
// chance, so the records are made by hand here.
TEST(TimelineRecords, ADecisionNamesTheDevnodeOfItsPdoThatIsPresentOrComesNext)
{
    json report = {{"timeline", json::array()}};
    auto devnode = [](size_t index, const char* status, double time) {
        return json{{"time_ms", time},    {"step_index", 0},
                    {"phase", "step"},    {"pdo", 77},
                    {"devnode", index},   {"instance_path", "USB\\D\\" + std::to_string(index)},
                    {"port", "xhci0/1"},  {"device", "d" + std::to_string(index)},
                    {"description", "D"}, {"status", status},
                    {"problem", 0},       {"hidden", false}};
    };
    auto decision = [](const char* name, double time) {
        return json{{"time_ms", time}, {"step_index", 0}, {"phase", "step"}, {"pdo", 77},
                    {"guid", "{G}"},   {"action", 1},     {"name", name},    {"answered", true}};
    };
    olmardc::sim::FileTimeline("devnode", devnode(0, "initialized", 0), report);
    olmardc::sim::FileTimeline("decision", decision("block", 1), report);
    olmardc::sim::FileTimeline("devnode", devnode(0, "removed", 2), report);
    olmardc::sim::FileTimeline("decision", decision("allow", 3), report);
    olmardc::sim::FileTimeline("devnode", devnode(1, "initialized", 3), report);
    olmardc::sim::FinishTimeline(report);
    std::vector<std::string> named;
    for (const json& e : report["timeline"]) {
        EXPECT_FALSE(e.contains("pdo")) << e;
        if (e["kind"] == "decision") {
            named.push_back(e["name"].get<std::string>() + " " + e["device"].get<std::string>() +
                            " " + e["devnode"].dump());
        }
    }
    EXPECT_EQ(named, (std::vector<std::string>{"block d0 0", "allow d1 1"}));
}
