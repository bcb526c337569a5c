// A simulated machine for the USB tests: the built-in USB drivers in the PnP manager's
// database, controllers on the root bus, devices plugged into ports; the PnP manager does
// the rest, as it does for the driver under test. Helpers send the requests a client
// driver sends (URBs, internal and hub I/O controls) and find devnodes by port.
#pragma once

#include <gtest/gtest.h>
#include <ntddk.h>
#include <usbioctl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "winsim/clock.h"
#include "winsim/machine.h"
#include "winsim/pnp.h"
#include "winsim/usb.h"

namespace winsim::testing {

// The captures of real devices, kept with the tests.
inline std::filesystem::path CaptureDir()
{
    return std::filesystem::path(WINSIM_TEST_DATA_DIR) / "usb-descriptors";
}

inline std::string Show(const std::vector<std::string>& ids)
{
    std::string out;
    for (const auto& id : ids) {
        out += (out.empty() ? "" : ", ") + id;
    }
    return "[" + out + "]";
}

class UsbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine::Reset();
        machine::InstallUsbDrivers();
    }
    void TearDown() override
    {
        clock::SetAutoAdvance(false);
        clock::UseRealClock();
        machine::Reset();
    }

    static void AddController(const usb::ControllerConfig& config)
    {
        machine::AddController(config);
    }

    // Plugs Model into the port and waits until PnP has dealt with it; its PDO, or null.
    static PDEVICE_OBJECT Plug(const std::string& port, usb::Model model)
    {
        usb::Plug(port, std::move(model));
        pnp::WaitForQuiet();
        return usb::PortAt(port).pdo;
    }
    static void Unplug(const std::string& port)
    {
        usb::Unplug(port);
        pnp::WaitForQuiet();
    }

    // The present devnode of the device on Port (a failure when there is none).
    static pnp::DevnodeInfo At(const std::string& port)
    {
        PDEVICE_OBJECT pdo = usb::PortAt(port).pdo;
        auto node = pdo != nullptr ? pnp::FindByPdo(pdo) : std::nullopt;
        EXPECT_TRUE(node.has_value()) << "no devnode at port " << port << "\n" << pnp::DumpTree();
        return node.value_or(pnp::DevnodeInfo{});
    }
    static pnp::DevnodeInfo RootHub(const std::string& controller)
    {
        auto node = pnp::FindByPdo(usb::RootHubPdo(controller));
        EXPECT_TRUE(node.has_value()) << "no root hub devnode\n" << pnp::DumpTree();
        return node.value_or(pnp::DevnodeInfo{});
    }

    // The top of a hub's stack: "xhci0" names the root hub, "xhci0/2" the hub on port 2.
    static PDEVICE_OBJECT HubTop(const std::string& hub)
    {
        PDEVICE_OBJECT pdo =
            hub.find('/') == std::string::npos ? usb::RootHubPdo(hub) : usb::PortAt(hub).pdo;
        return IoGetAttachedDevice(pdo);
    }

    // Sends an I/O control (buffered for public ones) to Target and waits for it.
    static NTSTATUS Ioctl(PDEVICE_OBJECT target, ULONG code, PVOID in, ULONG inLength, PVOID out,
                          ULONG outLength, ULONG_PTR* information = nullptr, bool internal = false,
                          PVOID argument1 = nullptr)
    {
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(code, target, in, inLength, out, outLength,
                                                 internal, &event, &iosb);
        if (internal) {
            // Argument1 shares its place with the buffer lengths, as on Windows.
            IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
        }
        NTSTATUS status = IoCallDriver(target, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        if (information != nullptr) {
            *information = iosb.Information;
        }
        return status;
    }

    static NTSTATUS SubmitUrb(PDEVICE_OBJECT target, PVOID urb)
    {
        return Ioctl(target, IOCTL_INTERNAL_USB_SUBMIT_URB, nullptr, 0, nullptr, 0, nullptr, true,
                     urb);
    }
};

}  // namespace winsim::testing
