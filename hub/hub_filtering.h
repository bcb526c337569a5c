// Hub filtering: the filter device records, hub attach and hub PnP, and the hub interface
// device's I/O controls.
#pragma once

#include "olmardc.h"

// Creates the FilterContext (and, for a hub filter, its HubRecord) of a new filter device.
// Parent NULL: a hub filter. On failure everything is undone, PhysicalDevice included.
// PASSIVE_LEVEL.
extern "C" NTSTATUS OlmarDcCreateFilterContext(DeviceExtension* Extension, DeviceExtension* Parent);
// Releases PhysicalDevice and everything hanging from Context. NULL is accepted.
// PASSIVE_LEVEL, once the device's remove lock has drained.
extern "C" void OlmarDcFreeFilterContext(DeviceExtension* Extension);

// The add-device routine: attaches a hub filter device above a hub's PDO. PASSIVE_LEVEL.
extern "C" DRIVER_ADD_DEVICE OlmarDcAddDevice;
// PnP requests of a hub filter device; takes and releases its remove lock itself.
// PASSIVE_LEVEL.
extern "C" NTSTATUS OlmarDcHubPnp(DeviceExtension* Extension, PIO_STACK_LOCATION Stack, PIRP Irp);
// I/O controls of a hub interface device; returns the status and Information for the
// caller to complete the IRP with. PASSIVE_LEVEL.
extern "C" NTSTATUS OlmarDcHubInterfaceIoctl(PIRP Irp, PIO_STACK_LOCATION Stack,
                                             DeviceExtension* HubExtension, HubRecord* Hub,
                                             BOOLEAN CallerIsOwner, PULONG_PTR Information);
