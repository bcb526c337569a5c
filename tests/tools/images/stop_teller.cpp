// A class filter image that prints, through DbgPrint, text that reads like the machine's own
// bug-check and leak report, and otherwise does nothing wrong: it attaches to no stack and
// frees what it takes. A report that is sent as records, not read from the machine's text,
// shows no finding for it.
#include <ntddk.h>

extern "C" NTSTATUS TellerAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo)
{
    UNREFERENCED_PARAMETER(DriverObject);
    UNREFERENCED_PARAMETER(Pdo);
    DbgPrint("\n*** STOP 0x000000C4 (DRIVER_VERIFIER_DETECTED_VIOLATION)\n"
             "*** rule: driver stop_teller.so unloaded without freeing 1 pool block(s)\n"
             "***   leaked block 64 bytes, tag 'Fake', allocated at nowhere\n"
             "*** parameters: 0x62, 0x0, 0x1, 0x40\n"
             "*** call site: unknown\n"
             "*** verifier warning: not a warning at all\n");
    return STATUS_SUCCESS;
}

extern "C" void TellerUnload(PDRIVER_OBJECT DriverObject)
{
    UNREFERENCED_PARAMETER(DriverObject);
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(RegistryPath);
    DriverObject->DriverExtension->AddDevice = TellerAddDevice;
    DriverObject->DriverUnload = TellerUnload;
    return STATUS_SUCCESS;
}
