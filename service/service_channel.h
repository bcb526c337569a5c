// The service channel: messages to the policy service, queries and notifications.
#pragma once

#include "olmardc.h"

// Tells the service that a device is gone. *Queued TRUE: the queued notice now owns
// DeviceInfo; FALSE: the caller still owns it. PASSIVE_LEVEL.
extern "C" NTSTATUS OlmarDcNotifyDeviceRemoval(UsbDeviceInfo* DeviceInfo, const GUID* Guid,
                                               PBOOLEAN Queued);
