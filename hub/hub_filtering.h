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

// The add-device routine: attaches a hub filter device above a hub's PDO (root hubs are
// listed in GlobalHubList); any other device only has its instance ID sent to the service.
// PASSIVE_LEVEL.
extern "C" DRIVER_ADD_DEVICE OlmarDcAddDevice;
// The PDO's instance ID in a new "litu" buffer the caller frees; Length and MaximumLength
// count the terminating NUL. PASSIVE_LEVEL.
extern "C" NTSTATUS OlmarDcGetInstanceId(PDEVICE_OBJECT Pdo, PUNICODE_STRING InstanceId);
// PnP requests of a hub filter device; takes and releases its remove lock itself. Counts
// started hubs, so that the control device exists while one is started. PASSIVE_LEVEL.
extern "C" NTSTATUS OlmarDcHubPnp(DeviceExtension* Extension, PIO_STACK_LOCATION Stack, PIRP Irp);
// Unlists, detaches and deletes a hub filter device and frees its records. PASSIVE_LEVEL,
// at IRP_MN_REMOVE_DEVICE once its remove lock has drained.
extern "C" void OlmarDcDeleteHubFilter(DeviceExtension* Extension);

// IRP_MN_QUERY_DEVICE_RELATIONS of a filter device: BusRelations are forwarded, read on the
// way up and completed unchanged; other types pass down. PASSIVE_LEVEL.
extern "C" NTSTATUS OlmarDcQueryDeviceRelations(DeviceExtension* Extension, PIO_STACK_LOCATION Stack,
                                                PIRP Irp);
// Brings the filter's Children in step with a BusRelations answer. PASSIVE_LEVEL.
extern "C" NTSTATUS OlmarDcUpdateHubChildrenList(PDEVICE_RELATIONS Relations,
                                                 DeviceExtension* Extension);
// Has the PnP manager query the bus relations of every hub in GlobalHubList again.
// PASSIVE_LEVEL.
extern "C" void OlmarDcInvalidateHubRelations(void);

// The hub interface device of a new hub filter device: on success *Device (NULL when the
// hub gets none) holds the hub filter's remove lock until OlmarDcDeleteHubInterface.
// PASSIVE_LEVEL.
extern "C" NTSTATUS OlmarDcCreateHubInterface(DeviceExtension* HubExtension, PDEVICE_OBJECT* Device,
                                              PUSHORT Number);
extern "C" void OlmarDcDeleteHubInterface(PDEVICE_OBJECT Device);
// I/O controls of a hub interface device; returns the status and Information for the
// caller to complete the IRP with. PASSIVE_LEVEL.
extern "C" NTSTATUS OlmarDcHubInterfaceIoctl(PIRP Irp, PIO_STACK_LOCATION Stack,
                                             DeviceExtension* HubExtension, HubRecord* Hub,
                                             BOOLEAN CallerIsOwner, PULONG_PTR Information);
