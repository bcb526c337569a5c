// olmardc-sim: checks and runs scenarios of the olmardc driver on the simulated machine.
//   olmardc-sim validate FILE [--json]
//   olmardc-sim run [FILE] [--json[=PATH]] [--etw-level N]
//                   [--svg PATH [--svg-snapshot NAME | --svg-step N]]
//                   [--driver IMAGE]
//                   [--fail-allocation K] [--fail-routine NAME[:N]] [--timeout SECONDS]
//                   [--seed N] [--no-expect]
//   olmardc-sim --version
// FILE "-" is standard input; PATH "-" standard output.
// Exit status: 0 ran clean; 1 a verifier rule fired, pool leaked, the run broke or an
// expectation of the scenario was not met; 2 a bad scenario or bad arguments.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <string>

#include "cli_number.h"
#include "expect.h"
#include "report.h"
#include "scenario.h"
#include "supervise.h"
#include "timeline.h"
#include "winsim/faults.h"

namespace olmardc::sim {
extern const char kDefaultScenario[];  // scenarios/default.yaml, built in
}

namespace {

using namespace olmardc::sim;
namespace fs = std::filesystem;

constexpr int kBadInput = 2;

const char kDefaultScenarioName[] = "scenarios/default.yaml (built in)";
const char kStandardStream[] = "-";

std::string Reason(int error)
{
    std::string reason = std::strerror(error);
    if (!reason.empty()) {
        reason[0] = char(std::tolower(static_cast<unsigned char>(reason[0])));
    }
    return reason;
}

// Why an output file could not be written at the end of the run, or "" when it can: asked
// before the run, so a typo does not cost a whole run.
std::string CannotWrite(const std::string& path)
{
    fs::path file(path);
    fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    std::error_code error;
    if (fs::is_directory(file, error)) {
        return "is a directory";
    }
    if (!fs::is_directory(dir, error)) {
        return "no directory " + dir.string();
    }
    if (fs::exists(file, error) ? access(path.c_str(), W_OK) != 0
                                : access(dir.c_str(), W_OK | X_OK) != 0) {
        return Reason(errno);
    }
    return "";
}

bool WriteOut(const std::string& path, const std::string& text)
{
    if (path == kStandardStream) {
        std::cout << text;
        return bool(std::cout.flush());
    }
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.flush()) {
        std::cerr << "olmardc-sim: cannot write " << path << "\n";
        return false;
    }
    return true;
}

// A user's time limit is not a verifier finding: the stopped run is an error of the run.
void TimeLimitToErrors(nlohmann::ordered_json& report, unsigned seconds)
{
    auto& violations = report["verifier"]["violations"];
    for (auto it = violations.begin(); it != violations.end(); ++it) {
        if (it->value("kind", "") == "hang") {
            violations.erase(it);
            report["errors"].push_back("the run did not end within the time limit of " +
                                       std::to_string(seconds) + " s (--timeout) and was stopped");
            return;
        }
    }
}

// "-" after --json is its value (standard output): --json alone takes no value, so a scenario
// file after it stays the scenario.
std::vector<std::string> JoinJsonDash(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = argc - 1; i > 0; --i) {
        args.emplace_back(argv[i]);
    }
    for (size_t i = args.size(); i-- > 1;) {
        if (args[i] == "--json" && args[i - 1] == kStandardStream) {
            args[i] = "--json=-";
            args.erase(args.begin() + std::ptrdiff_t(i - 1));
        }
    }
    return args;  // reversed, as CLI11 takes them
}

bool Refuse(const std::vector<Problem>& problems)
{
    for (const Problem& problem : problems) {
        std::cerr << ToString(problem) << "\n";
    }
    return !problems.empty();
}

