// The device's descriptors and strings, read straight from its PDO, and the device type
// decided from its interfaces.
#include "olmardc.h"
#include "diag/diagnostics.h"
#include "usb/usb_devices.h"

namespace {

const USHORT kUsEnglish = 0x0409;
const ULONG kStringBufferSize = 256;  // the string read: a 2-byte header and 254 bytes of text
const ULONG kSpareConfigurationBytes = 16;  // asked for beyond wTotalLength

PVOID AllocateDescriptorBuffer(ULONG Size)
{
    return ExAllocatePoolWithTag(NonPagedPoolNx, Size, OLMARDC_TAG_RECORD);
}

// The interface's string, when it exists, equals "MTP" exactly (case-sensitive).
BOOLEAN IsMtpInterface(PDEVICE_OBJECT DeviceObject, UCHAR StringIndex)
{
    PWCHAR text = NULL;
    ULONG length = 0;
    NTSTATUS status = OlmarDcGetStringDescriptor(DeviceObject, StringIndex, &text, &length);
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to read the string descriptor error:0x%X", status);
        return FALSE;
    }
    if (text == NULL) {
        return FALSE;
    }
    // The text as it came back, counted: "MTPX" or an odd byte after "MTP" does not match.
    UNICODE_STRING name;
    name.Buffer = text;
    name.Length = static_cast<USHORT>(length);
    name.MaximumLength = static_cast<USHORT>(length);
    UNICODE_STRING mtp = RTL_CONSTANT_STRING(L"MTP");
    BOOLEAN match = RtlCompareUnicodeString(&name, &mtp, FALSE) == 0;
    ExFreePoolWithTag(text, 0);
    return match;
}

// The type the interface decides, or DeviceTypeOther when it decides nothing.
UsbDeviceType TypeOfInterface(PDEVICE_OBJECT DeviceObject, PUSB_INTERFACE_DESCRIPTOR Interface)
{
    if (Interface->bInterfaceClass == USB_DEVICE_CLASS_STORAGE) {
        OlmarDcLog(LogInfo, "Device type Mass Storage");
        return DeviceTypeMassStorage;
    }
    if (Interface->bInterfaceClass == USB_DEVICE_CLASS_IMAGE &&
        Interface->bInterfaceSubClass == 0x01 && Interface->bInterfaceProtocol == 0x01) {
        OlmarDcLog(LogInfo, "Device type WPD Storage");
        return DeviceTypeWpdStorage;
    }
    if (Interface->bInterfaceClass == USB_DEVICE_CLASS_VENDOR_SPECIFIC &&
        Interface->bInterfaceSubClass == 0xFF && Interface->iInterface != 0 &&
        IsMtpInterface(DeviceObject, Interface->iInterface)) {
        OlmarDcLog(LogInfo, "Device type WPD Storage");
        return DeviceTypeWpdStorage;
    }
    return DeviceTypeOther;
}

}  // namespace

extern "C" NTSTATUS OlmarDcGetDeviceDescriptor(PDEVICE_OBJECT DeviceObject,
                                               PUSB_DEVICE_DESCRIPTOR* Descriptor)
{
    const ULONG size = sizeof(USB_DEVICE_DESCRIPTOR);
    *Descriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(AllocateDescriptorBuffer(size));
    if (*Descriptor == NULL) {
        return STATUS_NO_MEMORY;
    }
    ULONG returned = 0;
    NTSTATUS status = OlmarDcGetDescriptor(DeviceObject, *Descriptor, size,
                                           USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &returned);
    // A short answer leaves bytes the device never sent: no part of it is used.
    if (NT_SUCCESS(status) && returned < size) {
        status = STATUS_DEVICE_DATA_ERROR;
    }
    if (!NT_SUCCESS(status)) {
        OlmarDcLog(LogError, "Failed to get the device descriptor error:0x%X", status);
        ExFreePoolWithTag(*Descriptor, 0);
        *Descriptor = NULL;
    }
    return status;
}

