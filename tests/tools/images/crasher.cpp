// A class filter image that writes through a null pointer when it is asked to add the device
// on port 2 of a hub: the machine's process dies of it mid-run without any bug check, as a
// host fault in a driver would end it. It attaches to no stack.
#include <ntddk.h>

namespace {

BOOLEAN OnPortTwo(PDEVICE_OBJECT Pdo)
{
    WCHAR location[64] = {};
    ULONG length = 0;
    if (!NT_SUCCESS(IoGetDeviceProperty(Pdo, DevicePropertyLocationInformation,
                                        sizeof(location) - sizeof(WCHAR), location, &length))) {
        return FALSE;
    }
    const WCHAR prefix[] = L"Port_#0002.";
    for (ULONG i = 0; prefix[i] != 0; ++i) {
        if (location[i] != prefix[i]) {
            return FALSE;
        }
    }
    return TRUE;
}

}  // namespace

extern "C" NTSTATUS CrasherAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
    UNREFERENCED_PARAMETER(DriverObject);
    if (OnPortTwo(Pdo)) {
        volatile LONG* nowhere = NULL;
        *nowhere = 1;
    }
    return STATUS_SUCCESS;
}

extern "C" void CrasherUnload(PDRIVER_OBJECT DriverObject)
{
    UNREFERENCED_PARAMETER(DriverObject);
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(RegistryPath);
    DriverObject->DriverExtension->AddDevice = CrasherAddDevice;
    DriverObject->DriverUnload = CrasherUnload;
    return STATUS_SUCCESS;
}
