#include "supervise.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "expect.h"
#include "report.h"
#include "timeline.h"

namespace olmardc::sim {
namespace {

using json = nlohmann::ordered_json;

// The faults the run was asked to inject; what the machine did with them comes later.
json RequestedFaults(const RunOptions& o)
{
    json faults = {{"fail_allocation", nullptr},    {"fail_routine", nullptr},
                   {"driver_allocations", nullptr}, {"driver_calls", json::object()},
                   {"failed_allocation", nullptr},  {"failed_routine", nullptr}};
    if (o.failAllocation != 0) {
        faults["fail_allocation"] = o.failAllocation;
    }
    if (o.failRoutine) {
        faults["fail_routine"] = {{"routine", o.failRoutine->routine},
                                  {"call", o.failRoutine->call}};
    }
    return faults;
}

json EmptyReport(const Scenario& s, const RunOptions& o)
{
    return {{"format", kReportFormat},
            {"format_version", kReportFormatVersion},
            {"scenario", s.name},
            {"seed", o.seed},
            {"devnodes", json::array()},
            {"snapshots", json::object()},
            {"service",
             {{"messages", json::array()}, {"replies", json::array()}, {"log", json::array()}}},
            {"steps", json::array()},
            {"etw", json::array()},
            {"timeline", json::array()},
            {"verifier", {{"violations", json::array()}, {"leaks", json::array()}}},
            {"faults", RequestedFaults(o)},
            {"expectations", json::array()},
            {"errors", json::array()}};
}

// Files one record of the machine into the report; true for the record that ends a run.
bool File(json record, json& report)
{
    std::string kind = record.value("record", "");
    record.erase("record");
    NameRecord(kind, record);
    FileTimeline(kind, record, report);
    if (kind == "step") {
        report["steps"].push_back(std::move(record));
    } else if (kind == "etw") {
        // The list of events keeps its shape; their times are in the timeline.
        for (const char* key : {"time_ms", "step_index", "phase"}) {
            record.erase(key);
        }
        report["etw"].push_back(std::move(record));
    } else if (kind == "snapshot") {
        report["snapshots"][record.value("name", "")] = std::move(record["devnodes"]);
    } else if (kind == "devnodes") {
        report["devnodes"] = std::move(record["devnodes"]);
    } else if (kind == "message") {
        report["service"]["messages"].push_back(std::move(record));
    } else if (kind == "reply") {
        report["service"]["replies"].push_back(std::move(record));
    } else if (kind == "service_log") {
        report["service"]["log"].push_back(record.value("line", ""));
    } else if (kind == "faults") {
        report["faults"].update(record);
    } else if (kind == "violation") {
        report["verifier"]["violations"].push_back(std::move(record));
    } else if (kind == "leak") {
        report["verifier"]["leaks"].push_back(std::move(record));
    } else if (kind == "error") {
        report["errors"].push_back(record.value("message", ""));
    }
    return kind == "end";
}

// Progress, when asked for, is one line rewritten in place: steps done of all.
void ShowProgress(size_t done, size_t total)
{
    std::string line =
        "\rolmardc-sim: step " + std::to_string(done) + " of " + std::to_string(total) + "\033[K";
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
}

void EndProgress()
{
    static const char kClear[] = "\r\033[K";
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, kClear, sizeof kClear - 1);
}

// Reads both pipes until the child closes them; records are filed as they come, stderr is
// passed on. False when the time limit (zero: none) ran out first; the pipes are closed
// either way. A record cut off by the child's end is dropped: the child's exit says why.
bool Collect(int records, int errors, std::chrono::milliseconds limit, size_t progressOf,
             json& report, bool& ended)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::now() + limit;
    std::string pending;
    size_t shown = size_t(-1);  // steps last shown as progress
    pollfd fds[2] = {{records, POLLIN, 0}, {errors, POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        int wait = -1;
        if (limit.count() != 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                for (pollfd& fd : fds) {
                    if (fd.fd >= 0) {
                        close(fd.fd);
                    }
                }
                return false;
            }
            wait = int(left.count());
        }
        if (poll(fds, 2, wait) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (pollfd& fd : fds) {
            if (fd.fd < 0 || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            ssize_t n = read(fd.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                close(fd.fd);
                fd.fd = -1;
                --open;
                continue;
            }
            if (fd.fd == errors) {
                [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, buffer, size_t(n));
                continue;
            }
            pending.append(buffer, size_t(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                json record = json::parse(pending.substr(0, end), nullptr, false);
                pending.erase(0, end + 1);
                if (!record.is_discarded()) {
                    ended = File(std::move(record), report) || ended;
                    if (progressOf != 0 && report["steps"].size() != shown) {
                        shown = report["steps"].size();
                        ShowProgress(shown, progressOf);
                    }
                }
            }
        }
    }
    return true;
}

std::string Ended(int status)
{
    if (WIFSIGNALED(status)) {
        return "the simulated machine's process was killed by signal " +
               std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    }
    return "the simulated machine's process ended with status " +
           std::to_string(WEXITSTATUS(status));
}

}  // namespace

namespace {

RunOutcome RunChild(const Scenario& scenario, const RunOptions& options)
{
    RunOutcome outcome{EmptyReport(scenario, options), 0};
    int records[2], errors[2];
    if (pipe2(records, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0) {
        outcome.report["errors"].push_back(std::string("cannot make a pipe: ") +
                                           std::strerror(errno));
        outcome.exitStatus = 1;
        return outcome;
    }
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(records[0]);
        close(errors[0]);
        dup2(errors[1], STDERR_FILENO);
        close(errors[1]);
        RecordSink sink(records[1]);
        ReportVerifierTo(sink);
        RunMachine(scenario, options, sink);
        std::fflush(nullptr);
        std::exit(0);  // static destructors and, in sanitizer builds, the leak check run
    }
    close(records[1]);
    close(errors[1]);
    if (child < 0) {
        close(records[0]);
        close(errors[0]);
        outcome.report["errors"].push_back(std::string("cannot start the simulated machine: ") +
                                           std::strerror(errno));
        outcome.exitStatus = 1;
        return outcome;
    }
    bool ended = false;
    size_t progressOf = options.progress ? scenario.steps.size() : 0;
    bool finished =
        Collect(records[0], errors[0], options.timeLimit, progressOf, outcome.report, ended);
    if (progressOf != 0) {
        EndProgress();
    }
    if (!finished) {
        kill(child, SIGKILL);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    FinishTimeline(outcome.report);
    json& verifier = outcome.report["verifier"];
    NameHostAddresses(outcome.report);
    if (!finished) {
        verifier["violations"].push_back(
            {{"kind", "hang"},
             {"rule", "the run did not end within " + std::to_string(options.timeLimit.count()) +
                          " ms and was stopped"}});
        outcome.exitStatus = 1;
        return outcome;
    }
    bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    bool bugChecked = false;
    for (const json& v : verifier["violations"]) {
        bugChecked = bugChecked || v.value("kind", "") == "bugcheck";
    }
    if (!clean && !bugChecked) {
        verifier["violations"].push_back(
            {{"kind", "crash"},
             {"rule", Ended(status) + (ended ? " after the run" : " during the run")}});
    }
    bool findings = !verifier["violations"].empty() || !verifier["leaks"].empty() ||
                    !outcome.report["errors"].empty();
    outcome.exitStatus = findings ? 1 : 0;
    return outcome;
}

}  // namespace

RunOutcome RunScenario(const Scenario& scenario, const RunOptions& options)
{
    RunOutcome outcome = RunChild(scenario, options);
    if (!options.checkExpectations) {
        return outcome;
    }
    json& results = outcome.report["expectations"];
    results = ExpectationResults(scenario, outcome.report);
    if (!AllMet(results)) {
        outcome.exitStatus = 1;
    }
    return outcome;
}

}  // namespace olmardc::sim
