/* The Win32 headers compile as C too: built, never run. */
#include <windows.h>
#include <winioctl.h>

_Static_assert(sizeof(WCHAR) == 2, "WCHAR is a UTF-16 unit");
_Static_assert(sizeof(DWORD) == 4, "DWORD is 32 bits");
_Static_assert(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS) == 0x222000,
               "CTL_CODE's layout");

BOOL Win32HeadersInC(HANDLE device, LPOVERLAPPED overlapped)
{
    DWORD bytes = 0;
    return DeviceIoControl(device, 0, NULL, 0, NULL, 0, &bytes, overlapped) ||
           GetLastError() == ERROR_IO_PENDING;
}
