// The USB client library's routines (USBD.SYS on Windows, exported here by the kernel):
// descriptor parsing, configuration descriptor validation and the select-configuration
// request builder.
#include <algorithm>
#include <cstring>

#include "common.h"
#include "usbdlib.h"

namespace {

constexpr ULONG kUsbdTag = 0x44425355;  // "USBD"

// Validation of the configuration descriptor's own header and of the chain of descriptors
// that wTotalLength covers. Level 1 checks lengths, the total length and descriptor types;
// level 2 adds the number of interfaces and endpoint addresses; level 3 the number of
// endpoints per interface and the exact standard descriptor lengths.
USBD_STATUS Validate(PUSB_CONFIGURATION_DESCRIPTOR config, ULONG bufferLength, USHORT level,
                     PUCHAR* offset, bool* seen)
{
    auto* base = reinterpret_cast<PUCHAR>(config);
    auto fail = [&](PUCHAR at, USBD_STATUS status) {
        if (offset != nullptr) {
            *offset = at;
        }
        return status;
    };
    if (bufferLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return fail(base, USBD_STATUS_BAD_CONFIG_DESC_LENGTH);
    }
    if (config->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        return fail(base, USBD_STATUS_BAD_DESCRIPTOR_TYPE);
    }
    if (config->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        (level >= 3 && config->bLength != sizeof(USB_CONFIGURATION_DESCRIPTOR))) {
        return fail(base, USBD_STATUS_BAD_DESCRIPTOR_BLEN);
    }
    if (config->wTotalLength < config->bLength || config->wTotalLength > bufferLength) {
        return fail(base, USBD_STATUS_BAD_CONFIG_DESC_LENGTH);
    }
    PUCHAR end = base + config->wTotalLength;
    PUCHAR lastInterface = nullptr;
    ULONG interfaces = 0;
    ULONG declaredEndpoints = 0, endpoints = 0;
    for (PUCHAR p = base + config->bLength; p < end;) {
        if (end - p < 2) {
            return fail(p, USBD_STATUS_BAD_DESCRIPTOR_BLEN);
        }
        auto* common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
        if (common->bLength < 2 || common->bLength > end - p) {
            return fail(p, USBD_STATUS_BAD_DESCRIPTOR_BLEN);
        }
        switch (common->bDescriptorType) {
        case USB_DEVICE_DESCRIPTOR_TYPE:
        case USB_CONFIGURATION_DESCRIPTOR_TYPE:
            return fail(p, USBD_STATUS_BAD_DESCRIPTOR_TYPE);
        case USB_INTERFACE_DESCRIPTOR_TYPE: {
            if (common->bLength < sizeof(USB_INTERFACE_DESCRIPTOR) ||
                (level >= 3 && common->bLength != sizeof(USB_INTERFACE_DESCRIPTOR))) {
                return fail(p, USBD_STATUS_BAD_INTERFACE_DESCRIPTOR);
            }
            if (level >= 3 && lastInterface != nullptr && endpoints != declaredEndpoints) {
                return fail(lastInterface, USBD_STATUS_BAD_NUMBER_OF_ENDPOINTS);
            }
            auto* iface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(p);
            if (!seen[iface->bInterfaceNumber]) {
                seen[iface->bInterfaceNumber] = true;
                ++interfaces;
            }
            lastInterface = p;
            declaredEndpoints = iface->bNumEndpoints;
            endpoints = 0;
            break;
        }
        case USB_ENDPOINT_DESCRIPTOR_TYPE: {
            // Audio class endpoints carry two more bytes (9).
            if (common->bLength < sizeof(USB_ENDPOINT_DESCRIPTOR) ||
                (level >= 3 && common->bLength != 7 && common->bLength != 9)) {
                return fail(p, USBD_STATUS_BAD_ENDPOINT_DESCRIPTOR);
            }
            auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(p);
            if (level >= 2 && (endpoint->bEndpointAddress & USB_ENDPOINT_ADDRESS_MASK) == 0) {
                return fail(p, USBD_STATUS_BAD_ENDPOINT_ADDRESS);
            }
            ++endpoints;
            break;
        }
        case USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE:
            if (common->bLength < sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR)) {
                return fail(p, USBD_STATUS_BAD_INTERFACE_ASSOC_DESCRIPTOR);
            }
            break;
        default:
            break;
        }
        p += common->bLength;
    }
    if (level >= 3 && lastInterface != nullptr && endpoints != declaredEndpoints) {
        return fail(lastInterface, USBD_STATUS_BAD_NUMBER_OF_ENDPOINTS);
    }
    if (level >= 2 && interfaces != config->bNumInterfaces) {
        return fail(base, USBD_STATUS_BAD_NUMBER_OF_INTERFACES);
    }
    return USBD_STATUS_SUCCESS;
}

}  // namespace

