// Logging: one ETW event per message, named after its level, through TraceLogging.
#include "olmardc.h"
#include "diag/diagnostics.h"

namespace {

// Writes the message as the event of Level when a session enables that event's ETW level.
void WriteEvent(LONG Level, PCSTR Text)
{
    switch (Level) {
    case LogDebug:
        TraceLoggingWrite(TraceProvider, "OlmarDebugLog", TraceLoggingLevel(5),
                          TraceLoggingString(Text, "ol_krnl_log_msg"));
        break;
    case LogInfo:
        TraceLoggingWrite(TraceProvider, "OlmarInfoLog", TraceLoggingLevel(4),
                          TraceLoggingString(Text, "ol_krnl_log_msg"));
        break;
    case LogWarning:
        TraceLoggingWrite(TraceProvider, "OlmarWarningLog", TraceLoggingLevel(3),
                          TraceLoggingString(Text, "ol_krnl_log_msg"));
        break;
    case LogError:
        TraceLoggingWrite(TraceProvider, "OlmarErrorLog", TraceLoggingLevel(2),
                          TraceLoggingString(Text, "ol_krnl_log_msg"));
        break;
    case LogCritical:
        TraceLoggingWrite(TraceProvider, "OlmarCriticalLog", TraceLoggingLevel(1),
                          TraceLoggingString(Text, "ol_krnl_log_msg"));
        break;
    default:
        break;  // formatted, but no event belongs to this level
    }
}

}  // namespace

// The cached LogBuffer is handed over by atomic exchange: one message at a time owns it,
// messages logged meanwhile use a buffer of their own, and at most one stays cached.
extern "C" void OlmarDcLog(LONG Level, PCSTR Format, ...)
{
    if (Level < CurrentLogLevel) {
        return;
    }
    PCHAR buffer = static_cast<PCHAR>(InterlockedExchangePointer(&LogBuffer, NULL));
    if (buffer == NULL) {
        buffer = static_cast<PCHAR>(
            ExAllocatePoolWithTag(NonPagedPoolNx, OLMARDC_LOG_BUFFER_SIZE, OLMARDC_TAG_LOG));
        if (buffer == NULL) {
            return;
        }
    }
    RtlZeroMemory(buffer, OLMARDC_LOG_BUFFER_SIZE);

    va_list arguments;
    va_start(arguments, Format);
    int length = _vsnprintf(buffer, OLMARDC_LOG_BUFFER_SIZE - 1, Format, arguments);
    va_end(arguments);

    if (length < 0 || length >= OLMARDC_LOG_BUFFER_SIZE - 1) {
        // Too long for 511 characters: dropped whole (511 exactly fits).
        buffer[OLMARDC_LOG_BUFFER_SIZE - 1] = '\0';
        if (length == OLMARDC_LOG_BUFFER_SIZE - 1) {
            WriteEvent(Level, buffer);
        }
    } else {
        WriteEvent(Level, buffer);
    }

    PVOID previous = InterlockedExchangePointer(&LogBuffer, buffer);
    if (previous != NULL) {
        ExFreePool(previous);
    }
}

extern "C" NTSTATUS OlmarDcRegisterTraceProvider(void)
{
    return TraceLoggingRegister(TraceProvider);
}

extern "C" void OlmarDcUnregisterTraceProvider(void)
{
    TraceLoggingUnregister(TraceProvider);
}

// KernelLogLevel is taken only as a 4-byte REG_DWORD, without a range check.
extern "C" BOOLEAN OlmarDcReadLogLevel(void)
{
    HANDLE key = OlmarDcOpenKey(L"\\Registry\\Machine\\SOFTWARE\\Corvane\\olmar\\config");
    if (key == NULL) {
        return TRUE;
    }
    UNICODE_STRING name = RTL_CONSTANT_STRING(L"KernelLogLevel");
    ULONG buffer[5] = {0};  // 20 bytes: the 12-byte header and the data
    ULONG resultLength = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer,
                                      sizeof(buffer), &resultLength);
    PKEY_VALUE_PARTIAL_INFORMATION value = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if (NT_SUCCESS(status) && resultLength <= sizeof(buffer) && value->Type == REG_DWORD &&
        value->DataLength == sizeof(ULONG)) {
        CurrentLogLevel = *reinterpret_cast<LONG*>(value->Data);
    }
    ZwClose(key);
    return TRUE;
}
