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

void EndMachine()
{
    winsim::machine::Reset();
    winsim::registry::Clear();
    winsim::win32::ResetServiceManager();
}

}  // namespace olmardc::svc::testing
