#include "machine_fixture.h"

#include "winsim/machine.h"
#include "winsim/pnp.h"
#include "winsim/registry.h"
#include "winsim/usb.h"
#include "winsim/win32_services.h"

namespace olmardc::svc::testing {

void StageDriverPackage()
{
    winsim::machine::Reset();
    winsim::registry::Clear();
    winsim::win32::ResetServiceManager();
    winsim::machine::InstallUsbDrivers();
    winsim::pnp::DriverDef driver;
    driver.service = "olmar_dev_ctrl";
    driver.image = OLMARDC_IMAGE;
    driver.setupClass = winsim::usb::UsbClassGuid();
    winsim::pnp::RegisterDriver(std::move(driver));
    const std::string service =
        "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\olmar_dev_ctrl";
    winsim::registry::SetDword(service, "Type", 1);   // SERVICE_KERNEL_DRIVER
    winsim::registry::SetDword(service, "Start", 3);  // SERVICE_DEMAND_START
    winsim::registry::SetExpandString(service, "ImagePath",
                                      "\\SystemRoot\\System32\\drivers\\olmardc.sys");
    winsim::registry::CreateKey(service + "\\ExclusiveHubs");
    winsim::registry::CreateKey("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                                "{36fc9e60-c465-11cf-8056-444553540000}");
}

std::vector<std::string> PlugControllerRootHubStack()
{
    winsim::usb::ControllerConfig config;
    winsim::machine::AddController(config);
    for (const auto& node : winsim::pnp::Devnodes()) {
        if (node.instancePath.rfind("USB\\ROOT_HUB", 0) == 0 &&
            node.state == winsim::pnp::DevnodeState::Started) {
            return node.stack;
        }
    }
    return {};
}

namespace {

namespace usb = winsim::usb;

usb::InterfaceDef Interface(uint8_t cls, uint8_t subclass, uint8_t protocol,
                            std::vector<usb::EndpointDef> endpoints)
{
    usb::InterfaceDef i;
    i.cls = cls;
    i.subclass = subclass;
    i.protocol = protocol;
    i.endpoints = std::move(endpoints);
    return i;
}

usb::DeviceDef Device(uint16_t vid, uint16_t pid, usb::InterfaceDef interface)
{
    usb::DeviceDef def;
    def.vid = vid;
    def.pid = pid;
    usb::ConfigurationDef configuration;
    configuration.interfaces = {std::move(interface)};
    def.configurations = {configuration};
    return def;
}

}  // namespace

void PlugStick(const std::string& port)
{
    usb::DeviceDef def = Device(0x0781, 0x5567,
                                Interface(0x08, 0x06, 0x50,
                                          {{0x81, usb::TransferType::Bulk, 512, 0},
                                           {0x02, usb::TransferType::Bulk, 512, 0}}));
    def.manufacturer = "Acme";
    def.product = "Stick";
    def.serial = "4C530001";
    def.storage = usb::StorageDef{64, 512, {}};
    usb::Plug(port, usb::BuildModel(def));
    winsim::pnp::WaitForQuiet();
}

void PlugKeyboard(const std::string& port)
{
    usb::InterfaceDef hid =
        Interface(0x03, 0x01, 0x01, {{0x81, usb::TransferType::Interrupt, 8, 10}});
    hid.extra = {9, 0x21, 0x10, 0x01, 0x00, 0x01, 0x22, 0x41, 0x00};  // the HID descriptor
    usb::DeviceDef def = Device(0x046D, 0xC31C, hid);
    def.manufacturer = "Logitech";
    def.product = "USB Keyboard";
    usb::Plug(port, usb::BuildModel(def));
    winsim::pnp::WaitForQuiet();
}

std::string DeviceState(const std::string& port)
{
    usb::PortState state = usb::PortAt(port);
    if (state.pdo == nullptr) {
        return "no device";
    }
    auto node = winsim::pnp::FindByPdo(state.pdo);
    if (!node) {
        return "no devnode";
    }
    return std::string(winsim::pnp::StateName(node->state)) + (node->hidden ? " hidden" : "");
}

void WaitForQuiet()
{
    winsim::pnp::WaitForQuiet();
}

void EndMachine()
{
    winsim::machine::Reset();
    winsim::registry::Clear();
    winsim::win32::ResetServiceManager();
}

}  // namespace olmardc::svc::testing
