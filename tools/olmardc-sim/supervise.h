// Running a scenario and collecting its report. The simulated machine runs in a child
// process: a broken kernel rule or leaked pool stops it with a bug-check report, as it
// stops a real machine. The child sends everything, the verifier's findings included, as
// JSON records on a pipe; this process files them into the report and holds the scenario's
// expectations against it.
#pragma once

#include <nlohmann/json.hpp>

#include "machine_run.h"
#include "scenario.h"

namespace olmardc::sim {

// What a report says it is: its "format" and "format_version" (docs/report.schema.json).
inline constexpr const char* kReportFormat = "olmardc-sim-report";
inline constexpr int kReportFormatVersion = 1;

struct RunOutcome {
    nlohmann::ordered_json report;  // as `run --json` prints it
    // 0 ran clean; 1 a verifier rule fired, pool leaked, the run broke or an expectation of
    // the scenario was not met
    int exitStatus = 0;
};

// Runs a scenario that loaded without problems. Whatever the machine prints on stderr is
// passed on to this process's stderr as well.
RunOutcome RunScenario(const Scenario& scenario, const RunOptions& options);

}  // namespace olmardc::sim
