// A class filter image that forgets pool: DriverEntry takes a 48-byte block (tag "Leak") that
// nothing frees, so its unload is a leak the loader reports. It attaches to no stack.
#include <ntddk.h>

extern "C" NTSTATUS LeakyAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
    UNREFERENCED_PARAMETER(DriverObject);
    UNREFERENCED_PARAMETER(Pdo);
    return STATUS_SUCCESS;
}

extern "C" void LeakyUnload(PDRIVER_OBJECT DriverObject)
{
    UNREFERENCED_PARAMETER(DriverObject);
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(RegistryPath);
    if (ExAllocatePoolWithTag(NonPagedPoolNx, 48, 'kaeL') == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    DriverObject->DriverExtension->AddDevice = LeakyAddDevice;
    DriverObject->DriverUnload = LeakyUnload;
    return STATUS_SUCCESS;
}
