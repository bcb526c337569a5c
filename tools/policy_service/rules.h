// The reference policy service's rules: which action a device gets. The first rule whose
// every given key matches the device's description decides; no match gives the default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "olmardc_protocol.h"

namespace olmardc::policy_service {

// Keys a rule may name; a key left out matches every device.
struct Match {
    std::optional<uint16_t> vid, pid;                          // idVendor, idProduct
    std::optional<std::string> serial, manufacturer, product;  // the strings, exactly
    std::optional<uint32_t> type;                              // UsbDeviceType
};

struct Rule {
    Match match;
    uint32_t action = USB_ACTION_ALLOW;  // UsbAction, or any number the driver stores as it comes
    std::string name;                    // how the log names it; empty: by its number
};

struct Rules {
    uint32_t defaultAction = USB_ACTION_ALLOW;
    std::vector<Rule> rules;
};

struct Decision {
    uint32_t action = USB_ACTION_ALLOW;
    std::optional<size_t> rule;  // index of the rule that decided; none for the default
};

Decision Decide(const Rules& rules, const UsbDeviceInfo& device);
// Which rule decided, for a log: "rule 2" (counted from 1), "rule 2 (usb-sticks)" for a named
// one, "the default" when none matched.
std::string DecidedBy(const Rules& rules, const Decision& decision);

// What a person reads about a device: "0781:5567 SanDisk Cruzer Blade, serial 4C53...,
// mass_storage".
std::string Describe(const UsbDeviceInfo& device);
// mass_storage, wpd, hub or other (a value out of range reads as other, as it matches).
const char* TypeName(uint32_t type);
// allow, block, restrict, or the number.
std::string ActionName(uint32_t action);

uint16_t VendorId(const UsbDeviceInfo& device);
uint16_t ProductId(const UsbDeviceInfo& device);
// The device's strings as UTF-8. A string the device descriptor does not name (index 0) is
// empty: the driver reads index 0 like any other, and the device answers it with its table
// of language IDs, which is no name.
std::string Manufacturer(const UsbDeviceInfo& device);
std::string Product(const UsbDeviceInfo& device);
std::string Serial(const UsbDeviceInfo& device);

}  // namespace olmardc::policy_service
