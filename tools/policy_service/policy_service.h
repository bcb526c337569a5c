// The reference policy service: a Win32 program's part that does what the driver expects of
// its policy service, on the service-protocol library alone. It opens the control device with
// its process's token, announces itself (service-start), keeps its get-requests pended and
// pends a new one after each completes (after a failed one too, following a short back-off,
// unless the channel is gone), answers every query by its rules with the policy stamp in
// force, acknowledges instance IDs, logs removals, sends a new stamp when its rules change,
// and sends service-stop before it closes its handle.
//
// How it answers is configurable, so that the driver's time-out and failure paths can be
// shown: no replies, late replies, failed instance-ID acknowledgements.
//
// Each get-request has a thread of the process of its own (CreateThread; on the simulated
// machine a participating simulated thread: virtual time stands still while the service works
// on a message and moves on while it waits, for a message or before a delayed answer). The
// control calls (Start, Stop, ...) and WaitIdle run on the caller's thread, which must be a
// thread of the service's process: a Windows program's own, or on the simulated machine a
// host thread bound to the process (winsim/win32_host.h) for the call. The same holds for
// the destructor. Failures are Win32 error codes, as the service sees them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "policy_service/rules.h"
#include "service_protocol/service_protocol.h"

namespace olmardc::policy_service {

using service_protocol::Error;

struct Settings {
    std::u16string devicePath{service_protocol::kControlDevicePath};
    uint32_t getRequests = 2;                        // kept pended; 0 pends none
    uint32_t outputBuffer = SERVICE_IRP_MIN_OUTPUT;  // of each get-request
    int32_t policyStamp = 1;                         // sent after each start; 0 sends none
    Rules rules;
    enum class Replies { Answer, Ignore, Delay } replies = Replies::Answer;
    std::chrono::nanoseconds replyDelay{0};  // Delay: how long each answer waits
    bool instanceIdSuccess = true;           // the flag of every instance-ID acknowledgement
};

// What the service saw and did, for whoever watches it (a log file, a console, the
// simulator's report). Called on the service's threads, one call at a time.
struct Observer {
    // Every message a get-request brought, decoded.
    std::function<void(const service_protocol::Message&)> received;
    // Every action query answered, as it is answered: the device, the decision and the rule
    // that made it (null for the default; valid during the call only).
    std::function<void(const service_protocol::Message&, const UsbDeviceInfo&, const Decision&,
                       const Rule*)>
        decided;
    // Every reply sent, with the driver's answer to it (0, or the Win32 error it failed with).
    std::function<void(const service_protocol::Message&, const ServiceReply&, Error)> replied;
    // The service's own log: starts and stops, stamps, removals, failures.
    std::function<void(const std::string&)> log;
};

class PolicyService {
public:
    PolicyService(Settings settings, Observer observer);
    // Stops and closes as at the end of a run, if still open.
    ~PolicyService();
    PolicyService(const PolicyService&) = delete;
    PolicyService& operator=(const PolicyService&) = delete;

    // Opens the control device (unless open), sends service-start, starts pending the
    // get-requests (unless they are pended already) and sends the policy stamp in force
    // (unless 0). Returns the first failure.
    Error Start();
    // The service-stop control; the get-requests stay pended.
    Error Stop();
    // Cancels the pended get-requests, waits for the service's threads and closes the handle.
    Error Close();
    // Stop (when started) and close (when open): how the service ends.
    Error Shutdown();

    // The rules change: keys given replace the current ones; the stamp becomes Stamp, or
    // the next one when not given. The stamp is in force for answers at once, and sent to
    // the driver when the service is open.
    Error ChangePolicy(std::optional<int32_t> stamp, std::optional<uint32_t> defaultAction,
                       std::optional<std::vector<Rule>> rules);
    // New rules (a rules file read again): all of them replaced, and the next stamp (or
    // Stamp) sent, so that every device is asked about again.
    Error Reload(Rules rules, std::optional<int32_t> stamp = std::nullopt);
    Error SetLogLevel(uint32_t level);
    Error ResetDevices();

    // Returns once no message the driver has completed waits to be handled and no answer is
    // under way. Its waits are the process's (virtual time moves meanwhile on the simulated
    // machine, so a delayed answer comes due).
    void WaitIdle();

    // Make no Win32 call: any thread may ask.
    int32_t Stamp() const;
    bool IsOpen() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace olmardc::policy_service
