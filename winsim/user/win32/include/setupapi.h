/*
 * The device installation functions of the simulated machine's Win32 API (setupapi) that
 * this project's installer calls, as Microsoft documents them. Not included by <windows.h>
 * (as on Windows, a program includes <setupapi.h> itself).
 *
 * The setup class keys are HKLM\SYSTEM\CurrentControlSet\Control\Class\{guid} and the
 * interface class keys HKLM\SYSTEM\CurrentControlSet\Control\DeviceClasses\{guid}, where
 * Windows keeps them; access to them is the registry's (see <winreg.h>). Remote machines
 * are not modelled.
 */
#ifndef WINSIM_WIN32_SETUPAPI_H
#define WINSIM_WIN32_SETUPAPI_H

#include "windows.h"
#include "winreg.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID {
    DWORD Data1; /* unsigned long on Windows, 32 bits there */
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID;
#endif

/* SetupDiOpenClassRegKeyExW's Flags. */
#define DIOCR_INSTALLER 0x00000001
#define DIOCR_INTERFACE 0x00000002

/* The setup API's own errors (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | code). */
#define ERROR_INVALID_CLASS 0xE0000209L
#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004L
#endif
#ifndef ERROR_INVALID_COMPUTERNAME
#define ERROR_INVALID_COMPUTERNAME 1210L
#endif

HKEY WINAPI SetupDiOpenClassRegKeyExW(const GUID* ClassGuid, REGSAM samDesired, DWORD Flags,
                                      PCWSTR MachineName, PVOID Reserved);

#ifdef __cplusplus
}
#endif

#endif /* WINSIM_WIN32_SETUPAPI_H */
