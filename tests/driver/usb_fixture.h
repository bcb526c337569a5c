// The driver image beside a simulated machine with a USB 3 host controller: devices are
// plugged into its hubs, and the driver's inspection routines are called on their PDOs, so
// every descriptor comes from a device model through URBs down the real stacks.
#pragma once

#include <gmock/gmock.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver_fixture.h"
#include "usb/usb_devices.h"
#include "winsim/io.h"
#include "winsim/machine.h"
#include "winsim/usb.h"

namespace olmardc::testing {

namespace usb = winsim::usb;
namespace pnp = winsim::pnp;

// The real-device captures kept with the tests.
inline std::filesystem::path CaptureFile(const std::string& name)
{
    return std::filesystem::path(OLMARDC_TEST_DATA_DIR) / "usb-descriptors" / name;
}

inline usb::Model CaptureModel(const std::string& name)
{
    return usb::RawModel(usb::LoadCapture(CaptureFile(name)).raw);
}

inline usb::InterfaceDef Interface(uint8_t cls, uint8_t subclass, uint8_t protocol,
                                   std::optional<std::string> text = std::nullopt)
{
    usb::InterfaceDef i;
    i.cls = cls;
    i.subclass = subclass;
    i.protocol = protocol;
    i.string = std::move(text);
    i.endpoints = {{0x81, usb::TransferType::Bulk, 512, 0},
                   {0x02, usb::TransferType::Bulk, 512, 0}};
    return i;
}

// Interfaces keep their endpoints' directions, numbered apart as one configuration needs
// them: an endpoint address belongs to one interface only.
inline usb::ConfigurationDef Configuration(std::vector<usb::InterfaceDef> interfaces)
{
    usb::ConfigurationDef c;
    uint8_t number = 1;
    for (usb::InterfaceDef& i : interfaces) {
        for (usb::EndpointDef& e : i.endpoints) {
            e.address = uint8_t((e.address & 0x80) | number++);
        }
    }
    c.interfaces = std::move(interfaces);
    return c;
}

// A device with the given class triple and configurations; strings as named (absent:
// string index 0). It carries a disk, so that the storage driver, which the bus gives any
// device with a mass-storage class, finds one behind its bulk pipes.
inline usb::DeviceDef Device(uint8_t cls, uint8_t subclass, uint8_t protocol,
                             std::vector<usb::ConfigurationDef> configurations)
{
    usb::DeviceDef def;
    def.name = "device";
    def.vid = 0x1234;
    def.pid = 0x5678;
    def.cls = cls;
    def.subclass = subclass;
    def.protocol = protocol;
    def.manufacturer = "Maker";
    def.product = "Thing";
    def.serial = "SN0001";
    def.configurations = std::move(configurations);
    def.storage = usb::StorageDef{64, 512, {}};
    return def;
}

inline usb::Model FlashDrive(usb::Behaviour behaviour = {})
{
    usb::DeviceDef def = Device(0, 0, 0, {Configuration({Interface(0x08, 0x06, 0x50)})});
    def.vid = 0x0781;
    def.pid = 0x5567;
    def.manufacturer = "Acme";
    def.product = "Stick";
    def.serial = "4C530001";
    def.behaviour = behaviour;
    return usb::BuildModel(def);
}

inline usb::Model Hub4()
{
    usb::DeviceDef def = Device(0x09, 0x00, 0x01, {});
    def.vid = 0x05E3;
    def.pid = 0x0610;
    def.bcdDevice = 0x9223;
    def.manufacturer.reset();
    def.serial.reset();
    def.product = "USB2.0 Hub";
    def.ports = 4;
    usb::InterfaceDef hub;
    hub.cls = 0x09;
    hub.endpoints = {{0x81, usb::TransferType::Interrupt, 1, 12}};
    def.configurations = {Configuration({hub})};
    return usb::BuildModel(def);
}

inline usb::Model Keyboard()
{
    usb::DeviceDef def = Device(0, 0, 0, {});
    def.vid = 0x046D;
    def.pid = 0xC31C;
    def.bcdDevice = 0x6400;
    def.manufacturer = "Logitech";
    def.product = "USB Keyboard";
    def.serial.reset();
    usb::InterfaceDef hid = Interface(0x03, 0x01, 0x01);
    hid.extra = {9, 0x21, 0x10, 0x01, 0x00, 0x01, 0x22, 0x41, 0x00};  // the HID descriptor
    hid.endpoints = {{0x81, usb::TransferType::Interrupt, 8, 10}};
    def.configurations = {Configuration({hid})};
    return usb::BuildModel(def);
}

// A get-descriptor URB as it reached the tap.
struct SeenUrb {
    USHORT length = 0, function = 0;
    UCHAR type = 0, index = 0;
    USHORT language = 0;
    ULONG bufferLength = 0;
    bool buffer = false, mdl = false, link = false;
};

// A device object in front of a real PDO (not part of its stack) that records the URBs
// the driver sends and passes every request on to the PDO unchanged: the answers come from
// the bus. With refusePnp it answers PnP requests itself with STATUS_NOT_SUPPORTED, a
// fake for the one thing a real USB stack never does (refuse TargetDeviceRelation).
class UrbTap {
public:
    explicit UrbTap(PDEVICE_OBJECT pdo) : driver_("urbtap"), pdo_(pdo)
    {
        for (PDRIVER_DISPATCH& routine : driver_.Object()->MajorFunction) {
            routine = &UrbTap::Dispatch;
        }
        EXPECT_EQ(IoCreateDevice(driver_.Object(), sizeof(void*), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                 FALSE, &device_),
                  STATUS_SUCCESS);
        *static_cast<UrbTap**>(device_->DeviceExtension) = this;
        device_->StackSize = CCHAR(pdo->StackSize + 1);
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    ~UrbTap() { IoDeleteDevice(device_); }
    UrbTap(const UrbTap&) = delete;
    UrbTap& operator=(const UrbTap&) = delete;

    PDEVICE_OBJECT Device() const { return device_; }
    std::vector<SeenUrb> Urbs()
    {
        std::lock_guard lock(lock_);
        return urbs_;
    }
    // The buffer lengths asked for descriptors of one type, in order.
    std::vector<ULONG> Lengths(UCHAR type)
    {
        std::vector<ULONG> out;
        for (const SeenUrb& urb : Urbs()) {
            if (urb.type == type) {
                out.push_back(urb.bufferLength);
            }
        }
        return out;
    }
    bool refusePnp = false;

private:
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
    {
        UrbTap* tap = *static_cast<UrbTap**>(device->DeviceExtension);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (stack->MajorFunction == IRP_MJ_PNP && tap->refusePnp) {
            NTSTATUS status = irp->IoStatus.Status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
        if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
            stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
            auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
            // Only a descriptor request is read past its header: other URBs are shorter.
            SeenUrb seen;
            if (urb != nullptr) {
                seen.length = urb->UrbHeader.Length;
                seen.function = urb->UrbHeader.Function;
            }
            if (urb != nullptr && seen.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
                const auto& d = urb->UrbControlDescriptorRequest;
                seen = SeenUrb{urb->UrbHeader.Length,
                               urb->UrbHeader.Function,
                               d.DescriptorType,
                               d.Index,
                               d.LanguageId,
                               d.TransferBufferLength,
                               d.TransferBuffer != nullptr,
                               d.TransferBufferMDL != nullptr,
                               d.UrbLink != nullptr};
            }
            std::lock_guard lock(tap->lock_);
            tap->urbs_.push_back(seen);
        }
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(tap->pdo_, irp);
    }

    winsim::io::DriverHolder driver_;
    PDEVICE_OBJECT pdo_;
    PDEVICE_OBJECT device_ = nullptr;
    std::mutex lock_;
    std::vector<SeenUrb> urbs_;
};

class UsbDriverTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        StartMachine({"xhci0", 3, 4, {}, 0x8086, 0xA12F, 0x31});
    }

