// Running a scenario on the simulated machine of this process: boot (registry, drivers,
// controllers and their root hubs, the driver as the USB class's upper filter), the steps in
// order, the device tree as it then stands, and teardown (devices removed, drivers unloaded
// and checked for leaked pool). Everything observed goes out as records (records.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "records.h"
#include "scenario.h"

namespace olmardc::sim {

// The driver's ETW provider, "OlmarDeviceControl".
inline constexpr GUID kDriverProvider = {
    0x6c1e5b0a, 0x2f4d, 0x4e8b, {0x9a, 0x71, 0x3d, 0x58, 0xc2, 0x0e, 0x94, 0xb6}};

// A platform routine made to fail once when the driver calls it.
struct RoutineFault {
    std::string routine;  // one of winsim::faults::FaultPoints
    unsigned call = 1;    // the driver's nth call of it fails
    NTSTATUS status = 0;  // with this status; 0: the routine's own (FaultPoints)
};

// The seed of a run's UUIDs when none is given: the same scenario makes the same report.
inline constexpr uint64_t kDefaultSeed = 1;

struct RunOptions {
    std::filesystem::path driverImage;
    uint64_t seed = kDefaultSeed;  // every UUID the machine makes comes from it
    unsigned etwLevel = 4;         // the trace session's level: events at this level or more severe
    unsigned failAllocation = 0;   // the driver image's nth pool allocation fails; 0: none
    std::optional<RoutineFault> failRoutine;
    // Wall time after which the machine counts as hung and is stopped; zero: no limit.
    std::chrono::milliseconds timeLimit{0};
    // A progress line on stderr (steps done of all), for a terminal: the caller decides.
    bool progress = false;
    // Hold the scenario's expectations against the report (an injected fault changes what a
    // run shows on purpose, so a fault sweep asks only whether the machine stayed sound).
    bool checkExpectations = true;
};

// Runs the whole scenario, sending records to Sink and ending with an "end" record. A broken
// kernel rule or leaked pool stops the process with a bug-check report on stderr instead,
// as the real kernel stops the machine. The scenario must have loaded without problems.
void RunMachine(const Scenario& scenario, const RunOptions& options, RecordSink& sink);

}  // namespace olmardc::sim