// `validate --json`: the outcome as one JSON document (docs/validate.schema.json).
std::string ProblemsJson(const LoadResult& loaded)
{
    using json = nlohmann::ordered_json;
    json problems = json::array();
    for (const Problem& p : loaded.problems) {
        problems.push_back({{"file", p.file},
                            {"line", p.line > 0 ? json(p.line) : json(nullptr)},
                            {"column", p.column > 0 ? json(p.column) : json(nullptr)},
                            {"path", p.path},
                            {"reason", p.reason}});
    }
    const Scenario& s = loaded.scenario;
    json scenario = nullptr;
    if (loaded.problems.empty()) {
        scenario = {{"name", s.name},
                    {"devices", s.devices.size()},
                    {"controllers", s.controllers.size()},
                    {"steps", s.steps.size()},
                    {"expectations", s.expectations.size()}};
    }
    json out = {{"format", "olmardc-sim-validation"},
                {"format_version", 1},
                {"file", s.file},
                {"valid", loaded.problems.empty()},
                {"problems", std::move(problems)},
                {"scenario", std::move(scenario)}};
    return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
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
    app.name("olmardc-sim");
    app.require_subcommand(1);
    app.set_version_flag("--version", "olmardc-sim " OLMARDC_VERSION);

    std::string validateFile;
    CLI::App* validate = app.add_subcommand("validate", "Check a scenario without running it");
    validate->add_option("FILE", validateFile, "Scenario file (YAML or JSON)")->required();
    bool validateJson = false;
    validate->add_flag("--json", validateJson,
                       "Print the outcome (every problem with its file, line, column, key path "
                       "and reason) as one JSON document on standard output");

    std::string runFile, svgPath, driverPath, jsonPath;
    unsigned etwLevel = 4;
    CLI::App* run = app.add_subcommand(
        "run", "Run a scenario (the bundled default scenario when no FILE is given)");
    run->add_option("FILE", runFile, "Scenario file (YAML or JSON); - for standard input");
    run->add_flag("--json{-}", jsonPath,
                  "Print the report as one JSON document instead of text; --json=PATH writes "
                  "it into a file (- standard output)")
        ->option_text("[=PATH]");
    run->add_option("--etw-level", etwLevel,
                    "Record driver events at this ETW level or more severe (1 critical .. 5 "
                    "verbose; 0 every level)")
        ->check(olmardc::cli::WholeNumber(0, 5))
        ->capture_default_str();
    run->add_option("--svg", svgPath,
                    "Also draw the device tree as SVG into this file (- standard output, "
                    "in place of the report)");
    SvgOptions svgOptions;
    CLI::Option* svgSnapshot =
        run->add_option("--svg-snapshot", svgOptions.snapshot,
                        "Draw the tree of this snapshot step instead, with the timeline up to it");
    svgSnapshot->option_text("NAME");
    CLI::Option* svgStep =
        run->add_option("--svg-step", svgOptions.step,
                        "Draw the tree as the timeline left it after step N (from 0) instead, "
                        "with the timeline up to it")
            ->option_text("N")
            ->check(olmardc::cli::WholeNumber(0, 1'000'000'000))
            ->excludes(svgSnapshot);
    run->add_option("--driver", driverPath,
                    "The driver image to install (default: olmardc.so beside this program)");
    unsigned failAllocation = 0;
    run->add_option("--fail-allocation", failAllocation,
                    "Make the driver image's Kth pool allocation of the run fail (the pool "
                    "routine returns NULL); the report names the allocation")
        ->option_text("K")
        ->check(olmardc::cli::WholeNumber(1, 1'000'000'000));
    unsigned timeout = 0;
    run->add_option("--timeout", timeout,
                    "Stop the run after this many seconds of wall time; the report says so "
                    "among its errors and the exit status is 1")
        ->option_text("SECONDS")
        ->check(olmardc::cli::WholeNumber(1, 1'000'000));
    uint64_t seed = kDefaultSeed;
    run->add_option("--seed", seed,
                    "Draw every GUID the machine makes from this number: the same scenario "
                    "and seed give the same GUIDs")
        ->option_text("N")
        ->check(olmardc::cli::WholeNumber(0, std::numeric_limits<uint64_t>::max()))
        ->capture_default_str();
    bool noExpect = false;
    run->add_flag("--no-expect", noExpect,
                  "Do not hold the scenario's expect section against the run (for a run whose "
                  "outcome an injected fault changes on purpose)");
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

    if (argc == 1) {
        std::cerr << "olmardc-sim: a subcommand is required: run, validate (see --help)\n";
        return kBadInput;
    }
    if (argv[1][0] != '-' && argv[1] != run->get_name() && argv[1] != validate->get_name()) {
        std::cerr << "olmardc-sim: there is no subcommand '" << argv[1]
                  << "'; the subcommands are: run, validate (see --help)\n";
        return kBadInput;
    }
    try {
        std::vector<std::string> args = JoinJsonDash(argc, argv);
        app.parse(args);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : kBadInput;
    }

    if (*validate) {
        LoadResult loaded = LoadScenarioFile(validateFile);
        if (validateJson) {
            std::cout << ProblemsJson(loaded);
            std::cout.flush();
            return loaded.problems.empty() ? 0 : kBadInput;
        }
        if (Refuse(loaded.problems)) {
            return kBadInput;
        }
        std::cout << loaded.scenario.file << ": valid scenario with "
                  << loaded.scenario.devices.size() << " device model(s), "
                  << loaded.scenario.controllers.size() << " controller(s) and "
                  << loaded.scenario.steps.size() << " step(s)\n";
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
    options.seed = seed;
    options.failAllocation = failAllocation;
    options.failRoutine = failRoutine;
    options.timeLimit = std::chrono::seconds(timeout);
    options.progress = isatty(STDERR_FILENO) == 1;
    options.checkExpectations = !noExpect;
    if (loaded.scenario.driverInstalled && !fs::is_regular_file(options.driverImage)) {
        std::cerr << "olmardc-sim: no driver image at " << options.driverImage.string()
                  << " (build it, or name it with --driver)\n";
        return kBadInput;
    }
    if (*svgSnapshot) {
        std::string names;
        bool found = false;
        for (const Step& step : loaded.scenario.steps) {
            if (const auto* snapshot = std::get_if<SnapshotStep>(&step.action)) {
                found = found || snapshot->name == svgOptions.snapshot;
                names += (names.empty() ? "" : ", ") + Shown(snapshot->name);
            }
        }
        if (svgPath.empty()) {
            std::cerr << "olmardc-sim: --svg-snapshot draws into the --svg file; give --svg PATH\n";
            return kBadInput;
        }
        if (!found) {
            std::cerr << "olmardc-sim: --svg-snapshot: the scenario has no snapshot '"
                      << Shown(svgOptions.snapshot) << "'"
                      << (names.empty() ? std::string("; it has none") : "; it has: " + names)
                      << "\n";
            return kBadInput;
        }
    }
    if (size_t steps = loaded.scenario.steps.size();
        *svgStep && (svgPath.empty() || size_t(svgOptions.step) >= steps)) {
        std::cerr << "olmardc-sim: --svg-step: "
                  << (svgPath.empty() ? std::string("draws into the --svg file; give --svg PATH")
                      : steps == 0    ? std::string("the scenario has no steps")
                                   : "the scenario's steps are 0 to " + std::to_string(steps - 1))
                  << "\n";
        return kBadInput;
    }
    if (jsonPath == kStandardStream && svgPath == kStandardStream) {
        std::cerr << "olmardc-sim: --json and --svg cannot both write to standard output\n";
        return kBadInput;
    }
    for (const std::string& path : {jsonPath, svgPath}) {
        std::string why = path.empty() || path == kStandardStream ? "" : CannotWrite(path);
        if (!why.empty()) {
            std::cerr << "olmardc-sim: cannot write " << path << ": " << why << "\n";
            return kBadInput;
        }
    }

    RunOutcome outcome = RunScenario(loaded.scenario, options);
    if (timeout != 0) {
        TimeLimitToErrors(outcome.report, timeout);
    }
    bool written = true;
    if (!jsonPath.empty()) {
        written = WriteOut(
            jsonPath,
            outcome.report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                "\n");
    }
    // The text report goes to standard output unless something else was asked to go there.
    if (jsonPath != kStandardStream && svgPath != kStandardStream) {
        std::cout << TextReport(outcome.report, etwLevel)
                  << ExpectationsText(outcome.report["expectations"]);
        std::cout.flush();
    }
    if (!svgPath.empty()) {
        written = WriteOut(svgPath, SvgReport(outcome.report, svgOptions)) && written;
    }
    for (const auto& result : outcome.report["expectations"]) {
        if (!result.value("met", false)) {
            std::cerr << "olmardc-sim: expectation not met: "
                      << UnmetLine(loaded.scenario.file, result) << "\n";
        }
    }
    return written ? outcome.exitStatus : kBadInput;
} catch (const std::exception& error) {
    std::cerr << "olmardc-sim: " << error.what() << "\n";
    return 1;
}
