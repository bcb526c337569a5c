// The seam between the scenario runner and the policy service of a run. The runner starts the
// service after boot, hands it the service steps (service, policy, log_level, reset_devices),
// waits for it at `idle` and after every step, and stops and closes it before teardown; the
// service reports every message it receives and every reply it sends through a Conversation,
// which becomes the report's `service` part.
//
// The reference policy service (tools/, on the service-protocol library) is what plugs in
// here. Until it does, MakeServiceHost has nothing to offer and a scenario that needs a
// service is refused before it runs: the runner never invents a service's answers.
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
    // The service's rules change: the new stamp is sent and devices are asked about again.
    virtual NTSTATUS ChangePolicy(const Policy& policy) = 0;
    virtual NTSTATUS SetLogLevel(uint32_t level) = 0;
    virtual NTSTATUS ResetDevices() = 0;
    // Returns once no exchange the service takes part in is still under way (a service that
    // ignores queries is idle: the driver's time-out ends those).
    virtual void WaitIdle() = 0;
};

// Where the service reports its side of the conversation, as the report's records:
// message {event_id, type, guid, length, hex}; reply {event_id, reply_type, action,
// policy_stamp, status}.
struct Conversation {
    std::function<void(const nlohmann::ordered_json& message)> message;
    std::function<void(const nlohmann::ordered_json& reply)> reply;
};

// Whether this build carries a policy service.
bool ServiceHostAvailable();

// The service for a run on the simulated machine of this process, not yet started; null
// when this build carries none.
std::unique_ptr<ServiceHost> MakeServiceHost(const ServiceSettings& settings,
                                             const Conversation& conversation);

}  // namespace olmardc::sim
