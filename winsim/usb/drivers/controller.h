// The controller driver's records, shared by its PnP side (controller.cpp) and its URB
// side (urb.cpp). The controller driver is the one driver that reaches the hardware: it
// turns URBs into packets for a device's route and completes them when they end.
#pragma once

#include <atomic>
#include <bitset>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "drivers/drivers.h"
#include "hw/hardware.h"

namespace winsim::usb {

struct ControllerFdoExt;

// An endpoint of an interface setting, opened by a select request: what a pipe handle
// points to. Pipes live as long as their device's record, so selecting the same setting
// again hands out the same handles.
struct Pipe {
    UCHAR configuration, interface, alternate;
    USB_ENDPOINT_DESCRIPTOR endpoint;
};

// An interface or configuration handle of a select request.
struct Selection {
    UCHAR configuration, interface, alternate;
};

// The controller driver's record of a device (USBD's device handle). Shared: URBs in
// progress hold it too, so it outlives its removal until they are done.
struct UsbdDevice {
    ControllerFdoExt* controller = nullptr;
    hw::Route route;
    Speed speed = Speed::High;
    // Guarded by the controller's lock.
    USHORT address = 0;
    ULONG hubNumber = 0;           // hubs: Hub_#, once asked
    PDEVICE_OBJECT pdo = nullptr;  // the PDO that stands for it, as its hub noted
    bool removed = false;
    uint64_t enumeration = 0;             // this record's number among every device record made
    UCHAR configuration = 0;              // bConfigurationValue selected; 0: none
    std::vector<uint8_t> selectedConfig;  // that configuration's descriptor, as selected
    std::map<std::tuple<UCHAR, UCHAR, UCHAR, UCHAR>, std::unique_ptr<Pipe>> pipes;
    std::map<std::tuple<UCHAR, UCHAR, UCHAR>, std::unique_ptr<Selection>> selections;
    std::map<UCHAR, UCHAR> alternates;  // interface -> selected setting
    std::set<const Pipe*> open;         // pipes of the settings in use
};

struct RootHubPdoExt;

struct ControllerFdoExt {
    ExtHeader header{ExtKind::ControllerFdo};
    PDEVICE_OBJECT self = nullptr, pdo = nullptr, lower = nullptr;
    hw::Controller* hardware = nullptr;  // bound at AddDevice

    std::mutex lock;  // guards the fields below
    bool started = false;
    PDEVICE_OBJECT rootHubPdo = nullptr;
    std::shared_ptr<UsbdDevice> rootHub;
    std::vector<std::shared_ptr<UsbdDevice>> devices;  // the root hub's too
    std::bitset<128> addresses;                        // USB addresses in use (1..127)
    ULONG hubs = 0;                                    // hub numbers handed out

    // URBs whose packets have not ended: a cancel-safe queue whose record starts with the
    // IO_CSQ, so the callbacks find it from the queue.
    struct PendingQueue {
        IO_CSQ csq;
        KSPIN_LOCK lock;
        LIST_ENTRY list;
    } pending{};

    // The device record a URB names (its handle; none means the root hub), while it lasts.
    std::shared_ptr<UsbdDevice> Find(DeviceHandle handle);
};

// Runs the URB of an IRP_MJ_INTERNAL_DEVICE_CONTROL at the root hub's PDO: completes the
// IRP, or pends it until its packet ends (URBs of a device whose hub forwarded them carry
// the device's handle).
NTSTATUS SubmitUrb(ControllerFdoExt* controller, PIRP irp);
// Sets up the controller's queue of pending URBs.
void InitializePending(ControllerFdoExt* controller);
// Ends the device's packets still in progress (Status for each) before it is forgotten.
void EndTransfers(ControllerFdoExt* controller, UsbdDevice* device, USBD_STATUS status);
// A standard request of the controller driver itself (SET_ADDRESS), waited for.
USBD_STATUS ControlRequest(ControllerFdoExt* controller, UsbdDevice* device, const hw::Setup& setup,
                           uint8_t* data = nullptr);

}  // namespace winsim::usb
