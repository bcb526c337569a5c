// The PnP manager's part in opens: the I/O manager tells it when a file object on a device
// stack is created and when it is closed, so a removal can wait for the last one (a device
// surprise-removed with handles open gets IRP_MN_REMOVE_DEVICE only after they are closed).
#pragma once

#include "common.h"

namespace winsim::pnp {

// DEVOBJ_EXTENSION.ExtensionFlags of every device of a stack once it was surprise-removed:
// opens fail with STATUS_NO_SUCH_DEVICE.
inline constexpr ULONG kDoeRemovePending = 0x4;

// A file object was created on Device (or closed, after its IRP_MJ_CLOSE). Devices outside
// any devnode's stack are not counted. Any thread, PASSIVE_LEVEL.
void FileOpened(PDEVICE_OBJECT device);
void FileClosed(PDEVICE_OBJECT device);

}  // namespace winsim::pnp
