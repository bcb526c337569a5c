// olmardc-sim: checks and runs scenarios of the olmardc driver on the simulated machine.
//   olmardc-sim validate FILE
//   olmardc-sim run [FILE] [--json] [--etw-level N] [--svg PATH] [--driver IMAGE]
//                   [--fail-allocation K] [--fail-routine NAME[:N]]
// Exit status: 0 ran clean; 1 a verifier rule fired, pool leaked or the run broke; 2 a bad
// scenario or bad arguments.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "report.h"
#include "scenario.h"
#include "supervise.h"
#include "winsim/faults.h"

namespace olmardc::sim {
extern const char kDefaultScenario[];  // scenarios/default.yaml, built in
}

namespace {

using namespace olmardc::sim;
namespace fs = std::filesystem;

constexpr int kBadInput = 2;

const char kDefaultScenarioName[] = "scenarios/default.yaml (built in)";

bool Refuse(const std::vector<Problem>& problems)
{
    for (const Problem& problem : problems) {
        std::cerr << ToString(problem) << "\n";
    }
    return !problems.empty();
}

fs::path DefaultDriverImage()
{
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path("olmardc.so") : self.parent_path() / "olmardc.so";
}

// "NAME" or "NAME:N" of --fail-routine: the routine's nth call by the driver fails.
std::string ParseRoutineFault(const std::string& text, RoutineFault& fault)
{
    size_t colon = text.find(':');
    fault.routine = text.substr(0, colon);
    fault.call = 1;
    if (colon != std::string::npos) {
        std::string number = text.substr(colon + 1);
        unsigned long value = 0;
        size_t used = 0;
        try {
            value = std::stoul(number, &used, 10);
        } catch (const std::exception&) {
            used = 0;
        }
        if (number.empty() || used != number.size() || number[0] == '-' || value == 0 ||
            value > 1'000'000'000) {
            return "the call number in '" + text + "' must be a whole number from 1";
        }
        fault.call = unsigned(value);
    }
    if (!winsim::faults::FaultPoints().contains(fault.routine)) {
        std::string known;
        for (const auto& [name, status] : winsim::faults::FaultPoints()) {
            known += (known.empty() ? "" : ", ") + name;
        }
        return "no routine '" + fault.routine + "' can be made to fail; these can: " + known;
    }
    return "";
}

}  // namespace

int main(int argc, char** argv)
try {
    CLI::App app{"Checks and runs scenarios of the olmardc USB filter driver on the simulated "
                 "Windows machine."};
    app.require_subcommand(1);

    std::string validateFile;
    CLI::App* validate = app.add_subcommand("validate", "Check a scenario without running it");
    validate->add_option("FILE", validateFile, "Scenario file (YAML or JSON)")->required();

    std::string runFile, svgPath, driverPath;
    bool json = false;
    unsigned etwLevel = 4;
    CLI::App* run = app.add_subcommand(
        "run", "Run a scenario (the bundled default scenario when no FILE is given)");
    run->add_option("FILE", runFile, "Scenario file (YAML or JSON)");
    run->add_flag("--json", json, "Print the report as one JSON document");
    run->add_option("--etw-level", etwLevel,
                    "Record driver events at this ETW level or more severe (1 critical .. 5 "
                    "verbose; 0 every level)")
        ->check(CLI::Range(0, 5))
        ->capture_default_str();
    run->add_option("--svg", svgPath, "Also draw the device tree as SVG into this file");
    run->add_option("--driver", driverPath,
                    "The driver image to install (default: olmardc.so beside this program)");
    unsigned failAllocation = 0;
    run->add_option("--fail-allocation", failAllocation,
                    "Make the driver image's Kth pool allocation of the run fail (the pool "
                    "routine returns NULL); the report names the allocation")
        ->option_text("K")
        ->check(CLI::Range(1u, 1'000'000'000u, "a whole number from 1"));
    std::optional<RoutineFault> failRoutine;
    run->add_option_function<std::string>(
           "--fail-routine",
           [&](const std::string& text) {
               RoutineFault fault;
               ParseRoutineFault(text, fault);
               failRoutine = fault;
           },
           "Make the driver's Nth call (default 1st) of a platform routine fail once with the "
           "status it documents for running short, NULL for a routine returning a pointer; "
           "the report names the call")
        ->option_text("NAME[:N]")
        ->check([](const std::string& text) {
            RoutineFault fault;
            return ParseRoutineFault(text, fault);
        });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : kBadInput;
    }

    if (*validate) {
        LoadResult loaded = LoadScenarioFile(validateFile);
        if (Refuse(loaded.problems)) {
            return kBadInput;
        }
        std::cout << validateFile << ": valid scenario with " << loaded.scenario.devices.size()
                  << " device model(s), " << loaded.scenario.controllers.size()
                  << " controller(s) and " << loaded.scenario.steps.size() << " step(s)\n";
        return 0;
    }

    LoadResult loaded = runFile.empty() ? LoadScenario(kDefaultScenario, kDefaultScenarioName)
                                        : LoadScenarioFile(runFile);
    if (Refuse(loaded.problems)) {
        return kBadInput;
    }
    RunOptions options;
    options.driverImage = driverPath.empty() ? DefaultDriverImage() : fs::path(driverPath);
    options.etwLevel = etwLevel;
    options.failAllocation = failAllocation;
    options.failRoutine = failRoutine;
    if (loaded.scenario.driverInstalled && !fs::is_regular_file(options.driverImage)) {
        std::cerr << "olmardc-sim: no driver image at " << options.driverImage.string()
                  << " (build it, or name it with --driver)\n";
        return kBadInput;
    }

    RunOutcome outcome = RunScenario(loaded.scenario, options);
    if (json) {
        std::cout << outcome.report.dump(2, ' ', false,
                                         nlohmann::ordered_json::error_handler_t::replace)
                  << "\n";
    } else {
        std::cout << TextReport(outcome.report, etwLevel);
    }
    std::cout.flush();
    if (!svgPath.empty()) {
        std::ofstream out(svgPath, std::ios::binary);
        out << SvgReport(outcome.report);
        if (!out.flush()) {
            std::cerr << "olmardc-sim: cannot write " << svgPath << "\n";
            return kBadInput;
        }
    }
    return outcome.exitStatus;
} catch (const std::exception& error) {
    std::cerr << "olmardc-sim: " << error.what() << "\n";
    return 1;
}
