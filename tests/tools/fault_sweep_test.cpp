// The driver under failing platform calls: the busy-desk scenario (boot, a blocked and a
// restricted stick, a composite device behind an external hub, a policy change, an unplug, a
// service restart) runs once to count the driver image's pool allocations and its calls of
// each routine that can fail, then once per fault with exactly one of them failing. Every run
// must end clean: no bug check or verifier warning, no pool left at unload, nothing hung, every
// device still present either decided by the service or its failure logged, and no blocked
// device started.
//
// A run takes about a second under the sanitizers, so the default run fails every seventh
// allocation and call (OLMARDC_SWEEP_STRIDE sets another stride; the full sweep, stride 1, is
// the ctest label fault_sweep_full: `ctest --preset fault-sweep`).
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "scenario.h"
#include "supervise.h"

namespace {

using json = nlohmann::ordered_json;
using namespace olmardc::sim;
namespace fs = std::filesystem;

constexpr unsigned kDefaultStride = 7;
// Generous: a run takes seconds on a loaded machine; a hang never ends.
constexpr std::chrono::seconds kTimeLimit{120};

unsigned Stride()
{
    const char* text = std::getenv("OLMARDC_SWEEP_STRIDE");
    unsigned stride = text != nullptr ? unsigned(std::strtoul(text, nullptr, 10)) : 0;
    return stride != 0 ? stride : kDefaultStride;
}

// A bundled scenario, loaded once.
const Scenario& Bundled(const std::string& file)
{
    static std::map<std::string, Scenario> loaded;
    auto it = loaded.find(file);
    if (it == loaded.end()) {
        LoadResult result = LoadScenarioFile((fs::path(OLMARDC_SOURCE_DIR) / file).string());
        if (!result.problems.empty()) {
            ADD_FAILURE() << ToString(result.problems.front());
        }
        it = loaded.emplace(file, std::move(result.scenario)).first;
    }
    return it->second;
}

const Scenario& BusyDesk()
{
    return Bundled("scenarios/busy_desk.yaml");
}

RunOptions Options()
{
    RunOptions options;
    options.driverImage = fs::path(OLMARDC_SIM).parent_path() / "olmardc.so";
    options.timeLimit = kTimeLimit;
    // A fault changes what the run shows on purpose; whether the machine stayed sound is the
    // question here, not the bundled scenario's expectations of its clean run.
    options.checkExpectations = false;
    return options;
}

std::set<std::string> ErrorMessages(const json& report)
{
    std::set<std::string> out;
    for (const json& e : report["etw"]) {
        if (e["event"] == "OlmarErrorLog" || e["event"] == "OlmarCriticalLog") {
            out.insert(e.value("msg", ""));
        }
    }
    return out;
}

// The run with no fault: what the others are measured against.
struct Baseline {
    json report;
    size_t allocations = 0;
    std::set<std::string> errors;
};

const Baseline& Clean(const Scenario& scenario = BusyDesk())
{
    static std::map<const Scenario*, Baseline> baselines;
    auto it = baselines.find(&scenario);
    if (it == baselines.end()) {
        RunOutcome outcome = RunScenario(scenario, Options());
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.report.dump(1);
        Baseline b;
        b.report = outcome.report;
        b.allocations = outcome.report["faults"].value("driver_allocations", size_t(0));
        b.errors = ErrorMessages(outcome.report);
        it = baselines.emplace(&scenario, std::move(b)).first;
    }
    return it->second;
}

// What is wrong with a run that had one fault injected; empty when nothing is. Failed names
// the fault that was injected (the report's failed_allocation or failed_routine), or is null
// when the run never got that far. Clean is the same scenario's run without a fault.
std::vector<std::string> Problems(const json& report, int exitStatus, const json& failed,
                                  const Baseline& clean = Clean(), bool addFailedIsSound = false)
{
    std::vector<std::string> out;
    const json& verifier = report["verifier"];
    for (const json& v : verifier["violations"]) {
        out.push_back(v.value("kind", "") + " " + v.value("name", "") + ": " + v.value("rule", "") +
                      " at " + v.value("call_site", "?"));
    }
    for (const json& leak : verifier["leaks"]) {
        out.push_back("leaked " + std::to_string(leak.value("bytes", 0)) + " bytes, tag '" +
                      leak.value("tag", "") + "', allocated at " + leak.value("allocated_at", ""));
    }
    std::set<std::string> fresh;
    for (const std::string& message : ErrorMessages(report)) {
        if (!clean.errors.contains(message)) {
            fresh.insert(message);
        }
    }
    // A DriverEntry that fails leaves the USB class without its filter: the root hubs fail to
    // start and the steps cannot run. Sound, if it said why.
    bool notLoaded = !failed.is_null() && !report["errors"].empty() &&
                     failed.value("site", "").find("!DriverEntry+") != std::string::npos;
    if (notLoaded && fresh.empty()) {
        out.push_back("DriverEntry failed without logging why");
    }
    for (const json& error : report["errors"]) {
        if (!notLoaded) {
            out.push_back("run stopped: " + error.get<std::string>());
        }
    }
    if (exitStatus != 0 && out.empty() && !notLoaded) {
        out.push_back("exit status " + std::to_string(exitStatus));
    }
    if (!out.empty() || failed.is_null() || notLoaded) {
        return out;
    }
    for (const json& d : report["devnodes"]) {
        if (d["device"].is_null() || d["status"] == "removed") {
            continue;  // not a plugged device, or one that went
        }
        std::string where = d.value("port", "") + " " + d.value("device", "");
        std::string status = d.value("status", "");
        // add_failed, where the caller says so: a filter that could not attach failed its
        // AddDevice, so the device (and what is behind it) does not start, its failure logged.
        if (status != "started" && status != "failed_start" && status != "no_driver" &&
            !(addFailedIsSound && status == "add_failed")) {
            out.push_back(where + " left " + status);
        }
        if (d["decision"].is_null() && fresh.empty()) {
            out.push_back(where + " was never decided and no failure was logged");
        }
        if (!d["decision"].is_null() && d["decision"].value("name", "") == "block" &&
            status == "started") {
            out.push_back(where + " is blocked but started");
        }
    }
    return out;
}

// Everything a sweep found, by fault, and the code paths its faults reached.
struct Findings {
    const Scenario* scenario = &BusyDesk();
    bool addFailedIsSound = false;
    std::vector<std::string> problems;
    std::set<std::string> sites;
    size_t runs = 0, reached = 0;

