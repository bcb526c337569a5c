// GUIDs as text: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", as the registry and device
// interfaces spell them.
#include "rtl/strings.h"

namespace {

constexpr size_t kGuidTextLength = 38;  // characters, braces included

// Reads Digits hex digits at Text; false if any is not a hex digit.
bool ReadHex(const WCHAR* text, size_t digits, ULONGLONG& value)
{
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
        WCHAR c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        value = value << 4 | digit;
    }
    return true;
}

// Writes Value as Digits upper-case hex digits at Text, most significant first.
WCHAR* WriteHex(WCHAR* text, ULONGLONG value, size_t digits)
{
    for (size_t i = digits; i-- > 0;) {
        text[i] = static_cast<WCHAR>("0123456789ABCDEF"[value & 0xF]);
        value >>= 4;
    }
    return text + digits;
}

}  // namespace

NTKERNELAPI NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString)
{
    if (auto fault = winsim::faults::ShouldFail("RtlStringFromGUID", WINSIM_CALLER())) {
        return *fault;
    }
    // Written digit by digit: every device description asks for one, and a formatted print
    // costs several times the rest of the routine.
    auto* buffer =
        static_cast<PWCH>(winsim::pool::Allocate(PagedPool, (kGuidTextLength + 1) * sizeof(WCHAR),
                                                 winsim::rtl::kStringTag, WINSIM_CALLER()));
    if (buffer == NULL) {
        return STATUS_NO_MEMORY;
    }
    WCHAR* out = buffer;
    *out++ = L'{';
    out = WriteHex(out, Guid.Data1, 8);
    *out++ = L'-';
    out = WriteHex(out, Guid.Data2, 4);
    *out++ = L'-';
    out = WriteHex(out, Guid.Data3, 4);
    *out++ = L'-';
    out = WriteHex(out, Guid.Data4[0], 2);
    out = WriteHex(out, Guid.Data4[1], 2);
    *out++ = L'-';
    for (int i = 2; i < 8; ++i) {
        out = WriteHex(out, Guid.Data4[i], 2);
    }
    *out++ = L'}';
    *out = UNICODE_NULL;
    GuidString->Buffer = buffer;
    GuidString->Length = kGuidTextLength * sizeof(WCHAR);
    GuidString->MaximumLength = (kGuidTextLength + 1) * sizeof(WCHAR);
    return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid)
{
    if (GuidString == NULL || GuidString->Buffer == NULL ||
        GuidString->Length != kGuidTextLength * sizeof(WCHAR)) {
        return STATUS_INVALID_PARAMETER;
    }
    const WCHAR* s = GuidString->Buffer;
    if (s[0] != '{' || s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-' ||
        s[37] != '}') {
        return STATUS_INVALID_PARAMETER;
    }
    ULONGLONG data1, data2, data3, clock, node;
    if (!ReadHex(s + 1, 8, data1) || !ReadHex(s + 10, 4, data2) || !ReadHex(s + 15, 4, data3) ||
        !ReadHex(s + 20, 4, clock) || !ReadHex(s + 25, 12, node)) {
        return STATUS_INVALID_PARAMETER;
    }
    Guid->Data1 = static_cast<ULONG>(data1);
    Guid->Data2 = static_cast<USHORT>(data2);
    Guid->Data3 = static_cast<USHORT>(data3);
    Guid->Data4[0] = static_cast<UCHAR>(clock >> 8);
    Guid->Data4[1] = static_cast<UCHAR>(clock);
    for (int i = 0; i < 6; ++i) {
        Guid->Data4[2 + i] = static_cast<UCHAR>(node >> (8 * (5 - i)));
    }
    return STATUS_SUCCESS;
}
