// Registration data of the built-in USB drivers, for the PnP manager's driver database:
// which service serves which IDs, in which setup class. As on Windows, hubs, composite
// devices and mass-storage devices are in the USB class; HID devices in HIDClass; the
// unknown devices of failed enumerations are installed in the USB class with no service.
#include "drivers/drivers.h"

namespace winsim::usb {
namespace {

// {36fc9e60-c465-11cf-8056-444553540000}
constexpr GUID kUsbClass = {
    0x36fc9e60, 0xc465, 0x11cf, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
// {745a17a0-74d3-11d0-b6fe-00a0c90f57da}
constexpr GUID kHidClass = {
    0x745a17a0, 0x74d3, 0x11d0, {0xb6, 0xfe, 0x00, 0xa0, 0xc9, 0x0f, 0x57, 0xda}};
// {4d36e972-e325-11ce-bfc1-08002be10318}
constexpr GUID kNetClass = {
    0x4d36e972, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
// {4d36e96c-e325-11ce-bfc1-08002be10318}
constexpr GUID kMediaClass = {
    0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
// {eec5ad98-8080-425f-922a-dabf3de3f69a}
constexpr GUID kWpdClass = {
    0xeec5ad98, 0x8080, 0x425f, {0x92, 0x2a, 0xda, 0xbf, 0x3d, 0xe3, 0xf6, 0x9a}};
// {4d36e979-e325-11ce-bfc1-08002be10318}
constexpr GUID kPrinterClass = {
    0x4d36e979, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
// {50dd5230-ba8a-11d1-bf5d-0000f805f530}
constexpr GUID kSmartCardClass = {
    0x50dd5230, 0xba8a, 0x11d1, {0xbf, 0x5d, 0x00, 0x00, 0xf8, 0x05, 0xf5, 0x30}};
// {ca3e7ab9-b4c3-4ae6-8251-579ef933890f}
constexpr GUID kCameraClass = {
    0xca3e7ab9, 0xb4c3, 0x4ae6, {0x82, 0x51, 0x57, 0x9e, 0xf9, 0x33, 0x89, 0x0f}};
// {e0cbf06c-cd8b-4647-bb8a-263b43f0f974}
constexpr GUID kBluetoothClass = {
    0xe0cbf06c, 0xcd8b, 0x4647, {0xbb, 0x8a, 0x26, 0x3b, 0x43, 0xf0, 0xf9, 0x74}};

}  // namespace

const GUID& UsbClassGuid()
{
    return kUsbClass;
}

const std::vector<DriverRegistration>& BuiltInDrivers()
{
    static const auto* drivers = new std::vector<DriverRegistration>{
        {"usb.inf:BADDEVICE", DriverKind::NoService, FailureHardwareIds(), u"USB", kUsbClass},
        {"USBXHCI", DriverKind::HostController, {u"PCI\\CC_0C0330"}, u"USB", kUsbClass},
        {"usbehci", DriverKind::HostController, {u"PCI\\CC_0C0320"}, u"USB", kUsbClass},
        {"usbuhci", DriverKind::HostController, {u"PCI\\CC_0C0300"}, u"USB", kUsbClass},
        {"USBHUB3", DriverKind::Hub, {u"USB\\ROOT_HUB30", u"USB\\Class_09"}, u"USB", kUsbClass},
        {"usbhub", DriverKind::Hub, {u"USB\\ROOT_HUB20", u"USB\\ROOT_HUB"}, u"USB", kUsbClass},
        {"USBSTOR", DriverKind::Storage, {u"USB\\Class_08"}, u"USB", kUsbClass},
        {"usbccgp", DriverKind::Composite, {u"USB\\COMPOSITE"}, u"USB", kUsbClass},
        {"HidUsb", DriverKind::Generic, {u"USB\\Class_03"}, u"HIDClass", kHidClass},
        {"usbaudio", DriverKind::Generic, {u"USB\\Class_01"}, u"MEDIA", kMediaClass},
        {"usbser", DriverKind::Generic, {u"USB\\Class_02"}, u"Net", kNetClass},
        {"WpdUsb", DriverKind::Media, {u"USB\\Class_06&SubClass_01&Prot_01"}, u"WPD", kWpdClass},
        {"usbprint", DriverKind::Generic, {u"USB\\Class_07"}, u"Printer", kPrinterClass},
        {"usbccid", DriverKind::Generic, {u"USB\\Class_0B"}, u"SmartCardReader", kSmartCardClass},
        {"usbvideo", DriverKind::Generic, {u"USB\\Class_0E"}, u"Camera", kCameraClass},
        {"BTHUSB", DriverKind::Generic, {u"USB\\Class_E0"}, u"Bluetooth", kBluetoothClass},
    };
    return *drivers;
}

PDRIVER_INITIALIZE DriverEntryFor(DriverKind kind)
{
    switch (kind) {
    case DriverKind::HostController:
        return ControllerDriverEntry;
    case DriverKind::Hub:
        return HubDriverEntry;
    case DriverKind::Composite:
        return CompositeDriverEntry;
    case DriverKind::Storage:
        return StorageDriverEntry;
    case DriverKind::Media:
        return MediaDriverEntry;
    case DriverKind::Generic:
        return GenericDriverEntry;
    case DriverKind::NoService:
        return nullptr;
    }
    return nullptr;
}

}  // namespace winsim::usb
