#include "olmardc-svc/program.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <type_traits>

#include "olmardc-svc/log.h"
#include "olmardc-svc/rules_file.h"
#include "policy_service/policy_service.h"
#include "text/utf.h"

#ifndef OLMARDC_VERSION
#define OLMARDC_VERSION "unknown"
#endif

namespace olmardc::svc {
namespace {

namespace ps = olmardc::policy_service;
namespace sp = olmardc::service_protocol;

constexpr DWORD kCallNotImplemented = 120;  // ERROR_CALL_NOT_IMPLEMENTED
constexpr DWORD kRetryMilliseconds = 5000;  // between attempts to reach the driver

const char* const kUsage =
    "usage: olmardc-svc run --rules FILE [--log FILE]\n"
    "       olmardc-svc service --rules FILE [--log FILE]\n"
    "       olmardc-svc install [--rules FILE] [--log FILE]\n"
    "       olmardc-svc uninstall\n"
    "       olmardc-svc --help | --version\n"
    "\n"
    "run        answer the olmar driver's questions in this console; Ctrl+C stops,\n"
    "           Ctrl+Break reads the rules file again\n"
    "service    the same as a Windows service (what the installed service runs)\n"
    "install    create the service and make the driver an upper filter of the USB class\n"
    "           (the driver package, olmardc.inf, must be installed first); the rules and\n"
    "           log files default to rules.json and olmardc-svc.log beside this program\n"
    "uninstall  take the driver out of the USB class's filters and delete the service\n";

enum class Command { Help, Version, Run, Service, Install, Uninstall };

struct Options {
    Command command = Command::Service;
    WString rules, log;
    bool explicitService = false;  // "service" was given (not just no arguments)
};

bool Parse(const std::vector<WString>& args, Options* options, std::string* error)
{
    if (args.empty()) {
        return true;
    }
    const std::string command = Utf8(args[0]);
    if (command == "--help" || command == "-h" || command == "help") {
        options->command = Command::Help;
        return args.size() == 1 || (*error = "--help takes no arguments", false);
    }
    if (command == "--version") {
        options->command = Command::Version;
        return args.size() == 1 || (*error = "--version takes no arguments", false);
    }
    if (command == "run") {
        options->command = Command::Run;
    } else if (command == "service") {
        options->command = Command::Service;
        options->explicitService = true;
    } else if (command == "install") {
        options->command = Command::Install;
    } else if (command == "uninstall") {
        options->command = Command::Uninstall;
    } else {
        *error = "unknown command \"" + Printable(command) + "\"";
        return false;
    }
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string arg = Utf8(args[i]);
        WString* target = arg == "--rules" ? &options->rules
                          : arg == "--log" ? &options->log
                                           : nullptr;
        if (target == nullptr || options->command == Command::Uninstall) {
            *error = "unknown option \"" + Printable(arg) + "\" for " + command;
            return false;
        }
        if (i + 1 == args.size() || args[i + 1].empty()) {
            *error = arg + " needs a file";
            return false;
        }
        if (!target->empty()) {
            *error = arg + " is given twice";
            return false;
        }
        *target = args[++i];
    }
    if ((options->command == Command::Run || options->command == Command::Service) &&
        options->rules.empty()) {
        *error = command + " needs --rules FILE";
        return false;
    }
    return true;
}

std::filesystem::path PathOf(const WString& text)
{
    return std::filesystem::path(text);
}

WString FromPath(const std::filesystem::path& path)
{
#if defined(_WIN32)
    return path.wstring();
#else
    return path.u16string();
#endif
}

// A stamp of its own for each start: the driver asks again about devices answered under
// another stamp, so a service that starts again (with rules that may have changed meanwhile)
// must not reuse one it sent before. Milliseconds of the clock, nonzero and positive.
int32_t FirstStamp()
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return int32_t(ms % 0x7FFFFFFE) + 1;
}

// The service's work, the same in a console and as a Windows service: load the rules, reach
// the driver (again every few seconds while it is not there), answer until Stop is signalled,
// read the rules again whenever Reload is.
class Runner {
public:
    Runner(const Options& options, Log& log) : options_(options), log_(log) {}

