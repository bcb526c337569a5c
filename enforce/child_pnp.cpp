// Child PnP filter and identity masking.
#include "olmardc.h"
#include "enforce/enforcement.h"

// Enforcement is not built yet: requests pass down untouched.
extern "C" NTSTATUS OlmarDcChildPnp(DeviceExtension* Extension, PIO_STACK_LOCATION Stack, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Stack);
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Extension->LowerDevice, Irp);
}
