// Running a scenario and collecting its report. The simulated machine runs in a child
// process: a broken kernel rule or leaked pool stops it with a bug-check report, as it
// stops a real machine, and this process turns what the child recorded and printed into the
// report, the verifier's findings included.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "machine_run.h"
#include "scenario.h"

namespace olmardc::sim {

struct RunOutcome {
    nlohmann::ordered_json report;  // as `run --json` prints it
    int exitStatus = 0;  // 0 ran clean; 1 a verifier rule fired, pool leaked or the run broke
};

// Runs a scenario that loaded without problems. Whatever the machine prints on stderr is
// passed on to this process's stderr as well.
RunOutcome RunScenario(const Scenario& scenario, const RunOptions& options);

// Adds the bug checks and verifier warnings that the machine printed to the report's
// verifier part ({violations, leaks}).
void ReadVerifierOutput(std::string_view text, nlohmann::ordered_json& verifier);

}  // namespace olmardc::sim