// Two reads: the 9-byte header for wTotalLength, then the whole descriptor (and 16 bytes
// more). Whatever the device returned the second time is validated before anyone parses it.
extern "C" NTSTATUS OlmarDcGetConfigurationDescriptor(PDEVICE_OBJECT DeviceObject, UCHAR Index,
                                                      PUSB_CONFIGURATION_DESCRIPTOR* Descriptor,
                                                      PULONG Length)
{
    *Descriptor = NULL;
    *Length = 0;
    ULONG size = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    auto* buffer = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(AllocateDescriptorBuffer(size));
    if (buffer == NULL) {
        return STATUS_NO_MEMORY;
    }
    ULONG returned = 0;
    NTSTATUS status = OlmarDcGetDescriptor(DeviceObject, buffer, size,
                                           USB_CONFIGURATION_DESCRIPTOR_TYPE, Index, 0, &returned);
    // wTotalLength is taken only from a header that came back whole.
    if (NT_SUCCESS(status) && returned >= size) {
        size = ULONG(buffer->wTotalLength) + kSpareConfigurationBytes;
        ExFreePoolWithTag(buffer, 0);
        buffer = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(AllocateDescriptorBuffer(size));
        if (buffer == NULL) {
            return STATUS_NO_MEMORY;
        }
        returned = 0;
        status = OlmarDcGetDescriptor(DeviceObject, buffer, size, USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                      Index, 0, &returned);
        if (NT_SUCCESS(status) && returned != 0) {
            USBD_STATUS valid =
                USBD_ValidateConfigurationDescriptor(buffer, returned, 1, NULL, OLMARDC_TAG_RECORD);
            if (!USBD_SUCCESS(valid)) {
                OlmarDcLog(LogError, "Validation of cofiguration descriptor failed 0x%X", valid);
                ExFreePoolWithTag(buffer, 0);
                return valid;
            }
            *Descriptor = buffer;
            *Length = returned;
            return STATUS_SUCCESS;
        }
    }
    // Failed, or nothing usable came back: the request's own status goes back.
    OlmarDcLog(LogError, "Failed to get configuration Descriptor Error:0x%X", status);
    ExFreePoolWithTag(buffer, 0);
    return status;
}

extern "C" NTSTATUS OlmarDcGetStringDescriptor(PDEVICE_OBJECT DeviceObject, UCHAR Index,
                                               PWCHAR* Text, PULONG Length)
{
    *Text = NULL;
    *Length = 0;
    auto* buffer = static_cast<PUCHAR>(AllocateDescriptorBuffer(kStringBufferSize));
    if (buffer == NULL) {
        return STATUS_NO_MEMORY;
    }
    ULONG returned = 0;
    NTSTATUS status =
        OlmarDcGetDescriptor(DeviceObject, buffer, kStringBufferSize, USB_STRING_DESCRIPTOR_TYPE,
                             Index, kUsEnglish, &returned);
    const ULONG header = 2;  // bLength, bDescriptorType
    if (!NT_SUCCESS(status) || returned <= header) {
        // A header alone is no string, yet the read did not fail: its status goes back.
        OlmarDcLog(LogError, "Failed to get the string desciptor 0x%X", status);
        ExFreePoolWithTag(buffer, 0);
        return status;
    }
    ULONG length = returned - header;
    auto* text = static_cast<PWCHAR>(AllocateDescriptorBuffer(length));
    if (text == NULL) {
        ExFreePoolWithTag(buffer, 0);
        return STATUS_NO_MEMORY;
    }
    RtlCopyMemory(text, buffer + header, length);
    ExFreePoolWithTag(buffer, 0);
    *Text = text;
    *Length = length;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS OlmarDcGetDeviceTypeFromInterfaces(PDEVICE_OBJECT DeviceObject,
                                                       PUSB_DEVICE_DESCRIPTOR Descriptor,
                                                       UsbDeviceType* Type)
{
    *Type = DeviceTypeOther;
    for (UCHAR index = 0; index < Descriptor->bNumConfigurations; ++index) {
        PUSB_CONFIGURATION_DESCRIPTOR config = NULL;
        ULONG length = 0;
        NTSTATUS status = OlmarDcGetConfigurationDescriptor(DeviceObject, index, &config, &length);
        if (!NT_SUCCESS(status)) {
            OlmarDcLog(LogError, "failed to get configuration descriptor error 0x%X", status);
            return status;
        }
        if (config == NULL) {
            continue;  // the read gave no descriptor: nothing to parse or free
        }
        UsbDeviceType found = DeviceTypeOther;
        PVOID start = config;
        while (found == DeviceTypeOther) {
            auto* iface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(
                USBD_ParseDescriptors(config, length, start, USB_INTERFACE_DESCRIPTOR_TYPE));
            if (iface == NULL || iface->bLength == 0) {
                break;
            }
            start = reinterpret_cast<PUCHAR>(iface) + iface->bLength;
            // Validation keeps every descriptor inside the buffer, not every one whole:
            // a truncated interface descriptor has no class to read.
            if (iface->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
                found = TypeOfInterface(DeviceObject, iface);
            }
        }
        ExFreePoolWithTag(config, 0);
        if (found != DeviceTypeOther) {
            *Type = found;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_SUCCESS;
}