    void TearDown() override
    {
        winsim::machine::Reset();
        DriverTest::TearDown();
    }

    // A fresh machine with one host controller; its root hub's PDO is then RootHub().
    static void StartMachine(const usb::ControllerConfig& controller)
    {
        winsim::machine::Reset();
        winsim::machine::InstallUsbDrivers();
        winsim::machine::AddController(controller);
    }

    static PDEVICE_OBJECT RootHub() { return usb::RootHubPdo("xhci0"); }

    // Plugs the model in and returns its PDO once the PnP manager is done with it.
    static PDEVICE_OBJECT Plug(const std::string& port, usb::Model model)
    {
        usb::Plug(port, std::move(model));
        pnp::WaitForQuiet();
        PDEVICE_OBJECT pdo = usb::PortAt(port).pdo;
        EXPECT_NE(pdo, nullptr) << "no PDO at " << port << "\n" << pnp::DumpTree();
        return pdo;
    }

    // A device the hub enumerates as Enumerated that answers every later request as Later
    // describes: faults and damaged descriptors a hub's enumeration would refuse, met by
    // requests after it.
    static PDEVICE_OBJECT PlugChanging(const std::string& port, usb::Model enumerated,
                                       usb::Model later)
    {
        PDEVICE_OBJECT pdo = Plug(port, std::move(enumerated));
        usb::ChangeAnswers(port, std::move(later));
        return pdo;
    }

    static void Unplug(const std::string& port)
    {
        usb::Unplug(port);
        pnp::WaitForQuiet();
    }

    // Sends an internal I/O control carrying Urb (IOCTL_INTERNAL_USB_SUBMIT_URB unless
    // another code is given) to Target and waits for it.
    static NTSTATUS SubmitUrb(PDEVICE_OBJECT target, PVOID urb,
                              ULONG code = IOCTL_INTERNAL_USB_SUBMIT_URB)
    {
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(code, target, nullptr, 0, nullptr, 0, TRUE, &event,
                                                 &iosb);
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
        NTSTATUS status = IoCallDriver(target, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        return status;
    }

    // The routines under test, typed by their declarations.
#define OLMARDC_ROUTINE(name)                                                                      \
    decltype(&::name) name()                                                                       \
    {                                                                                              \
        return Fn<decltype(::name)>(#name);                                                        \
    }
    OLMARDC_ROUTINE(OlmarDcResetUsbDevice)
    OLMARDC_ROUTINE(OlmarDcGetDevicePdo)
    OLMARDC_ROUTINE(OlmarDcGetDescriptor)
    OLMARDC_ROUTINE(OlmarDcGetDeviceDescriptor)
    OLMARDC_ROUTINE(OlmarDcGetConfigurationDescriptor)
    OLMARDC_ROUTINE(OlmarDcGetStringDescriptor)
    OLMARDC_ROUTINE(OlmarDcGetDeviceTypeFromInterfaces)
    OLMARDC_ROUTINE(OlmarDcGetUsbDeviceInfo)
    OLMARDC_ROUTINE(OlmarDcIsUsbHub)
#undef OLMARDC_ROUTINE
};

}  // namespace olmardc::testing
