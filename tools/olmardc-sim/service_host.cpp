#include "service_host.h"

namespace olmardc::sim {

// The reference policy service needs the service-protocol library, which this build does
// not have yet; scenarios that need a service are refused (see RefuseWithoutService).
bool ServiceHostAvailable()
{
    return false;
}

std::unique_ptr<ServiceHost> MakeServiceHost(const ServiceSettings&, const Conversation&)
{
    return nullptr;
}

}  // namespace olmardc::sim
