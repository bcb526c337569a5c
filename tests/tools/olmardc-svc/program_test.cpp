// olmardc-svc as a program in a process of the simulated machine, against the real driver:
// its arguments, the console mode (Ctrl+C stops, Ctrl+Break reloads) and the service mode
// (the manager's controls), each device's decision with the rule that made it in the log.
#include <gmock/gmock.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "machine_fixture.h"
#include "olmardc-svc/install.h"
#include "olmardc-svc/program.h"
#include "winsim/user/advapi_fixture.h"
#include "winsim/win32_console.h"
#include "winsim/win32_host.h"
#include "winsim/win32_services.h"

namespace {

namespace svc = olmardc::svc;
namespace machine = olmardc::svc::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using winsim::testing::advapi::Account;
using winsim::testing::advapi::Program;

const char* const kBlockSticks = R"({
  "default": "allow",
  "rules": [
    {"name": "no sticks", "match": {"type": "mass_storage"}, "action": "block"}
  ]
})";
const char* const kAllowAcme = R"({
  "default": "allow",
  "rules": [
    {"name": "Acme stick", "match": {"vid": "0x0781", "serial": "4C530001"}, "action": "allow"},
    {"name": "no sticks", "match": {"type": "mass_storage"}, "action": "block"}
  ]
})";

// What the program printed.
struct Captured {
    std::mutex lock;
    std::vector<std::string> out, err;
    svc::Terminal Terminal()
    {
        return {[this](const std::string& l) {
                    std::lock_guard g(lock);
                    out.push_back(l);
                },
                [this](const std::string& l) {
                    std::lock_guard g(lock);
                    err.push_back(l);
                }};
    }
    std::string Err()
    {
        std::lock_guard g(lock);
        std::string all;
        for (const auto& l : err) {
            all += l + "\n";
        }
        return all;
    }
    std::string Out()
    {
        std::lock_guard g(lock);
        std::string all;
        for (const auto& l : out) {
            all += l + "\n";
        }
        return all;
    }
};

std::vector<svc::WString> Args(std::initializer_list<std::string> args)
{
    std::vector<svc::WString> out;
    for (const auto& a : args) {
        out.push_back(svc::Wide(a));
    }
    return out;
}

class SvcProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               (std::string("svc_") + test->name() + "_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        if (running_.joinable()) {
            // A test that failed half-way leaves the program running: stop it as a user would.
            if (!exited_) {
                winsim::win32::SendConsoleControl(runningIn_->Process(), CTRL_C_EVENT);
                winsim::win32::ShutDownServices();
            }
            WaitForExit();
        }
        machine::EndMachine();
        std::filesystem::remove_all(dir_);
    }

    std::string Write(const std::string& name, const std::string& text)
    {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return (dir_ / name).string();
    }
    std::string Read(const std::string& name)
    {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Runs the program to its end in Program's process.
    int Run(Program& program, const std::vector<svc::WString>& args)
    {
        return int(winsim::win32::RunOnThread(program.Process(), [&] {
            return uint32_t(svc::Main(args, svc::Wide((dir_ / "olmardc-svc.exe").string()),
                                      captured_.Terminal()));
        }));
    }
    // Starts the program on a thread of its own.
    void Start(Program& program, std::vector<svc::WString> args)
    {
        runningIn_ = &program;
        running_ = std::thread([this, &program, args] {
            exit_ = Run(program, args);
            exited_ = true;
        });
    }
    // Waits for the program started to end. One that does not end within a minute would hang
    // the suite (its thread cannot be ended from outside): that stops the test program.
    void WaitForExit()
    {
        auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!exited_) {
            if (std::chrono::steady_clock::now() > limit) {
                std::fprintf(stderr,
                             "olmardc-svc did not stop within a minute of being told to; "
                             "its log:\n%s\n",
                             Read("svc.log").c_str());
                std::abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        running_.join();
    }
    // Polls the log until it holds Text.
    void WaitForLog(const std::string& text)
    {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Read("svc.log").find(text) == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit)
                << "the log never said \"" << text << "\"; it holds:\n"
                << Read("svc.log");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // The machine with the driver installed by the installer and a controller plugged.
    void Machine()
    {
        machine::StageDriverPackage();
        Program installer(Account::Administrator, "olmardc-svc.exe");
        Write("rules.json", kBlockSticks);
        ASSERT_EQ(Run(installer, Args({"install", "--rules", (dir_ / "rules.json").string(),
                                       "--log", (dir_ / "svc.log").string()})),
                  0)
            << captured_.Err();
        ASSERT_THAT(machine::PlugControllerRootHubStack(), ::testing::Contains("olmar_dev_ctrl"));
    }

    std::filesystem::path dir_;
    Captured captured_;
    std::thread running_;
    Program* runningIn_ = nullptr;
    std::atomic<bool> exited_{false};
    int exit_ = -1;
};

struct BadArguments {
    std::vector<std::string> args;
    const char* message;
};

void PrintTo(const BadArguments& c, std::ostream* out)
{
    for (const auto& a : c.args) {
        *out << a << ' ';
    }
}

class SvcProgramArguments : public SvcProgram,
                            public ::testing::WithParamInterface<BadArguments> {};

TEST_P(SvcProgramArguments, AreRefusedWithTheirReason)
{
    Program program(Account::Administrator, "olmardc-svc.exe");
    std::vector<svc::WString> args;
    for (const auto& a : GetParam().args) {
        args.push_back(svc::Wide(a));
    }
    EXPECT_EQ(Run(program, args), 2);
    EXPECT_THAT(captured_.Err(), HasSubstr(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SvcProgramArguments,
    ::testing::Values(BadArguments{{"frobnicate"}, "unknown command \"frobnicate\""},
                      BadArguments{{"run"}, "run needs --rules FILE"},
                      BadArguments{{"run", "--rules"}, "--rules needs a file"},
                      BadArguments{{"run", "--rules", "a", "--rules", "b"}, "given twice"},
                      BadArguments{{"run", "--color"}, "unknown option \"--color\" for run"},
                      BadArguments{{"uninstall", "--rules", "x"}, "unknown option"},
                      BadArguments{{"--version", "x"}, "takes no arguments"},
                      BadArguments{{"service", "--rules", "x"},
                                   "not started by the service control manager"}));

TEST_F(SvcProgram, HelpAndVersion)
{
    Program program(Account::User, "olmardc-svc.exe");
    EXPECT_EQ(Run(program, Args({"--help"})), 0);
    EXPECT_THAT(captured_.Out(), HasSubstr("usage: olmardc-svc run --rules FILE"));
    EXPECT_EQ(Run(program, Args({"--version"})), 0);
    EXPECT_THAT(captured_.Out(), HasSubstr("olmardc-svc " OLMARDC_VERSION));
}

TEST_F(SvcProgram, ABadRulesFileStopsTheRunAndSaysWhere)
{
    Program program(Account::LocalSystem, "olmardc-svc.exe");
    std::string rules = Write("rules.json", "{\"default\": \"allow\",\n \"rules\": 3}");
    EXPECT_EQ(Run(program, Args({"run", "--rules", rules})), 2);
    EXPECT_THAT(captured_.Out(), HasSubstr(rules + ":2:2: rules: must be a list"));
}

TEST_F(SvcProgram, InstallRefusesARulesFileThatWouldNotLoad)
{
    machine::StageDriverPackage();
    Program program(Account::Administrator, "olmardc-svc.exe");
    std::string rules = Write("rules.json", "{\"default\": \"maybe\"}");
    EXPECT_EQ(Run(program, Args({"install", "--rules", rules})), 2);
    EXPECT_THAT(captured_.Err(), HasSubstr("nothing was installed"));
    EXPECT_FALSE(winsim::testing::advapi::KeyExists(
        "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\olmardc-svc"));
}

TEST_F(SvcProgram, InConsoleTheRulesDecideCtrlBreakReloadsAndCtrlCStops)
{
    Machine();
    std::string rules = (dir_ / "rules.json").string();
    Program service(Account::LocalSystem, "olmardc-svc.exe");
    Start(service, Args({"run", "--rules", rules, "--log", (dir_ / "svc.log").string()}));
    // Once the keyboard is asked about, the service's stamp is in force.
    WaitForLog("Service started");
    machine::PlugKeyboard("xhci0/2");
    WaitForLog("046d:c31c Logitech USB Keyboard, other: allow by default");
    EXPECT_EQ(machine::DeviceState("xhci0/2"), "started");
    machine::PlugStick("xhci0/1");
    EXPECT_EQ(machine::DeviceState("xhci0/1"), "no_driver hidden") << "the stick is blocked";
    WaitForLog("0781:5567 Acme Stick, serial 4C530001, mass_storage: block by rules[0] "
               "\"no sticks\"");

    // A rules file with a mistake is refused, and the rules in force stay.
    Write("rules.json", "{\"default\": \"allow\", \"rules\": [}");
    EXPECT_TRUE(winsim::win32::SendConsoleControl(service.Process(), CTRL_BREAK_EVENT));
    WaitForLog("Reload refused, the rules in force stay: " + rules + ":1:");
    machine::WaitForQuiet();
    EXPECT_EQ(machine::DeviceState("xhci0/1"), "no_driver hidden");

    // New rules: a new stamp, the stick asked again and now allowed.
    Write("rules.json", kAllowAcme);
    EXPECT_TRUE(winsim::win32::SendConsoleControl(service.Process(), CTRL_BREAK_EVENT));
    WaitForLog("Rules reloaded from " + rules + ": 2 rule(s), default allow; stamp ");
    WaitForLog("mass_storage: allow by rules[0] \"Acme stick\"");
    machine::WaitForQuiet();
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (machine::DeviceState("xhci0/1") != "started" &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        machine::WaitForQuiet();
    }
    EXPECT_EQ(machine::DeviceState("xhci0/1"), "started") << "the stick came back allowed";

    EXPECT_TRUE(winsim::win32::SendConsoleControl(service.Process(), CTRL_C_EVENT));
    WaitForExit();
    EXPECT_EQ(exit_, 0) << captured_.Err();
    std::string log = Read("svc.log");
    EXPECT_THAT(log, HasSubstr("Service stopped"));
    EXPECT_THAT(log, HasSubstr("Control device closed"));
    EXPECT_THAT(log, HasSubstr("Stopped"));
    EXPECT_THAT(captured_.Out(), HasSubstr("block by rules[0] \"no sticks\""))
        << "the terminal too";
}

TEST_F(SvcProgram, AsAServiceItReportsItsStatesAndStopsOnTheManagersControl)
{
    Machine();
    Program admin(Account::Administrator, "services.exe");
    SC_HANDLE manager = nullptr, handle = nullptr;
    winsim::win32::RunOnThread(admin.Process(), [&] {
        manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        handle = OpenServiceW(manager, svc::kServiceName,
                              SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                                  SERVICE_QUERY_STATUS);
        return StartServiceW(handle, 0, nullptr) ? 0u : GetLastError();
    });
    ASSERT_NE(handle, nullptr);
    Program service(Account::LocalSystem, "olmardc-svc.exe");
    Start(service, Args({"service", "--rules", (dir_ / "rules.json").string(), "--log",
                         (dir_ / "svc.log").string()}));
    WaitForLog("Service started");
    machine::PlugKeyboard("xhci0/2");
    WaitForLog("USB Keyboard, other: allow by default");
    machine::PlugStick("xhci0/1");
    EXPECT_EQ(machine::DeviceState("xhci0/1"), "no_driver hidden");
    WaitForLog("block by rules[0] \"no sticks\"");

    Write("rules.json", kAllowAcme);
    SERVICE_STATUS status{};
    EXPECT_EQ(winsim::win32::RunOnThread(
                  admin.Process(),
                  [&] {
                      return ControlService(handle, SERVICE_CONTROL_PARAMCHANGE, &status)
                                 ? 0u
                                 : GetLastError();
                  }),
              0u);
    WaitForLog("Rules reloaded");
    EXPECT_EQ(winsim::win32::RunOnThread(admin.Process(),
                                         [&] {
                                             return ControlService(handle, SERVICE_CONTROL_STOP,
                                                                   &status)
                                                        ? 0u
                                                        : GetLastError();
                                         }),
              0u);
    WaitForExit();
    EXPECT_EQ(exit_, 0) << captured_.Err();
    std::vector<DWORD> states;
    for (const auto& s : winsim::win32::ReportedStatuses("olmardc-svc")) {
        states.push_back(s.state);
    }
    EXPECT_EQ(states, (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_START_PENDING,
                                          SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    EXPECT_EQ(winsim::win32::ReportedStatuses("olmardc-svc").back().win32ExitCode, 0u);
    std::string log = Read("svc.log");
    EXPECT_THAT(log, HasSubstr("Service stopped"));
    EXPECT_THAT(log, HasSubstr("Control device closed"));
    winsim::win32::RunOnThread(admin.Process(), [&] {
        CloseServiceHandle(handle);
        CloseServiceHandle(manager);
        return 0u;
    });
}

TEST_F(SvcProgram, SystemShutdownStopsTheServiceCleanly)
{
    Machine();
    Program admin(Account::Administrator, "services.exe");
    winsim::win32::RunOnThread(admin.Process(), [&] {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE handle = OpenServiceW(manager, svc::kServiceName, SERVICE_START);
        BOOL started = StartServiceW(handle, 0, nullptr);
        CloseServiceHandle(handle);
        CloseServiceHandle(manager);
        return started ? 0u : GetLastError();
    });
    Program service(Account::LocalSystem, "olmardc-svc.exe");
    Start(service, Args({"service", "--rules", (dir_ / "rules.json").string(), "--log",
                         (dir_ / "svc.log").string()}));
    WaitForLog("Service started");
    EXPECT_EQ(winsim::win32::ShutDownServices(), 1u);
    WaitForExit();
    EXPECT_EQ(exit_, 0);
    EXPECT_THAT(Read("svc.log"), HasSubstr("Service stopped"));
    EXPECT_EQ(winsim::win32::ReportedStatuses("olmardc-svc").back().state, DWORD(SERVICE_STOPPED));
}

// Each start sends a stamp of its own: the driver asks again only about devices answered under
// another stamp, so a restart with changed rules must not reuse the last run's.
TEST_F(SvcProgram, EveryStartSendsAStampOfItsOwn)
{
    Machine();
    std::string rules = (dir_ / "rules.json").string();
    std::vector<std::string> stamps;
    for (int run = 0; run < 2; ++run) {
        Program service(Account::LocalSystem, "olmardc-svc.exe");
        exited_ = false;
        Start(service, Args({"run", "--rules", rules, "--log", (dir_ / "svc.log").string()}));
        WaitForLog(run == 0 ? "Sending policy stamp" : "Stopped\r\n");
        if (run == 1) {
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            std::string log = Read("svc.log");
            while (log.find("Sending policy stamp", log.find("Stopped")) == std::string::npos &&
                   std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                log = Read("svc.log");
            }
        }
        EXPECT_TRUE(winsim::win32::SendConsoleControl(service.Process(), CTRL_C_EVENT));
        WaitForExit();
        runningIn_ = nullptr;
    }
    std::string log = Read("svc.log");
    for (size_t at = 0; (at = log.find("Sending policy stamp ", at)) != std::string::npos;) {
        at += std::string("Sending policy stamp ").size();
        stamps.push_back(log.substr(at, log.find_first_of("\r\n", at) - at));
    }
    ASSERT_EQ(stamps.size(), 2u) << log;
    EXPECT_NE(stamps[0], stamps[1]);
    EXPECT_NE(stamps[0], "0");
}

// A service started before any USB hub (no control device yet, as early in a boot) keeps
// trying, and answers once the driver is there.
TEST_F(SvcProgram, BeforeTheDriverIsThereItTriesAgain)
{
    machine::StageDriverPackage();
    Program installer(Account::Administrator, "olmardc-svc.exe");
    std::string rules = Write("rules.json", kBlockSticks);
    ASSERT_EQ(Run(installer, Args({"install", "--rules", rules})), 0) << captured_.Err();
    Program service(Account::LocalSystem, "olmardc-svc.exe");
    Start(service, Args({"run", "--rules", rules, "--log", (dir_ / "svc.log").string()}));
    WaitForLog("Cannot reach the driver: ");
    WaitForLog("; trying again in 5 s");
    ASSERT_THAT(machine::PlugControllerRootHubStack(), ::testing::Contains("olmar_dev_ctrl"));
    WaitForLog("Service started");
    machine::PlugKeyboard("xhci0/2");
    WaitForLog("USB Keyboard, other: allow by default");
    EXPECT_TRUE(winsim::win32::SendConsoleControl(service.Process(), CTRL_C_EVENT));
    WaitForExit();
    EXPECT_EQ(exit_, 0);
}

}  // namespace
