// Device models the USB tests plug in: described by fields, or captured from real devices.
#pragma once

#include <gtest/gtest.h>

#include "usb_fixture.h"
#include "winsim/usb.h"

namespace winsim::testing {

// Describes the USB devices that the tests plug in. Most builders fill a usb::DeviceDef field by
// field and hand it to usb::BuildModel; Phone wraps the raw data of a captured device with
// usb::RawModel instead. Configuration and Interface build the nested parts, so a test can also
// assemble a device of its own from them. A test that wants to look at a model's disk, or to plug
// the same one twice, has to keep the returned usb::Model.
inline usb::ConfigurationDef Configuration(std::vector<usb::InterfaceDef> interfaces)
{
    usb::ConfigurationDef c;
    c.interfaces = std::move(interfaces);
    return c;
}

inline usb::InterfaceDef Interface(uint8_t cls, uint8_t subclass, uint8_t protocol,
                                   std::vector<usb::EndpointDef> endpoints = {})
{
    usb::InterfaceDef i;
    i.cls = cls;
    i.subclass = subclass;
    i.protocol = protocol;
    i.endpoints = std::move(endpoints);
    return i;
}

inline usb::Model FlashDrive(usb::Behaviour behaviour = {}, std::string serial = "4C530001")
{
    usb::DeviceDef def;
    def.name = "stick";
    def.vid = 0x0781;
    def.pid = 0x5567;
    def.bcdDevice = 0x0100;
    def.manufacturer = "Acme";
    def.product = "Stick";
    def.serial = std::move(serial);
    usb::InterfaceDef storage;
    storage.cls = 0x08;
    storage.subclass = 0x06;
    storage.protocol = 0x50;
    // The order counts: tests take pipe 0 as bulk IN (bit 7 of 0x81 is set) and pipe 1 as bulk
    // OUT.
    storage.endpoints = {{0x81, usb::TransferType::Bulk, 512, 0},
                         {0x02, usb::TransferType::Bulk, 512, 0}};
    def.configurations = {Configuration({storage})};
    // 2048 blocks of 512 bytes, so the last valid block is 2047; the range checks and the expected
    // READ CAPACITY answer depend on both numbers.
    def.storage = usb::StorageDef{2048, 512, {}};
    def.behaviour = behaviour;
    return usb::BuildModel(def);
}

inline usb::Model Keyboard()
{
    usb::DeviceDef def;
    def.name = "keyboard";
    def.vid = 0x046D;
    def.pid = 0xC31C;
    def.bcdDevice = 0x6400;
    def.bcdUsb = 0x0110;
    // Low speed allows no more than 8 bytes per packet on endpoint zero.
    def.maxPacket0 = 8;
    def.speed = usb::Speed::Low;
    def.manufacturer = "Logitech";
    def.product = "USB Keyboard";
    usb::InterfaceDef hid;
    hid.cls = 0x03;
    hid.subclass = 0x01;
    hid.protocol = 0x01;
    hid.extra = {9, 0x21, 0x10, 0x01, 0x00, 0x01, 0x22, 0x41, 0x00};  // the HID descriptor
    hid.endpoints = {{0x81, usb::TransferType::Interrupt, 8, 10}};
    def.configurations = {Configuration({hid})};
    return usb::BuildModel(def);
}

// A vendor-specific device with a bulk IN and a bulk OUT endpoint, which no driver serves.
inline usb::Model Vendor(usb::Behaviour behaviour = {})
{
    usb::DeviceDef def;
    def.name = "vendor";
    def.vid = 0x1234;
    def.pid = 0x00F0;
    def.configurations = {Configuration({Interface(
        0xFF, 0xFF, 0xFF,
        {{0x81, usb::TransferType::Bulk, 512, 0}, {0x02, usb::TransferType::Bulk, 512, 0}})})};
    def.behaviour = behaviour;
    return usb::BuildModel(def);
}

inline usb::Model Hub4()
{
    usb::DeviceDef def;
    def.name = "hub4";
    def.vid = 0x05E3;
    def.pid = 0x0610;
    def.bcdDevice = 0x9223;
    def.cls = 0x09;
    def.protocol = 0x01;
    def.product = "USB2.0 Hub";
    // Devices behind the hub are addressed by one more path element, as in xhci0/2/1.
    def.ports = 4;
    usb::InterfaceDef hub;
    hub.cls = 0x09;
    hub.endpoints = {{0x81, usb::TransferType::Interrupt, 1, 12}};
    def.configurations = {Configuration({hub})};
    return usb::BuildModel(def);
}

// The LG Nexus 4 in MTP+ADB mode, from its real descriptors.
inline usb::Model Phone()
{
    return usb::RawModel(usb::LoadCapture(CaptureDir() / "245_wpd_18d1-4ee2_catapult.json").raw);
}

}  // namespace winsim::testing
