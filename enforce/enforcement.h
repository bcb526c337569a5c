// Enforcement on child devices: the child filter's PnP handling and its URB pass-through
// with the endpoint table.
#pragma once

#include "olmardc.h"

// PnP requests of a child filter device; takes and releases its remove lock itself.
// PASSIVE_LEVEL.
extern "C" NTSTATUS OlmarDcChildPnp(DeviceExtension* Extension, PIO_STACK_LOCATION Stack, PIRP Irp);
// URBs of a child filter device, called with its remove lock held; passes the IRP down or
// completes it. Up to DISPATCH_LEVEL.
extern "C" NTSTATUS OlmarDcChildInternalDeviceControl(DeviceExtension* Extension,
                                                      PIO_STACK_LOCATION Stack, PIRP Irp);
// Creates an empty endpoint table (NULL when it cannot) and frees one with its entries.
// PASSIVE_LEVEL.
extern "C" EndpointTable* OlmarDcCreateEndpointTable(PVOID TableContext);
extern "C" void OlmarDcFreeEndpointTable(EndpointTable* Table);
