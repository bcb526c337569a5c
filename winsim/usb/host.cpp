// The host's view of the bus that needs both sides: what is plugged into a port (hardware)
// and which PDO the drivers made for it.
#include "drivers/drivers.h"
#include "hw/hardware.h"

#include <stdexcept>

namespace winsim::usb {

// Answers for one port by joining two sources: the simulated device tree, read under the bus lock,
// and the drivers' record, found by controller name and route. Typed input goes straight to the
// plugged device and needs a function there that takes it.
PortState PortAt(const std::string& portPath)
{
    PortState state;
    std::string controller;
    hw::Route route;
    {
        std::lock_guard lock(hw::BusLock());
        hw::PortRef ref = hw::ParsePort(portPath);
        controller = ref.controller->config.name;
        route = ref.route;
        if (const auto& d = ref.hub->ports[ref.port - 1].device) {
            state.connected = true;
            state.model = d->model;
            state.address = d->Address();
        }
    }
    // Looked up from copies of the name and route, after the bus lock is released.
    DeviceRecordView record = RecordAt(controller, route);
    state.pdo = record.pdo;
    state.enumeration = record.enumeration;
    return state;
}

PDEVICE_OBJECT RootHubPdo(const std::string& controller)
{
    // An empty route means the root hub, since routes list the ports below it.
    return PdoAt(controller, {});
}

std::string PortPathOf(PDEVICE_OBJECT pdo)
{
    return PathOfPdo(pdo);
}

void Type(const std::string& portPath, std::vector<uint8_t> report)
{
    std::shared_ptr<hw::Device> device;
    {
        std::lock_guard lock(hw::BusLock());
        hw::PortRef ref = hw::ParsePort(portPath);
        // The shared pointer keeps the device alive if it is unplugged once the lock is released.
        device = ref.hub->ports[ref.port - 1].device;
    }
    if (!device) {
        throw std::invalid_argument("no device at " + portPath);
    }
    if (!device->Input(std::move(report))) {
        throw std::invalid_argument("no keyboard in use at " + portPath);
    }
}

}  // namespace winsim::usb
