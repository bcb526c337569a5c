// Host control of the simulated service control manager (<winsvc.h>): what a service
// reported, and the system's own controls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "winsim/api.h"

namespace winsim::win32 {

// One SetServiceStatus call, as the manager recorded it (SERVICE_STATUS fields). The first
// record of a start is the manager's own SERVICE_START_PENDING.
struct ReportedStatus {
    uint32_t state, controlsAccepted, win32ExitCode, checkPoint;
};
// The statuses of the service's last start, in order; empty for a service never started.
WINSIM_API std::vector<ReportedStatus> ReportedStatuses(std::string_view service);

// System shutdown: SERVICE_CONTROL_SHUTDOWN to every running service that accepts it, each
// handler waited for. Returns how many were told.
WINSIM_API size_t ShutDownServices();

// A fresh manager: no handles, no running services, no history (for tests between machines).
WINSIM_API void ResetServiceManager();

}  // namespace winsim::win32