NTKERNELAPI PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                                         PVOID StartPosition, LONG DescriptorType)
{
    auto* end = static_cast<PUCHAR>(DescriptorBuffer) + TotalLength;
    auto* p = static_cast<PUCHAR>(StartPosition);
    while (p + sizeof(USB_COMMON_DESCRIPTOR) <= end) {
        auto* common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
        if (common->bLength == 0 || p + common->bLength > end) {
            return nullptr;  // a broken chain ends the search
        }
        if (common->bDescriptorType == DescriptorType) {
            return common;
        }
        p += common->bLength;
    }
    return nullptr;
}

NTKERNELAPI PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol)
{
    ULONG total = ConfigurationDescriptor->wTotalLength;
    PVOID start = StartPosition;
    for (;;) {
        auto* found = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(USBD_ParseDescriptors(
            ConfigurationDescriptor, total, start, USB_INTERFACE_DESCRIPTOR_TYPE));
        if (found == nullptr) {
            return nullptr;
        }
        if (found->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
            (InterfaceNumber == -1 || found->bInterfaceNumber == InterfaceNumber) &&
            (AlternateSetting == -1 || found->bAlternateSetting == AlternateSetting) &&
            (InterfaceClass == -1 || found->bInterfaceClass == InterfaceClass) &&
            (InterfaceSubClass == -1 || found->bInterfaceSubClass == InterfaceSubClass) &&
            (InterfaceProtocol == -1 || found->bInterfaceProtocol == InterfaceProtocol)) {
            return found;
        }
        start = reinterpret_cast<PUCHAR>(found) + found->bLength;
    }
}

NTKERNELAPI PURB USBD_CreateConfigurationRequestEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
    const void* caller = WINSIM_CALLER();
    size_t size = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    ULONG count = 0;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor != nullptr;
         ++entry, ++count) {
        size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
    }
    size = std::max(size, sizeof(struct _URB_SELECT_CONFIGURATION));
    auto* urb = static_cast<PURB>(winsim::pool::Allocate(NonPagedPoolNx, size, kUsbdTag, caller));
    if (urb == nullptr) {
        return nullptr;
    }
    std::memset(urb, 0, size);
    urb->UrbHeader.Length = USHORT(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;
    auto* info = &urb->UrbSelectConfiguration.Interface;
    for (ULONG i = 0; i < count; ++i) {
        PUSB_INTERFACE_DESCRIPTOR descriptor = InterfaceList[i].InterfaceDescriptor;
        info->Length = USHORT(GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints));
        info->InterfaceNumber = descriptor->bInterfaceNumber;
        info->AlternateSetting = descriptor->bAlternateSetting;
        info->NumberOfPipes = descriptor->bNumEndpoints;
        for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
            info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
        InterfaceList[i].Interface = info;
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) +
                                                             info->Length);
    }
    return urb;
}

NTKERNELAPI USBD_STATUS
USBD_ValidateConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigDesc, ULONG BufferLength,
                                     USHORT Level, PUCHAR* Offset, ULONG Tag)
{
    const void* caller = WINSIM_CALLER();
    if (ConfigDesc == nullptr || Level < 1 || Level > 3) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        winsim::verifier::BugCheck(winsim::verifier::kIrqlNotLessOrEqual, KeGetCurrentIrql(), 0, 0,
                                   0, "USBD_ValidateConfigurationDescriptor above PASSIVE_LEVEL",
                                   caller);
    }
    // The interface numbers seen so far; the table is pool charged to the caller's tag.
    auto* seen = static_cast<bool*>(winsim::pool::Allocate(NonPagedPoolNx, 256, Tag, caller));
    if (seen == nullptr) {
        return USBD_STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(seen, 0, 256);
    USBD_STATUS status = Validate(ConfigDesc, BufferLength, Level, Offset, seen);
    winsim::pool::Free(seen, Tag, caller);
    return status;
}
