// URB pass-through and the endpoint table.
#include "olmardc.h"
#include "enforce/enforcement.h"

// The URB filter is not built yet: URBs pass down untouched.
extern "C" NTSTATUS OlmarDcChildInternalDeviceControl(DeviceExtension* Extension,
                                                      PIO_STACK_LOCATION Stack, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Stack);
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Extension->LowerDevice, Irp);
}

// The endpoint table is not built yet: filters run without one, as after a failed creation.
extern "C" EndpointTable* OlmarDcCreateEndpointTable(PVOID TableContext)
{
    UNREFERENCED_PARAMETER(TableContext);
    return NULL;
}

extern "C" void OlmarDcFreeEndpointTable(EndpointTable* Table)
{
    UNREFERENCED_PARAMETER(Table);
}
