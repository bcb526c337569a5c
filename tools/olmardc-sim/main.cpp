// olmardc-sim: checks and runs scenarios of the olmardc driver on the simulated machine.
//   olmardc-sim validate FILE
//   olmardc-sim run [FILE] [--json] [--etw-level N] [--svg PATH] [--driver IMAGE]
// Exit status: 0 ran clean; 1 a verifier rule fired, pool leaked or the run broke; 2 a bad
// scenario or bad arguments.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "report.h"
#include "scenario.h"
#include "supervise.h"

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
