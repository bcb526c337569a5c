// The driver frame: entry and unload, the dispatch routines of every device role, the
// request helpers the other subsystems use, and the control device.
#pragma once

#include "olmardc.h"

// Fills the dispatch table, starts diagnostics, reads the configuration and creates
// GlobalHubList; creates no device object. PASSIVE_LEVEL.
extern "C" DRIVER_INITIALIZE DriverEntry;
// Gives back the driver-wide state once Plug and Play has removed every device. PASSIVE_LEVEL.
extern "C" DRIVER_UNLOAD OlmarDcUnload;

// The dispatch table: each routine routes by the receiving device's Signature under its
// remove lock. The IRQL of whoever sends the request (power and internal I/O controls up
// to DISPATCH_LEVEL, everything else PASSIVE_LEVEL).
extern "C" DRIVER_DISPATCH OlmarDcDispatchDefault;
extern "C" DRIVER_DISPATCH OlmarDcDispatchCreateClose;
extern "C" DRIVER_DISPATCH OlmarDcDispatchReadWrite;
extern "C" DRIVER_DISPATCH OlmarDcDispatchDeviceControl;
extern "C" DRIVER_DISPATCH OlmarDcDispatchInternalDeviceControl;
extern "C" DRIVER_DISPATCH OlmarDcDispatchPnp;
extern "C" DRIVER_DISPATCH OlmarDcDispatchPower;

// Stores Status and Information and completes the IRP without a priority boost.
// Up to DISPATCH_LEVEL.
extern "C" void OlmarDcCompleteRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Information);
// Sends the IRP down and waits until it comes back. The IRP is handed back uncompleted:
// the caller reads or changes its results and completes it. PASSIVE_LEVEL.
extern "C" NTSTATUS OlmarDcForwardAndWait(PDEVICE_OBJECT LowerDevice, PIRP Irp);
// Completion routine of OlmarDcForwardAndWait: signals the waiting call's event and keeps
// the IRP. Up to DISPATCH_LEVEL.
extern "C" IO_COMPLETION_ROUTINE OlmarDcForwardCompletion;

// The control device's I/O controls; completes or queues the IRP itself. PASSIVE_LEVEL.
extern "C" NTSTATUS OlmarDcControlDeviceControl(DeviceExtension* Extension, PIRP Irp);
// Deletes the control device once its remove lock has drained. PASSIVE_LEVEL.
extern "C" void OlmarDcDeleteControlDevice(void);
