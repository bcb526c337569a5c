// The hub driver's port work: port status and features through hub class requests, and the
// enumeration of a new device through URBs, step by step as the Windows hub driver does
// (reset, device descriptor at address 0, address, device descriptor, configuration
// descriptor, strings). A step the device fails decides which unknown device it becomes.
#include <cstring>

#include "drivers/hub.h"
#include "text.h"

namespace winsim::usb {
namespace {

constexpr LONGLONG kRequestTimeout = 5 * 10'000'000LL;  // a standard request's 5 s (100 ns)
constexpr USHORT kEnglish = 0x0409;
constexpr ULONG kConfigurationFirstRead = 255;  // the hub reads this much before wTotalLength

NTSTATUS HubRequest(HubFdoExt* hub, USHORT function, bool in, UCHAR request, USHORT value,
                    USHORT index, PVOID data, ULONG length, ULONG* transferred = nullptr)
{
    URB urb{};
    auto& r = urb.UrbControlVendorClassRequest;
    r.Hdr.Length = sizeof(r);
    r.Hdr.Function = function;
    r.TransferFlags =
        (in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT) | USBD_SHORT_TRANSFER_OK;
    r.TransferBuffer = data;
    r.TransferBufferLength = length;
    r.Request = request;
    r.Value = value;
    r.Index = index;
    NTSTATUS status = SubmitUrbSync(hub->lower, &urb);
    if (transferred != nullptr) {
        *transferred = r.TransferBufferLength;
    }
    return status;
}

// A descriptor of a device the hub is enumerating: the URB names the device's handle and
// goes straight to the root hub's PDO, bounded by the 5-second limit of standard requests.
NTSTATUS GetDescriptor(HubFdoExt* hub, DeviceHandle device, UCHAR type, UCHAR index,
                       USHORT language, PVOID buffer, ULONG length, ULONG* transferred)
{
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index,
                                 language, buffer, nullptr, length, nullptr);
    urb.UrbHeader.UsbdDeviceHandle = device;
    NTSTATUS status = SubmitUrbSync(hub->bus.rootHubPdo, &urb, kRequestTimeout);
    *transferred = NT_SUCCESS(status) ? urb.UrbControlDescriptorRequest.TransferBufferLength : 0;
    return status;
}

// A string descriptor's text, or "" when the device has none or does not answer.
std::u16string GetString(HubFdoExt* hub, DeviceHandle device, UCHAR index, USHORT language)
{
    UCHAR buffer[255] = {};
    ULONG n = 0;
    if (index == 0 ||
        !NT_SUCCESS(GetDescriptor(hub, device, USB_STRING_DESCRIPTOR_TYPE, index, language, buffer,
                                  sizeof(buffer), &n)) ||
        n < 2 || buffer[0] < 2 || buffer[1] != USB_STRING_DESCRIPTOR_TYPE) {
        return {};
    }
    // The text is what bLength covers of what came, in whole code units.
    size_t units = (std::min<size_t>(n, buffer[0]) - 2) / 2;
    std::u16string text(units, u'\0');
    std::memcpy(text.data(), buffer + 2, units * 2);
    return text;
}

// The language the hub asks strings in: US English when the device has it, else its first.
std::optional<USHORT> Language(HubFdoExt* hub, DeviceHandle device)
{
    UCHAR buffer[255] = {};
    ULONG n = 0;
    if (!NT_SUCCESS(GetDescriptor(hub, device, USB_STRING_DESCRIPTOR_TYPE, 0, 0, buffer,
                                  sizeof(buffer), &n)) ||
        n < 4) {
        return std::nullopt;
    }
    for (ULONG i = 2; i + 1 < n; i += 2) {
        if (USHORT(buffer[i] | buffer[i + 1] << 8) == kEnglish) {
            return kEnglish;
        }
    }
    return USHORT(buffer[2] | buffer[3] << 8);
}

EnumFailure ReadConfiguration(HubFdoExt* hub, DeviceHandle device, std::vector<uint8_t>& bytes)
{
    bytes.assign(kConfigurationFirstRead, 0);
    ULONG n = 0;
    if (!NT_SUCCESS(GetDescriptor(hub, device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                                  bytes.data(), ULONG(bytes.size()), &n))) {
        return EnumFailure::ConfigDescriptor;
    }
    if (n < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return EnumFailure::ConfigDescriptorValidation;
    }
    ULONG total = bytes[2] | bytes[3] << 8;
    if (total > bytes.size()) {
        bytes.assign(total, 0);
        if (!NT_SUCCESS(GetDescriptor(hub, device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                                      bytes.data(), total, &n))) {
            return EnumFailure::ConfigDescriptor;
        }
    }
    // Fewer bytes than wTotalLength claims, or a chain that does not hold together.
    if (n < total || !USBD_SUCCESS(USBD_ValidateConfigurationDescriptor(
                         reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data()), n, 1,
                         nullptr, 0x45425355 /* "USBE" */))) {
        return EnumFailure::ConfigDescriptorValidation;
    }
    bytes.resize(total);
    return EnumFailure::None;
}

}  // namespace

