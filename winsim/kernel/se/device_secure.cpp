// IoCreateDeviceSecure: a device object created with a security descriptor from SDDL.
#include <wdmsec.h>

#include "io/iomgr.h"
#include "se/security.h"

namespace winsim::se {

std::optional<std::string> DeviceSecurity(PDEVICE_OBJECT device)
{
    const auto& security = io::InfoOf(device).security;
    if (!security) {
        return std::nullopt;
    }
    std::string text;
    for (char16_t c : security->sddl) {
        text += c < 0x80 ? char(c) : '?';
    }
    return text;
}

}  // namespace winsim::se

NTKERNELAPI NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                          PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                          ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                          PCUNICODE_STRING DefaultSDDLString,
                                          LPCGUID DeviceClassGuid, PDEVICE_OBJECT* DeviceObject)
{
    const void* caller = WINSIM_CALLER();
    (void)DeviceClassGuid;  // the class key's overrides are not modelled: the default applies
    if (DeviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *DeviceObject = nullptr;
    if (auto fault = winsim::faults::ShouldFail("IoCreateDeviceSecure", caller)) {
        return *fault;
    }
    if (DefaultSDDLString == nullptr || DefaultSDDLString->Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto descriptor = std::make_shared<winsim::se::Descriptor>();
    NTSTATUS status = winsim::se::ParseDeviceSddl(
        std::u16string_view(reinterpret_cast<const char16_t*>(DefaultSDDLString->Buffer),
                            DefaultSDDLString->Length / sizeof(WCHAR)),
        descriptor.get());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PDEVICE_OBJECT device = nullptr;
    status = winsim::io::CreateDevice(DriverObject, DeviceExtensionSize, DeviceName, DeviceType,
                                      DeviceCharacteristics, Exclusive, &device, caller);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Applied while the device is still initializing: no open can have happened yet.
    winsim::io::InfoOf(device).security = std::move(descriptor);
    *DeviceObject = device;
    return STATUS_SUCCESS;
}
