// An image that reaches for a host routine through a weak reference: the link leaves it
// unresolved, and the host process would resolve it at load time around the export
// ledger. The loader refuses it like any other import the kernel does not export.
#include <ntddk.h>

extern "C" __attribute__((weak)) int puts(const char* text);

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(DriverObject);
    UNREFERENCED_PARAMETER(RegistryPath);
    if (puts != NULL) {
        puts("weak_import_driver: host routine reached");
    }
    return STATUS_SUCCESS;
}
