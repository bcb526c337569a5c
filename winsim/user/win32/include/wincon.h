/*
 * Console control handlers of the simulated machine's Win32 API (kernel32), as Microsoft
 * documents SetConsoleCtrlHandler. Included by <windows.h>.
 *
 * There is no console: the host raises a console event for a process
 * (winsim::win32::SendConsoleControl in winsim/win32_console.h), and the process's
 * handlers run on a new thread of the process, the last registered first, until one returns
 * TRUE. A process that handles none is not ended (the default handler's ExitProcess is not
 * modelled); the host call says it went unhandled.
 */
#ifndef WINSIM_WIN32_WINCON_H
#define WINSIM_WIN32_WINCON_H

#include "windows.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6

typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD CtrlType);

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

#ifdef __cplusplus
}
#endif

#endif /* WINSIM_WIN32_WINCON_H */
