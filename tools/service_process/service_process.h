// The reference policy service as a process of the simulated machine: the process (its
// account's token, its image name), and every call into the service made on a host thread
// bound to it for the call's length (winsim/win32_host.h), as the service's own thread would
// make it on Windows. What the simulator, the tests, the benchmarks and the fuzz harness run.
#pragma once

#include <memory>
#include <string>

#include "policy_service/policy_service.h"
#include "winsim/user.h"
#include "winsim/win32_host.h"

namespace olmardc::service_process {

namespace ps = olmardc::policy_service;
using service_protocol::Error;

class ServiceProcess {
public:
    // The process is created, the service configured; nothing is opened until Start.
    ServiceProcess(ps::Settings settings, ps::Observer observer,
                   winsim::user::TokenKind token = winsim::user::TokenKind::LocalSystem,
                   std::string imageName = "olmarsvc.exe");
    // Shuts the service down if still open, waits for its threads, and the process exits.
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Runs Call(service) on the calling host thread bound to the process (not to take part in
    // the virtual clock's auto-advance, as a controlling thread outside the machine's work).
    // The calling host thread must not be bound already.
    template <class F> auto Call(F call)
    {
        winsim::win32::ThreadScope scope(*process_, false);
        return call(*service_);
    }

    Error Start()
    {
        return Call([](ps::PolicyService& s) { return s.Start(); });
    }
    Error Stop()
    {
        return Call([](ps::PolicyService& s) { return s.Stop(); });
    }
    Error Close()
    {
        return Call([](ps::PolicyService& s) { return s.Close(); });
    }
    Error Shutdown()
    {
        return Call([](ps::PolicyService& s) { return s.Shutdown(); });
    }
    Error ChangePolicy(std::optional<int32_t> stamp, std::optional<uint32_t> defaultAction,
                       std::optional<std::vector<ps::Rule>> rules)
    {
        return Call([&](ps::PolicyService& s) {
            return s.ChangePolicy(stamp, defaultAction, std::move(rules));
        });
    }
    Error SetLogLevel(uint32_t level)
    {
        return Call([&](ps::PolicyService& s) { return s.SetLogLevel(level); });
    }
    Error ResetDevices()
    {
        return Call([](ps::PolicyService& s) { return s.ResetDevices(); });
    }
    void WaitIdle()
    {
        Call([](ps::PolicyService& s) {
            s.WaitIdle();
            return 0;
        });
    }
    // No Win32 call: any host thread may ask.
    int32_t Stamp() const { return service_->Stamp(); }
    bool IsOpen() const { return service_->IsOpen(); }

    winsim::user::Process& Process() { return *process_; }

private:
    std::unique_ptr<winsim::user::Process> process_;
    std::unique_ptr<ps::PolicyService> service_;
};

// The NTSTATUS that carries a Win32 error (FACILITY_NTWIN32, as NTSTATUS_FROM_WIN32 builds
// it): how a report whose statuses are NTSTATUS values shows the service's errors.
int32_t StatusFromWin32(Error error);

}  // namespace olmardc::service_process