    // Ready runs once the rules are loaded (a service reports itself running then). Returns
    // the exit status.
    int Run(HANDLE stop, HANDLE reload, const std::function<void()>& ready)
    {
        const std::string file = Utf8(options_.rules);
        ParsedRules parsed = LoadRules(PathOf(options_.rules));
        if (!parsed.rules) {
            log_.Write("Rules refused: " + Describe(parsed.error, file));
            return 2;
        }
        SetRules(*parsed.rules);
        log_.Write("olmardc-svc " OLMARDC_VERSION " starting; rules from " + file + ": " +
                   Summary(*parsed.rules));

        ps::Settings settings;
        settings.rules = parsed.rules->rules;
        settings.policyStamp = FirstStamp();
        ps::Observer observer;
        observer.log = [this](const std::string& line) { log_.Write(line); };
        observer.decided = [this](const sp::Message&, const UsbDeviceInfo& device,
                                  const ps::Decision& decision, const ps::Rule*) {
            log_.Write("Device " + ps::Describe(device) + ": " + ps::ActionName(decision.action) +
                       " by " + DecidedBy(decision.rule));
        };
        ps::PolicyService service(settings, observer);
        if (ready) {
            ready();
        }

        HANDLE events[] = {stop, reload};
        bool started = false;
        for (;;) {
            if (!started) {
                sp::Error error = service.Start();
                started = error == ERROR_SUCCESS;
                if (!started) {
                    log_.Write("Cannot reach the driver: " + sp::ErrorText(error) +
                               "; trying again in 5 s");
                }
            }
            DWORD wait =
                WaitForMultipleObjects(2, events, FALSE, started ? INFINITE : kRetryMilliseconds);
            if (wait == WAIT_OBJECT_0) {
                break;
            }
            if (wait == WAIT_OBJECT_0 + 1) {
                Reload(service);
            } else if (wait == WAIT_FAILED) {
                log_.Write("Waiting failed: " + sp::ErrorText(GetLastError()) + "; stopping");
                break;
            }
        }
        log_.Write("Stopping");
        sp::Error error = service.Shutdown();
        log_.Write(error == ERROR_SUCCESS ? "Stopped" : "Stopped: " + sp::ErrorText(error));
        return 0;
    }

private:
    static std::string Summary(const RulesFile& rules)
    {
        return std::to_string(rules.rules.rules.size()) + " rule(s), default " +
               ps::ActionName(rules.rules.defaultAction);
    }

    void SetRules(const RulesFile& rules)
    {
        sp::Locked locked(lock_);
        rules_ = std::make_shared<const RulesFile>(rules);
    }

    std::string DecidedBy(std::optional<size_t> rule)
    {
        std::shared_ptr<const RulesFile> rules;
        {
            sp::Locked locked(lock_);
            rules = rules_;
        }
        return rules ? svc::DecidedBy(*rules, rule) : "default";
    }

    void Reload(ps::PolicyService& service)
    {
        const std::string file = Utf8(options_.rules);
        ParsedRules parsed = LoadRules(PathOf(options_.rules));
        if (!parsed.rules) {
            log_.Write("Reload refused, the rules in force stay: " + Describe(parsed.error, file));
            return;
        }
        SetRules(*parsed.rules);
        sp::Error error = service.Reload(parsed.rules->rules);
        log_.Write("Rules reloaded from " + file + ": " + Summary(*parsed.rules) + "; stamp " +
                   std::to_string(service.Stamp()) +
                   (error == ERROR_SUCCESS ? "" : " (not sent: " + sp::ErrorText(error) + ")"));
    }

    const Options& options_;
    Log& log_;
    sp::Lock lock_;  // guards rules_
    std::shared_ptr<const RulesFile> rules_;
};

bool OpenLog(Log& log, const Options& options, std::string* error)
{
    WString file = options.log;
    if (file.empty()) {
        return true;
    }
    return log.Open(PathOf(file), error);
}

// ---------------------------------------------------------------------------------------
// In a console.

struct ConsoleState {
    HANDLE stop = nullptr, reload = nullptr, done = nullptr;
};
ConsoleState gConsole;

BOOL WINAPI ConsoleHandler(DWORD event)
{
    switch (event) {
    case CTRL_BREAK_EVENT:
        SetEvent(gConsole.reload);
        return TRUE;
    case CTRL_C_EVENT:
        SetEvent(gConsole.stop);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The process ends when this returns: let the service say stop to the driver first.
        SetEvent(gConsole.stop);
        WaitForSingleObject(gConsole.done, 4000);
        return TRUE;
    default:
        return FALSE;
    }
}

int RunInConsole(const Options& options, const Terminal& terminal)
{
    Log log(terminal.out);
    std::string error;
    if (!OpenLog(log, options, &error)) {
        terminal.err("olmardc-svc: " + Utf8(options.log) + ": " + error);
        return 2;
    }
    gConsole.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    gConsole.reload = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    gConsole.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(ConsoleHandler, TRUE);
    Runner runner(options, log);
    int status = runner.Run(gConsole.stop, gConsole.reload, {});
    SetConsoleCtrlHandler(ConsoleHandler, FALSE);
    SetEvent(gConsole.done);
    CloseHandle(gConsole.stop);
    CloseHandle(gConsole.reload);
    CloseHandle(gConsole.done);
    gConsole = ConsoleState{};
    return status;
}

// ---------------------------------------------------------------------------------------
// As a service.

struct ServiceState {
    Options options;
    SERVICE_STATUS_HANDLE handle = nullptr;
    HANDLE stop = nullptr, reload = nullptr;
    DWORD checkPoint = 0;
};
ServiceState gService;

void Report(DWORD state, DWORD exitCode = NO_ERROR, DWORD specific = 0)
{
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING
            ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE
            : 0;
    status.dwWin32ExitCode = exitCode;
    status.dwServiceSpecificExitCode = specific;
    bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwCheckPoint = pending ? ++gService.checkPoint : 0;
    status.dwWaitHint = pending ? 15000 : 0;  // a stop waits for the driver's answers
    SetServiceStatus(gService.handle, &status);
}

