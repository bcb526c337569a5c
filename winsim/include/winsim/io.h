// Host view of the I/O manager: driver objects for drivers that live in the host (the
// simulated bus and function drivers, test drivers) and queries on device objects.
#pragma once

#include <memory>
#include <string>

#include "winsim/api.h"
#include "ntdef.h"
#include "nt/io.h"

namespace winsim::io {

// Owns a DRIVER_OBJECT named \Driver\<ServiceName>, with every major function set to the
// I/O manager's default (complete with STATUS_INVALID_DEVICE_REQUEST).
class WINSIM_API DriverHolder {
public:
    explicit DriverHolder(const std::string& serviceName);
    ~DriverHolder();
    DriverHolder(const DriverHolder&) = delete;
    DriverHolder& operator=(const DriverHolder&) = delete;

    PDRIVER_OBJECT Object();
    // The registry path handed to DriverEntry:
    // \Registry\Machine\System\CurrentControlSet\Services\<name>.
    PUNICODE_STRING RegistryPath();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// True once IoDeleteDevice ran for the device (it lives on while referenced).
WINSIM_API bool IsDeleted(PDEVICE_OBJECT device);
// The named device object ("\Device\X"), not referenced; null when there is none.
WINSIM_API PDEVICE_OBJECT FindDevice(const std::u16string& name);

// The device object whose memory (the object itself or its extension) holds Address while
// it is allocated; null for any other address. Lets a verifier rule tell which device a
// lock lives in without reading memory that may not be a device.
WINSIM_API PDEVICE_OBJECT DeviceHolding(const void* address);

// Blocks until the I/O manager's system worker has run everything queued to it: file
// objects whose last reference went above PASSIVE_LEVEL (or with APCs disabled) are
// closed there, so a test that drops one that way waits here before looking for the close.
WINSIM_API void WaitForSystemWorker();

}  // namespace winsim::io
