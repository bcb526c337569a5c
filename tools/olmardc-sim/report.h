// Showing a run's report (the JSON document of `run --json`) to a person: the device tree and
// everything else as text, and the device tree as an SVG drawing.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olmardc::sim {

// One devnode of a tree in display order: every node right after its parent, siblings in
// creation order.
struct TreeRow {
    const nlohmann::ordered_json* devnode;
    size_t depth;              // 0 for devnodes whose parent is not in the list
    std::vector<bool> lastAt;  // for each level down to this node: is it its parent's last child
};
std::vector<TreeRow> TreeRows(const nlohmann::ordered_json& devnodes);

// "xhci0/1 stick", "xhci0", or "" for a devnode of no port.
std::string PlaceOf(const nlohmann::ordered_json& devnode);
// "started", "failed_start, problem 10", "no_driver, problem 28, hidden", ...
std::string StateOf(const nlohmann::ordered_json& devnode);
// What the driver decided: "block", "restrict", "allow", "allow (no answer)" while or after a
// query the service did not answer in time, or "-" for a device nobody was asked about.
std::string DecisionOf(const nlohmann::ordered_json& devnode);

// How a report shows a string that a device, a driver or a scenario supplied: always valid
// UTF-8, printable text (any script) as it is, and as escapes what a terminal would act on
// instead of showing: C0 and C1 controls and DEL ("\x1b", "\u009b"), line separators,
// bidirectional controls ("\u202e") and noncharacters; a byte that is not UTF-8 as "\xff".
std::string Shown(std::string_view text);
// The characters (code points) of shown text, for laying it out.
size_t ShownWidth(std::string_view shown);

// Names for the numbers a report holds, nullptr for a number the machine does not name:
// NTSTATUS values by their platform names ("STATUS_ACCESS_DENIED"; also from a report's
// "0x%08X" text), problem codes by their CM_PROB_ name and a short text ("no driver
// installed"), actions, service request (and reply) types, the driver's control codes.
const char* StatusName(uint32_t status);
const char* StatusName(const nlohmann::ordered_json& status);
// The status of an NTSTATUS name, for a status a scenario names.
std::optional<uint32_t> StatusOfName(std::string_view name);
const char* ProblemName(uint64_t problem);
const char* ProblemText(uint64_t problem);
const char* ActionName(uint64_t action);
const char* RequestTypeName(uint64_t type);
// "action" (types 1 and 2) or "success_flag" (any other), as the driver reads a reply.
const char* ReplyTypeName(uint64_t type);
const char* IoctlName(uint64_t code);
// "0xC0000022 STATUS_ACCESS_DENIED", or the number alone when it has no name.
std::string StatusWithName(const nlohmann::ordered_json& status);
// Adds name fields beside the numbers of one record of the machine, of the given kind, as it
// is filed into the report.
void NameRecord(const std::string& kind, nlohmann::ordered_json& record);

// Shows each distinct host address in the report's text ("pdo=0x00007B44A0C01230", a bug
// check's parameters) as a name, "ptr#1", "ptr#2", ... in order of first appearance: addresses
// change from run to run, their names do not. Message bytes ("hex") are left as they are.
void NameHostAddresses(nlohmann::ordered_json& report);

// One entry of the report as the text shows it: a step ("  [3] write xhci0/1: 0x00000000
// STATUS_SUCCESS"), a message the driver sent ("-> event 1 attached {...} ...") and a reply
// ("  <- event 1 block, stamp 1: ...").
std::string StepLine(const nlohmann::ordered_json& step);
std::string MessageText(const nlohmann::ordered_json& message);
std::string ReplyText(const nlohmann::ordered_json& reply);

std::string TextReport(const nlohmann::ordered_json& report, unsigned etwLevel);
std::string SvgReport(const nlohmann::ordered_json& report);

}  // namespace olmardc::sim
