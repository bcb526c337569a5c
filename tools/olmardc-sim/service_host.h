// The seam between the scenario runner and the policy service of a run. The runner starts the
// service after boot, hands it the service steps (service, policy, log_level, reset_devices),
// waits for it at `idle` and after every step, and stops and closes it before teardown; the
// service reports every message it receives, every reply it sends and its own log through a
// Conversation, which becomes the report's `service` part, and what the driver then holds
// for each device, which becomes the device tree's decision column.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

#include "ntdef.h"
#include "scenario.h"

namespace olmardc::sim {

class ServiceHost {
public:
    virtual ~ServiceHost() = default;
    // Opens the control device with the account's token (if not open), sends service-start,
    // pends the get-requests and sends the policy stamp.
    virtual NTSTATUS Start() = 0;
    virtual NTSTATUS Stop() = 0;   // the service-stop control
    virtual NTSTATUS Close() = 0;  // closes the handle; pended requests are cancelled
    // How a run ends: stop if started, close if open.
    virtual NTSTATUS Shutdown() = 0;
    // The service's rules change: the new stamp is sent and devices are asked about again.
    virtual NTSTATUS ChangePolicy(const Policy& policy) = 0;
    virtual int32_t Stamp() const = 0;  // the policy stamp in force
    virtual NTSTATUS SetLogLevel(uint32_t level) = 0;
    virtual NTSTATUS ResetDevices() = 0;
    // Returns once no exchange the service takes part in is still under way (a service that
    // ignores queries is idle: the driver's time-out ends those).
    virtual void WaitIdle() = 0;
};

// Where the service reports its side of the conversation, as the report's records:
// message {event_id, type, guid, length, hex, device | instance_id}; reply {event_id,
// reply_type, action, policy_stamp, status} (success replies: {event_id, reply_type,
// success, status}); log: one line of the service's own log. Decision: the action the driver
// holds for the device whose PDO is Pdo, as far as the conversation shows it: allow while a
// query waits ({action, name, answered: false}), the answer once the driver accepted it
// ({action, name, answered: true, policy_stamp}); null when the driver reports the device
// removed. Guid names the device in the exchange. Called on the service's threads.
struct Conversation {
    std::function<void(const nlohmann::ordered_json& message)> message;
    std::function<void(const nlohmann::ordered_json& reply)> reply;
    std::function<void(const std::string& line)> log;
    std::function<void(uint64_t pdo, const std::u16string& guid,
                       const nlohmann::ordered_json& decision)>
        decision;
};

// The reference policy service for a run on the simulated machine of this process, not yet
// started.
std::unique_ptr<ServiceHost> MakeServiceHost(const ServiceSettings& settings,
                                             const Conversation& conversation);

}  // namespace olmardc::sim