DWORD WINAPI ServiceHandler(DWORD control, DWORD, LPVOID, LPVOID)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        Report(SERVICE_STOP_PENDING);
        SetEvent(gService.stop);
        return NO_ERROR;
    case SERVICE_CONTROL_PARAMCHANGE:
        SetEvent(gService.reload);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return kCallNotImplemented;
    }
}

void WINAPI ServiceMain(DWORD, LPWSTR*)
{
    gService.handle = RegisterServiceCtrlHandlerExW(kServiceName, ServiceHandler, nullptr);
    if (gService.handle == nullptr) {
        return;
    }
    Report(SERVICE_START_PENDING);
    Options& options = gService.options;
    if (options.rules.empty()) {
        Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 2);  // installed without rules
        return;
    }
    if (options.log.empty()) {
        options.log = FromPath(PathOf(options.rules).parent_path() / "olmardc-svc.log");
    }
    Log log;
    std::string error;
    if (!OpenLog(log, options, &error)) {
        Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 2);
        return;
    }
    gService.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    gService.reload = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Runner runner(options, log);
    int status = runner.Run(gService.stop, gService.reload, [] { Report(SERVICE_RUNNING); });
    CloseHandle(gService.stop);
    CloseHandle(gService.reload);
    if (status == 0) {
        Report(SERVICE_STOPPED);
    } else {
        Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, DWORD(status));
    }
}

int RunAsService(const Options& options, const Terminal& terminal)
{
    gService = ServiceState{};
    gService.options = options;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), ServiceMain},
                                    {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) {
        return 0;
    }
    DWORD error = GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        terminal.err("olmardc-svc: not started by the service control manager; in a console, "
                     "use: olmardc-svc run --rules FILE");
        return 2;
    }
    terminal.err("olmardc-svc: the service dispatcher failed: " + ErrorText(error));
    return 1;
}

// ---------------------------------------------------------------------------------------
// install / uninstall.

int RunInstall(Options options, const WString& image, const Terminal& terminal)
{
    std::filesystem::path beside = PathOf(image).parent_path();
    if (options.rules.empty()) {
        options.rules = FromPath(beside / "rules.json");
    }
    if (options.log.empty()) {
        options.log = FromPath(beside / "olmardc-svc.log");
    }
    // The service starts in System32: every path it is given must be absolute.
    std::error_code ignored;
    options.rules = FromPath(std::filesystem::absolute(PathOf(options.rules), ignored));
    options.log = FromPath(std::filesystem::absolute(PathOf(options.log), ignored));
    // A service that cannot read its rules would not start: refuse before changing anything.
    ParsedRules parsed = LoadRules(PathOf(options.rules));
    if (!parsed.rules) {
        terminal.err("olmardc-svc: " + Describe(parsed.error, Utf8(options.rules)) +
                     "; nothing was installed");
        return 2;
    }
    Outcome outcome = Install(InstallOptions{image, options.rules, options.log});
    (outcome.Ok() ? terminal.out : terminal.err)("olmardc-svc: " + outcome.message);
    if (outcome.Ok()) {
        terminal.out("olmardc-svc: the service starts with Windows; start it now with "
                     "\"sc start olmardc-svc\". Devices already plugged in come under the "
                     "filter when the machine restarts.");
    }
    return outcome.Ok() ? 0 : 1;
}

}  // namespace

// WCHAR is 16 bits on both builds (wchar_t on Windows, char16_t in the simulation).
std::string Utf8(const WString& text)
{
    return olmardc::text::ToUtf8(std::u16string(text.begin(), text.end()));
}

WString Wide(const std::string& utf8)
{
    std::u16string wide = olmardc::text::ToUtf16(utf8);
    return WString(wide.begin(), wide.end());
}

int Main(const std::vector<WString>& args, const WString& image, const Terminal& terminal)
{
    Options options;
    std::string error;
    if (!Parse(args, &options, &error)) {
        terminal.err("olmardc-svc: " + error);
        terminal.err("run olmardc-svc --help for the usage");
        return 2;
    }
    switch (options.command) {
    case Command::Help:
        terminal.out(kUsage);
        return 0;
    case Command::Version:
        terminal.out("olmardc-svc " OLMARDC_VERSION);
        return 0;
    case Command::Run:
        return RunInConsole(options, terminal);
    case Command::Service:
        if (!options.explicitService) {
            // No arguments: the service manager passes none but the installed command line's,
            // so this is a person trying the program.
            int status = RunAsService(options, Terminal{terminal.out, [](const std::string&) {}});
            if (status != 0) {
                terminal.err(kUsage);
            }
            return status;
        }
        return RunAsService(options, terminal);
    case Command::Install:
        return RunInstall(options, image, terminal);
    case Command::Uninstall: {
        Outcome outcome = Uninstall();
        (outcome.Ok() ? terminal.out : terminal.err)("olmardc-svc: " + outcome.message);
        return outcome.Ok() ? 0 : 1;
    }
    }
    return 2;
}

}  // namespace olmardc::svc
