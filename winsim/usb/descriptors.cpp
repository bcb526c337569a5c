// The configuration descriptor walker (descriptors.h).
#include "descriptors.h"

#include <algorithm>
#include <cstring>

namespace winsim::usb {

constexpr uint8_t kPipeUsageDescriptorType = 0x24;  // USB Attached SCSI

const InterfaceSetting* ConfigurationInfo::Find(uint8_t interface, uint8_t alternate) const
{
    for (const InterfaceSetting& s : settings) {
        if (s.descriptor.bInterfaceNumber == interface &&
            s.descriptor.bAlternateSetting == alternate) {
            return &s;
        }
    }
    return nullptr;
}

std::vector<uint8_t> ConfigurationInfo::InterfaceNumbers() const
{
    std::vector<uint8_t> out;
    for (const InterfaceSetting& s : settings) {
        if (std::find(out.begin(), out.end(), s.descriptor.bInterfaceNumber) == out.end()) {
            out.push_back(s.descriptor.bInterfaceNumber);
        }
    }
    return out;
}

std::optional<ConfigurationInfo> ParseConfiguration(const uint8_t* bytes, size_t size)
{
    if (size < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        bytes[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        return std::nullopt;
    }
    ConfigurationInfo info;
    std::memcpy(&info.header, bytes, sizeof(info.header));
    size_t end = std::min<size_t>(size, info.header.wTotalLength);
    InterfaceSetting* current = nullptr;
    size_t at = std::max<size_t>(bytes[0], 2);
    for (; at + 2 <= end && bytes[at] >= 2 && at + bytes[at] <= end; at += bytes[at]) {
        const uint8_t* d = bytes + at;
        switch (d[1]) {
        case USB_INTERFACE_DESCRIPTOR_TYPE:
            if (d[0] >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
                if (current != nullptr) {
                    current->end = at;
                }
                InterfaceSetting setting{};
                std::memcpy(&setting.descriptor, d, sizeof(setting.descriptor));
                setting.offset = at;
                info.settings.push_back(setting);
                current = &info.settings.back();
            }
            break;
        case USB_ENDPOINT_DESCRIPTOR_TYPE:
            if (current != nullptr && d[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
                EndpointInfo e{};
                std::memcpy(&e.descriptor, d, sizeof(e.descriptor));
                current->endpoints.push_back(e);
            }
            break;
        case kPipeUsageDescriptorType:
            // After a UAS endpoint: command 1, status 2, data in 3, data out 4.
            if (current != nullptr && !current->endpoints.empty() && d[0] >= 4 &&
                current->descriptor.bInterfaceClass == USB_DEVICE_CLASS_STORAGE &&
                current->descriptor.bInterfaceProtocol == 0x62) {
                current->endpoints.back().pipeUsage = d[2];
            }
            break;
        case USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE:
            if (d[0] >= 8) {
                info.associations.push_back({d[2], d[3], d[4], d[5], d[6]});
            }
            break;
        default:
            break;
        }
    }
    if (current != nullptr) {
        current->end = at;
    }
    return info;
}

}  // namespace winsim::usb