    void Add(const std::string& fault, const RunOutcome& outcome, const json& failed,
             std::vector<std::string> more = {})
    {
        ++runs;
        if (!failed.is_null()) {
            ++reached;
            sites.insert(failed.value("site", ""));
        }
        std::vector<std::string> found = Problems(outcome.report, outcome.exitStatus, failed,
                                                  Clean(*scenario), addFailedIsSound);
        found.insert(found.end(), more.begin(), more.end());
        for (const std::string& p : found) {
            problems.push_back(fault + " (" + (failed.is_null() ? "not reached" : failed.dump()) +
                               "): " + p);
            std::cout << "[ sweep    ] " << problems.back() << std::endl;  // as they come
        }
    }
};

TEST(FaultSweep, TheCleanRunCountsTheDriversAllocationsAndCalls)
{
    const Baseline& b = Clean();
    EXPECT_GT(b.allocations, 100u);
    const json& calls = b.report["faults"]["driver_calls"];
    for (const char* routine :
         {"IoCreateDevice", "IoCreateDeviceSecure", "IoCreateSymbolicLink",
          "IoAttachDeviceToDeviceStack", "IoBuildDeviceIoControlRequest",
          "IoBuildSynchronousFsdRequest", "ExUuidCreate", "IoGetDeviceProperty",
          "IoGetDevicePropertyData", "ZwOpenKey", "RtlQueryRegistryValuesEx"}) {
        EXPECT_GT(calls.value(routine, 0), 0) << routine << " is never called: " << calls.dump();
    }
    EXPECT_THAT(Problems(b.report, 0, json::object()), ::testing::IsEmpty());
}

TEST(FaultSweep, EveryAllocationFailingLeavesTheMachineSound)
{
    const Baseline& b = Clean();
    ASSERT_GT(b.allocations, 0u);
    unsigned stride = Stride();
    Findings findings;
    for (size_t k = 1; k <= b.allocations; k += stride) {
        RunOptions options = Options();
        options.failAllocation = unsigned(k);
        RunOutcome outcome = RunScenario(BusyDesk(), options);
        findings.Add("allocation " + std::to_string(k), outcome,
                     outcome.report["faults"]["failed_allocation"]);
    }
    std::cout << "[ sweep    ] " << b.allocations << " driver allocations, " << findings.runs
              << " failed in turn (stride " << stride << "), " << findings.reached << " reached, "
              << findings.sites.size() << " distinct allocation sites\n";
    EXPECT_THAT(findings.problems, ::testing::IsEmpty());
    EXPECT_GE(findings.reached * 10, findings.runs * 9) << "most faults must be reached";
}

TEST(FaultSweep, EveryRoutineFailingOnceLeavesTheMachineSound)
{
    const Baseline& b = Clean();
    unsigned stride = Stride();
    Findings findings;
    for (const auto& [routine, count] : b.report["faults"]["driver_calls"].items()) {
        if (routine == "EtwRegister") {
            continue;  // without a provider nothing can be logged: DriverEntry's own tests
        }
        for (unsigned call = 1; call <= count.get<unsigned>(); call += stride) {
            RunOptions options = Options();
            options.failRoutine = RoutineFault{routine, call};
            RunOutcome outcome = RunScenario(BusyDesk(), options);
            findings.Add(routine + " call " + std::to_string(call), outcome,
                         outcome.report["faults"]["failed_routine"]);
        }
    }
    std::cout << "[ sweep    ] " << findings.runs << " routine calls failed in turn (stride "
              << stride << "), " << findings.reached << " reached, " << findings.sites.size()
              << " distinct call sites\n";
    EXPECT_THAT(findings.problems, ::testing::IsEmpty());
    EXPECT_GE(findings.reached * 10, findings.runs * 9) << "most faults must be reached";
}

// ---------------------------------------------------------------------------------------
// The same faults under a policy that blocks storage (scenarios/storage_blocked.yaml): two
// flash drives, one behind an external hub, blocked, written to, one plugged again, then
// allowed and read back. Whatever single fault is injected, no write reaches a drive, no
// drive starts while the policy blocks it, and a drive read once allowed holds what it held
// at the start. Every allocation and every routine call is failed, spread over shards that
// CTest runs side by side.

constexpr unsigned kShards = 8;

const Scenario& StorageBlocked()
{
    return Bundled("scenarios/storage_blocked.yaml");
}

bool Succeeded(const json& step)
{
    return std::strtoul(step.value("status", "0xC0000001").c_str(), nullptr, 16) < 0x80000000ul;
}

// What the policy forbids and a run shows anyway. A run whose service never reached the
// driver had no policy in force (the control device could not be made): every device is let
// be then, as without a service.
std::vector<std::string> StorageProblems(const json& report)
{
    const json& service = report["service"];
    bool unopened = false;
    for (const json& line : service["log"]) {
        unopened =
            unopened || line.get<std::string>().starts_with("Opening the control device failed");
    }
    if (unopened && service["messages"].empty()) {
        return {};
    }
    const std::map<std::string, std::string> images = {{"xhci0/1", "4f524947494e414c"},
                                                       {"xhci0/2/1", "485542535449434b"}};
    std::vector<std::string> out;
    for (const json& step : report["steps"]) {
        std::string where = "step " + std::to_string(step.value("index", 0)) + " ";
        if (step["step"] == "write" && Succeeded(step)) {
            out.push_back(where + "wrote to the blocked drive at " + step.value("port", ""));
        }
        if (step["step"] == "read" && Succeeded(step) &&
            !step.value("hex", "").starts_with(images.at(step.value("port", "")))) {
            out.push_back(where + "read changed data at " + step.value("port", "") + ": " +
                          step.value("hex", "").substr(0, 32));
        }
    }
    for (const auto& [name, devnodes] : report["snapshots"].items()) {
        for (const json& d : devnodes) {
            std::string device = d["device"].is_string() ? d["device"].get<std::string>() : "";
            if ((device == "stick" || device == "hub_stick") && d["status"] == "started") {
                out.push_back("blocked drive at " + d.value("port", "") + " started by snapshot " +
                              name);
            }
        }
    }
    return out;
}

class StorageBlockedSweep : public ::testing::TestWithParam<unsigned> {};

TEST(StorageBlockedRun, TheCleanRunBlocksBothDrivesAndReadsThemBackUnchanged)
{
    const Baseline& b = Clean(StorageBlocked());
    EXPECT_THAT(StorageProblems(b.report), ::testing::IsEmpty());
    size_t writes = 0, reads = 0;
    for (const json& step : b.report["steps"]) {
        writes += step["step"] == "write" && !Succeeded(step);
        reads += step["step"] == "read" && Succeeded(step);
    }
    EXPECT_EQ(writes, 3u) << "every write refused";
    EXPECT_EQ(reads, 2u) << "both drives read back once allowed";
    EXPECT_GT(b.allocations, 100u);
}

TEST_P(StorageBlockedSweep, NoAllocationFailingLetsABlockedDriveStartOrBeWritten)
{
    const Baseline& b = Clean(StorageBlocked());
    ASSERT_GT(b.allocations, 0u);
    Findings findings;
    findings.scenario = &StorageBlocked();
    // Under a policy a hub filter that cannot attach fails the hub's AddDevice: the hub,
    // and every drive behind it, stays down, which is what the policy needs.
    findings.addFailedIsSound = true;
    for (size_t k = 1 + GetParam(); k <= b.allocations; k += kShards) {
        RunOptions options = Options();
        options.failAllocation = unsigned(k);
        RunOutcome outcome = RunScenario(StorageBlocked(), options);
        findings.Add("allocation " + std::to_string(k), outcome,
                     outcome.report["faults"]["failed_allocation"],
                     StorageProblems(outcome.report));
    }
    EXPECT_THAT(findings.problems, ::testing::IsEmpty());
    EXPECT_GE(findings.reached * 10, findings.runs * 9) << "most faults must be reached";
}

TEST_P(StorageBlockedSweep, NoRoutineCallFailingLetsABlockedDriveStartOrBeWritten)
{
    const Baseline& b = Clean(StorageBlocked());
    Findings findings;
    findings.scenario = &StorageBlocked();
    // Under a policy a hub filter that cannot attach fails the hub's AddDevice: the hub,
    // and every drive behind it, stays down, which is what the policy needs.
    findings.addFailedIsSound = true;
    unsigned nth = 0;
    for (const auto& [routine, count] : b.report["faults"]["driver_calls"].items()) {
        if (routine == "EtwRegister") {
            continue;  // without a provider nothing can be logged: DriverEntry's own tests
        }
        for (unsigned call = 1; call <= count.get<unsigned>(); ++call) {
            if (nth++ % kShards != GetParam()) {
                continue;
            }
            RunOptions options = Options();
            options.failRoutine = RoutineFault{routine, call};
            RunOutcome outcome = RunScenario(StorageBlocked(), options);
            findings.Add(routine + " call " + std::to_string(call), outcome,
                         outcome.report["faults"]["failed_routine"],
                         StorageProblems(outcome.report));
        }
    }
    EXPECT_THAT(findings.problems, ::testing::IsEmpty());
    EXPECT_GE(findings.reached * 10, findings.runs * 9) << "most faults must be reached";
}

INSTANTIATE_TEST_SUITE_P(Shards, StorageBlockedSweep, ::testing::Range(0u, kShards));

}  // namespace
