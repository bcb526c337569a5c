// The simulated machine for olmardc-svc's tests, behind an interface free of the kernel's
// headers (the tests include <windows.h>): the driver package staged as its INF stages it (the
// image registered as a driver of the USB class, its kernel service in the registry) but in
// no filter list, so that only what the installer writes makes Plug and Play load it.
#pragma once

#include <string>
#include <vector>

namespace olmardc::svc::testing {

void StageDriverPackage();
// Plugs a USB 3 controller; the service names of its root hub's stack, PDO first.
std::vector<std::string> PlugControllerRootHubStack();
// A flash drive (0781:5567 "Acme" "Stick", serial 4C530001, mass storage) or a keyboard
// (046d:c31c) plugged into Port ("xhci0/1"); returns once Plug and Play is quiet.
void PlugStick(const std::string& port);
void PlugKeyboard(const std::string& port);
// The devnode at Port as Plug and Play sees it: "started", "failed_start hidden", ...
std::string DeviceState(const std::string& port);
void WaitForQuiet();
// Removes every device and unloads the drivers (checking the driver's pool).
void EndMachine();

}  // namespace olmardc::svc::testing
