// The run's timeline: when each record happened, in the machine's time, and during which step;
// and, on the reporting side, the report's `timeline`, every timed record in time order.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace olmardc::sim {

// Stamps records with the simulated time since the run began (`time_ms`, to the microsecond)
// and what the run was doing then (`phase`: boot, step or teardown; `step_index` during a
// step, null otherwise). From any thread.
class RunClock {
public:
    RunClock();  // the run's time 0 is now, on the clock the run selected

    void EnterStep(size_t index);
    void EnterTeardown();

    double TimeMs() const;
    void Stamp(nlohmann::ordered_json& record) const;

private:
    enum Phase : int { kBoot, kStep, kTeardown };
    std::chrono::nanoseconds start_;
    // One word, so that a stamp never pairs one step's phase with another's index.
    std::atomic<int64_t> state_{kBoot};
};

// Adds the timeline entries of one record of the machine (already named, without its
// "record" key) to report["timeline"]: a step, a message, a reply, an ETW event, a decision
// or a devnode's change. Decisions and devnode changes are kept there alone.
void FileTimeline(const std::string& kind, const nlohmann::ordered_json& record,
                  nlohmann::ordered_json& report);
// Names the devnode of each decision, and puts the timeline in time order (records of one
// moment keep the order they came in).
void FinishTimeline(nlohmann::ordered_json& report);

// "t=1.250 s"
std::string TimeText(const nlohmann::ordered_json& timeMs);

// The text report's "Timeline" part: one line per entry.
void TimelineText(std::ostream& out, const nlohmann::ordered_json& report);

// What the SVG drawing shows and of what: the tree after the last step (Snapshot empty), or
// the tree of one snapshot with the timeline up to that snapshot's step.
struct SvgOptions {
    std::string snapshot;
    long long step = -1;  // or the tree as the timeline left it after this step; -1: none
};
std::string SvgReport(const nlohmann::ordered_json& report, const SvgOptions& options);

// Shown text (no control characters, valid UTF-8) as XML character data or attribute text.
std::string XmlEscaped(const std::string& shown);

// Where the SVG drawing puts the timeline: lanes beside the tree's rows, which show the
// devnodes of Rows (indices into the drawn devnodes), each at Top + row * RowHeight +
// LaneOffset; the step strip above Top, the time axis and the legend below the last row.
struct TimelineLayout {
    int left = 0, top = 0, rowHeight = 0, laneOffset = 0, charWidth = 7;
    std::vector<size_t> rows;
    // Draw only what happened up to the end of this step (a snapshot's); -1: everything.
    long long untilStep = -1;
};
struct TimelineSize {
    int width = 0;   // right of Left
    int header = 0;  // above Top
    int footer = 0;  // below the last row
};
// The devnodes as the timeline left them after Step: those that had entered the tree by then,
// each with the state and decision it then had; the rest as in the report's devnodes.
nlohmann::ordered_json TreeAfterStep(const nlohmann::ordered_json& report, long long step);
// The index of the snapshot step of that name; -1 when there is none.
long long SnapshotStepIndex(const nlohmann::ordered_json& report, const std::string& snapshot);
TimelineSize MeasureTimeline(const nlohmann::ordered_json& report, const TimelineLayout& layout);
std::string DrawTimeline(const nlohmann::ordered_json& report, const TimelineLayout& layout);

}  // namespace olmardc::sim
