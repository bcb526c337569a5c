// Console control handlers: SetConsoleCtrlHandler and the host's console events. The
// handler lists are kept by process id, on the Win32 side only.
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "include/windows.h"
#include "bridge.h"
#include "winsim/win32_console.h"
#include "winsim/win32_host.h"

#define WINSIM_WIN32_EXPORT __attribute__((visibility("default")))

namespace {

std::mutex gLock;  // guards gHandlers
std::map<DWORD, std::vector<PHANDLER_ROUTINE>>& Handlers()
{
    static auto* handlers = new std::map<DWORD, std::vector<PHANDLER_ROUTINE>>;
    return *handlers;
}

}  // namespace

extern "C" WINSIM_WIN32_EXPORT BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine,
                                                                 BOOL Add)
{
    winsim::win32::detail::RequireProcess("SetConsoleCtrlHandler");
    if (HandlerRoutine == nullptr) {
        return TRUE;  // ignoring Ctrl+C: nothing to ignore without a console
    }
    std::lock_guard lock(gLock);
    auto& list = Handlers()[GetCurrentProcessId()];
    if (Add) {
        list.push_back(HandlerRoutine);
        return TRUE;
    }
    auto it = std::find(list.rbegin(), list.rend(), HandlerRoutine);
    if (it == list.rend()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    list.erase(std::next(it).base());
    return TRUE;
}

namespace winsim::win32 {

bool SendConsoleControl(user::Process& process, uint32_t event)
{
    uint32_t handled = RunOnThread(process, [event]() -> uint32_t {
        std::vector<PHANDLER_ROUTINE> list;
        {
            std::lock_guard lock(gLock);
            list = Handlers()[GetCurrentProcessId()];
        }
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            if ((*it)(event)) {
                return 1;
            }
        }
        return 0;
    });
    return handled != 0;
}

}  // namespace winsim::win32
