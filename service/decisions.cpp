// Applying the service's decisions: resets and re-attachment.
#include "olmardc.h"
#include "service/service_channel.h"

// Applying decisions is not built yet: no hub is reset, and the caller is told so.
extern "C" NTSTATUS OlmarDcResetAllHubs(void)
{
    return STATUS_NOT_IMPLEMENTED;
}