NTSTATUS GetPortStatus(HubFdoExt* hub, unsigned port, PortStatus* status)
{
    UCHAR bytes[4] = {};
    ULONG n = 0;
    NTSTATUS result = HubRequest(hub, URB_FUNCTION_CLASS_OTHER, true, USB_REQUEST_GET_STATUS, 0,
                                 USHORT(port), bytes, sizeof(bytes), &n);
    if (!NT_SUCCESS(result)) {
        return result;
    }
    if (n < sizeof(bytes)) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    USHORT bits = USHORT(bytes[0] | bytes[1] << 8);
    USHORT change = USHORT(bytes[2] | bytes[3] << 8);
    status->connected = bits & 0x0001;
    status->enabled = bits & 0x0002;
    status->connectionChanged = change & 0x0001;
    status->speed = (bits & 0x0200) ? Speed::Low : (bits & 0x0400) ? Speed::High : Speed::Full;
    return STATUS_SUCCESS;
}

NTSTATUS SetPortFeature(HubFdoExt* hub, unsigned port, USHORT feature, bool set)
{
    return HubRequest(hub, URB_FUNCTION_CLASS_OTHER, false,
                      set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE, feature,
                      USHORT(port), nullptr, 0);
}

Identity EnumeratePort(HubFdoExt* hub, unsigned port, Speed speed, DeviceHandle* handle)
{
    Identity id;
    id.port = port;
    id.hubNumber = hub->hubNumber;
    *handle = nullptr;
    SetPortFeature(hub, port, kPortReset, true);
    SetPortFeature(hub, port, kPortResetChange, false);
    const BusInterface& bus = hub->bus;
    DeviceHandle device = nullptr;
    if (!NT_SUCCESS(bus.CreateDevice(bus.context, bus.hub, USHORT(port), speed, &device))) {
        id.failure = EnumFailure::DeviceDescriptor;
        return id;
    }
    // The record stays with a device that failed too: its PDO, an unknown device, stands
    // for it until it leaves.
    *handle = device;
    auto fail = [&](EnumFailure failure) {
        id.failure = failure;
        return id;
    };
    // At address 0, the first bytes: enough for the default pipe's packet size.
    UCHAR first[64] = {};
    ULONG n = 0;
    if (!NT_SUCCESS(GetDescriptor(hub, device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, first,
                                  sizeof(first), &n)) ||
        n < 8) {
        return fail(EnumFailure::DeviceDescriptor);
    }
    if (!NT_SUCCESS(bus.InitializeDevice(bus.context, device))) {
        return fail(EnumFailure::DeviceDescriptor);
    }
    USB_DEVICE_DESCRIPTOR& d = id.device;
    if (!NT_SUCCESS(
            GetDescriptor(hub, device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &d, sizeof(d), &n))) {
        return fail(EnumFailure::DeviceDescriptor);
    }
    if (n < sizeof(d) || d.bLength != sizeof(d) ||
        d.bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE || d.bNumConfigurations == 0) {
        return fail(EnumFailure::DeviceDescriptorValidation);
    }
    if (EnumFailure failure = ReadConfiguration(hub, device, id.configuration);
        failure != EnumFailure::None) {
        return fail(failure);
    }
    // Strings the device does not give are left out: it works without them.
    if (d.iProduct != 0 || d.iSerialNumber != 0) {
        if (std::optional<USHORT> language = Language(hub, device)) {
            id.serial = GetString(hub, device, d.iSerialNumber, *language);
            id.product = GetString(hub, device, d.iProduct, *language);
        }
    }
    return id;
}

}  // namespace winsim::usb
