// The one walker over a configuration descriptor's chain, shared by the device models (which
// answer from their own descriptors) and the drivers (which read what a device returned):
// each interface setting with its endpoints, class-specific descriptors and the interface
// association it belongs to. Lengths are trusted only as far as they stay inside the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "usb100.h"

namespace winsim::usb {

struct EndpointInfo {
    USB_ENDPOINT_DESCRIPTOR descriptor;
    uint8_t pipeUsage = 0;  // UAS interfaces: the pipe ID its pipe usage descriptor gives
};

struct InterfaceSetting {
    USB_INTERFACE_DESCRIPTOR descriptor;
    std::vector<EndpointInfo> endpoints;
    size_t offset = 0;  // of the interface descriptor within the configuration
    size_t end = 0;     // where the next interface descriptor (or the chain's end) starts
};

struct Association {
    uint8_t firstInterface, interfaceCount, cls, subclass, protocol;
};

struct ConfigurationInfo {
    USB_CONFIGURATION_DESCRIPTOR header{};
    std::vector<InterfaceSetting> settings;  // in descriptor order, every alternate setting
    std::vector<Association> associations;   // IADs, in descriptor order

    // The setting of Interface with Alternate, or null.
    const InterfaceSetting* Find(uint8_t interface, uint8_t alternate) const;
    // Interface numbers in the order their first setting appears.
    std::vector<uint8_t> InterfaceNumbers() const;
};

// Walks Bytes (at most wTotalLength of them); nothing when there is no 9-byte configuration
// header to start from.
std::optional<ConfigurationInfo> ParseConfiguration(const uint8_t* bytes, size_t size);
inline std::optional<ConfigurationInfo> ParseConfiguration(const std::vector<uint8_t>& bytes)
{
    return ParseConfiguration(bytes.data(), bytes.size());
}

}  // namespace winsim::usb
