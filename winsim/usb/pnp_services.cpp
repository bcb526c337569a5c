// The PnP manager's routines the USB drivers call: the driver key property, the hub's
// device interface and bus relation invalidation.
#include <cstring>

#include "usbint.h"

namespace winsim::usb {
NTSTATUS QueryDriverKeyName(PDEVICE_OBJECT pdo, std::u16string& key)
{
    ULONG needed = 0;
    NTSTATUS status = IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, 0, nullptr, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL) {
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    std::u16string buffer(needed / sizeof(WCHAR) + 1, u'\0');
    status = IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, needed, buffer.data(), &needed);
    if (NT_SUCCESS(status)) {
        buffer.resize(needed / sizeof(WCHAR));
        while (!buffer.empty() && buffer.back() == 0) {
            buffer.pop_back();
        }
        key = buffer;
    }
    return status;
}

NTSTATUS RegisterHubInterface(PDEVICE_OBJECT pdo, std::u16string& link)
{
    UNICODE_STRING name{};
    NTSTATUS status = IoRegisterDeviceInterface(pdo, &GUID_DEVINTERFACE_USB_HUB, nullptr, &name);
    if (NT_SUCCESS(status)) {
        link.assign(reinterpret_cast<const char16_t*>(name.Buffer), name.Length / sizeof(WCHAR));
        RtlFreeUnicodeString(&name);
    }
    return status;
}

NTSTATUS SetInterfaceState(const std::u16string& link, bool enable)
{
    std::u16string copy = link;
    UNICODE_STRING name;
    name.Buffer = reinterpret_cast<PWCH>(copy.data());
    name.Length = USHORT(copy.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    return IoSetDeviceInterfaceState(&name, enable);
}

void InvalidateBusRelations(PDEVICE_OBJECT pdo)
{
    IoInvalidateDeviceRelations(pdo, BusRelations);
}

}  // namespace winsim::usb
