#include "policy_service/rules.h"

#include <cstdio>

#include "service_protocol/service_protocol.h"

namespace olmardc::policy_service {
namespace {

namespace sp = olmardc::service_protocol;

// idVendor and idProduct sit at bytes 8 and 10 of the device descriptor, little-endian.
uint16_t DescriptorWord(const UsbDeviceInfo& device, size_t offset)
{
    return uint16_t(device.DeviceDescriptor[offset] | device.DeviceDescriptor[offset + 1] << 8);
}

// iManufacturer, iProduct and iSerialNumber in the device descriptor.
constexpr size_t kManufacturerIndex = 14, kProductIndex = 15, kSerialIndex = 16;

std::string Text(const UsbDeviceInfo& device, size_t index, const uint16_t* units, uint16_t length)
{
    return device.DeviceDescriptor[index] == 0 ? std::string() : sp::DeviceString(units, length);
}

// Types the driver does not name are "other" to a rule, as they are to a person.
uint32_t KnownType(uint32_t type)
{
    return type <= DeviceTypeHub ? type : uint32_t(DeviceTypeOther);
}

bool Matches(const Match& m, const UsbDeviceInfo& d)
{
    return (!m.vid || *m.vid == VendorId(d)) && (!m.pid || *m.pid == ProductId(d)) &&
           (!m.serial || *m.serial == Serial(d)) &&
           (!m.manufacturer || *m.manufacturer == Manufacturer(d)) &&
           (!m.product || *m.product == Product(d)) &&
           (!m.type || KnownType(*m.type) == KnownType(d.DeviceType));
}

}  // namespace

uint16_t VendorId(const UsbDeviceInfo& device)
{
    return DescriptorWord(device, 8);
}

uint16_t ProductId(const UsbDeviceInfo& device)
{
    return DescriptorWord(device, 10);
}

std::string Manufacturer(const UsbDeviceInfo& device)
{
    return Text(device, kManufacturerIndex, device.ManufacturerName, device.ManufacturerNameLength);
}

std::string Product(const UsbDeviceInfo& device)
{
    return Text(device, kProductIndex, device.ProductName, device.ProductNameLength);
}

std::string Serial(const UsbDeviceInfo& device)
{
    return Text(device, kSerialIndex, device.SerialId, device.SerialIdLength);
}

Decision Decide(const Rules& rules, const UsbDeviceInfo& device)
{
    for (size_t i = 0; i < rules.rules.size(); ++i) {
        if (Matches(rules.rules[i].match, device)) {
            return Decision{rules.rules[i].action, i};
        }
    }
    return Decision{rules.defaultAction, std::nullopt};
}

std::string DecidedBy(const Rules& rules, const Decision& decision)
{
    if (!decision.rule || *decision.rule >= rules.rules.size()) {
        return "the default";
    }
    std::string text = "rule " + std::to_string(*decision.rule + 1);
    const std::string& name = rules.rules[*decision.rule].name;
    return name.empty() ? text : text + " (" + name + ")";
}

const char* TypeName(uint32_t type)
{
    switch (KnownType(type)) {
    case DeviceTypeMassStorage:
        return "mass_storage";
    case DeviceTypeWpdStorage:
        return "wpd";
    case DeviceTypeHub:
        return "hub";
    default:
        return "other";
    }
}

std::string ActionName(uint32_t action)
{
    switch (action) {
    case USB_ACTION_ALLOW:
        return "allow";
    case USB_ACTION_BLOCK:
        return "block";
    case USB_ACTION_RESTRICT:
        return "restrict";
    default:
        return std::to_string(action);
    }
}

std::string Describe(const UsbDeviceInfo& device)
{
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", VendorId(device), ProductId(device));
    std::string text = ids;
    for (const std::string& s : {Manufacturer(device), Product(device)}) {
        if (!s.empty()) {
            text += " " + s;
        }
    }
    if (std::string serial = Serial(device); !serial.empty()) {
        text += ", serial " + serial;
    }
    return text + ", " + TypeName(device.DeviceType);
}

}  // namespace olmardc::policy_service
