// The registry, setup-class and service-manager functions of the Win32 subset: parameter
// checks and results as Microsoft documents them, on the kernel side in advapi_kernel.cpp.
#include "include/windows.h"
#include "include/setupapi.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "advapi_bridge.h"
#include "bridge.h"

#define WINSIM_WIN32_EXPORT __attribute__((visibility("default")))

namespace detail = winsim::win32::detail;

static_assert(sizeof(SERVICE_STATUS) == sizeof(detail::ServiceState), "SERVICE_STATUS layout");

namespace {

// The functions that report through GetLastError: FALSE (or null) and the error, or TRUE.
BOOL Report(detail::Error error)
{
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

template <class Handle> Handle ReportHandle(detail::Error error, void* handle)
{
    SetLastError(error);
    return error == ERROR_SUCCESS ? static_cast<Handle>(handle) : nullptr;
}

std::u16string Text(LPCWSTR text)
{
    return text == nullptr ? std::u16string() : std::u16string(text);
}

}  // namespace

extern "C" {

WINSIM_WIN32_EXPORT LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions,
                                                 REGSAM samDesired, PHKEY phkResult)
{
    detail::RequireProcess("RegOpenKeyExW");
    if (phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    (void)ulOptions;  // REG_OPTION_OPEN_LINK: the hive has no links to open
    void* key = nullptr;
    detail::Error error = detail::RegOpen(hKey, lpSubKey, samDesired, &key);
    *phkResult = error == ERROR_SUCCESS ? static_cast<HKEY>(key) : nullptr;
    return LSTATUS(error);
}

WINSIM_WIN32_EXPORT LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved,
                                                   LPWSTR lpClass, DWORD dwOptions,
                                                   REGSAM samDesired,
                                                   const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                                   PHKEY phkResult, LPDWORD lpdwDisposition)
{
    detail::RequireProcess("RegCreateKeyExW");
    (void)lpClass;
    (void)lpSecurityAttributes;  // the hive keeps no descriptors
    if (lpSubKey == nullptr || Reserved != 0 || phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    void* key = nullptr;
    bool created = false;
    detail::Error error = detail::RegCreate(hKey, lpSubKey, dwOptions, samDesired, &key, &created);
    *phkResult = error == ERROR_SUCCESS ? static_cast<HKEY>(key) : nullptr;
    if (error == ERROR_SUCCESS && lpdwDisposition != nullptr) {
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return LSTATUS(error);
}

WINSIM_WIN32_EXPORT LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName,
                                                    LPDWORD lpReserved, LPDWORD lpType,
                                                    LPBYTE lpData, LPDWORD lpcbData)
{
    detail::RequireProcess("RegQueryValueExW");
    // lpcbData may be NULL only when lpData is.
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    uint32_t type = 0;
    std::vector<uint8_t> data;
    detail::Error error = detail::RegQuery(hKey, lpValueName, &type, &data);
    if (error != ERROR_SUCCESS) {
        return LSTATUS(error);
    }
    if (lpType != nullptr) {
        *lpType = type;
    }
    if (lpcbData == nullptr) {
        return ERROR_SUCCESS;
    }
    DWORD size = DWORD(data.size());
    if (lpData != nullptr) {
        if (*lpcbData < size) {
            *lpcbData = size;  // the buffer's contents are undefined; nothing is copied
            return ERROR_MORE_DATA;
        }
        std::memcpy(lpData, data.data(), size);
    }
    *lpcbData = size;
    return ERROR_SUCCESS;
}

WINSIM_WIN32_EXPORT LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved,
                                                  DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    detail::RequireProcess("RegSetValueExW");
    if (Reserved != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (lpData == nullptr && cbData != 0) {
        return ERROR_NOACCESS;
    }
    return LSTATUS(detail::RegSet(hKey, lpValueName, dwType, lpData, cbData));
}

WINSIM_WIN32_EXPORT LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName)
{
    detail::RequireProcess("RegDeleteValueW");
    return LSTATUS(detail::RegDeleteValue(hKey, lpValueName));
}

WINSIM_WIN32_EXPORT LSTATUS WINAPI RegCloseKey(HKEY hKey)
{
    detail::RequireProcess("RegCloseKey");
    return LSTATUS(detail::RegClose(hKey));
}

WINSIM_WIN32_EXPORT HKEY WINAPI SetupDiOpenClassRegKeyExW(const GUID* ClassGuid, REGSAM samDesired,
                                                          DWORD Flags, PCWSTR MachineName,
                                                          PVOID Reserved)
{
    detail::RequireProcess("SetupDiOpenClassRegKeyExW");
    HKEY failed = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    if (Reserved != nullptr || (Flags != DIOCR_INSTALLER && Flags != DIOCR_INTERFACE)) {
        SetLastError(Reserved != nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_FLAGS);
        return failed;
    }
    if (MachineName != nullptr && *MachineName != u'\0') {
        SetLastError(ERROR_INVALID_COMPUTERNAME);  // remote access is gone since Windows 8
        return failed;
    }
    std::u16string path = Flags == DIOCR_INSTALLER
                              ? u"SYSTEM\\CurrentControlSet\\Control\\Class"
                              : u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses";
    if (ClassGuid != nullptr) {
        char text[40];
        std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                      unsigned(ClassGuid->Data1), ClassGuid->Data2, ClassGuid->Data3,
                      ClassGuid->Data4[0], ClassGuid->Data4[1], ClassGuid->Data4[2],
                      ClassGuid->Data4[3], ClassGuid->Data4[4], ClassGuid->Data4[5],
                      ClassGuid->Data4[6], ClassGuid->Data4[7]);
        path += u"\\";
        for (const char* c = text; *c != '\0'; ++c) {
            path += char16_t(*c);
        }
    }
    void* key = nullptr;
    detail::Error error = detail::RegOpen(HKEY_LOCAL_MACHINE, path.c_str(), samDesired, &key);
    if (error == ERROR_FILE_NOT_FOUND) {
        error = ERROR_INVALID_CLASS;  // the key is not created: no such class installed
    }
    SetLastError(error);
    return error == ERROR_SUCCESS ? static_cast<HKEY>(key) : failed;
}

WINSIM_WIN32_EXPORT SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName,
                                                    DWORD dwDesiredAccess)
{
    detail::RequireProcess("OpenSCManagerW");
    if (lpMachineName != nullptr && *lpMachineName != u'\0') {
        SetLastError(ERROR_INVALID_COMPUTERNAME);  // one machine only
        return nullptr;
    }
    if (lpDatabaseName != nullptr && Text(lpDatabaseName) != SERVICES_ACTIVE_DATABASEW) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    void* manager = nullptr;
    detail::Error error = detail::ScOpenManager(dwDesiredAccess, &manager);
    return ReportHandle<SC_HANDLE>(error, manager);
}

WINSIM_WIN32_EXPORT SC_HANDLE WINAPI CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName,
                                                    LPCWSTR lpDisplayName, DWORD dwDesiredAccess,
                                                    DWORD dwServiceType, DWORD dwStartType,
                                                    DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                                                    LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                                                    LPCWSTR lpDependencies,
                                                    LPCWSTR lpServiceStartName, LPCWSTR lpPassword)
{
    detail::RequireProcess("CreateServiceW");
    (void)lpPassword;  // accounts are not modelled
    if (lpdwTagId != nullptr) {
        *lpdwTagId = 0;  // tags order boot and system start drivers only
    }
    if (lpServiceName == nullptr) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    detail::ServiceConfig config;
    config.name = lpServiceName;
    config.displayName = Text(lpDisplayName);
    config.imagePath = Text(lpBinaryPathName);
    config.group = Text(lpLoadOrderGroup);
    config.startName = Text(lpServiceStartName);
    config.type = dwServiceType;
    config.start = dwStartType;
    config.errorControl = dwErrorControl;
    for (LPCWSTR d = lpDependencies; d != nullptr && *d != u'\0'; d += Text(d).size() + 1) {
        config.dependencies.push_back(d);
    }
    void* service = nullptr;
    detail::Error error = detail::ScCreate(hSCManager, config, dwDesiredAccess, &service);
    return ReportHandle<SC_HANDLE>(error, service);
}

WINSIM_WIN32_EXPORT SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName,
                                                  DWORD dwDesiredAccess)
{
    detail::RequireProcess("OpenServiceW");
    void* service = nullptr;
    detail::Error error = detail::ScOpen(hSCManager, lpServiceName, dwDesiredAccess, &service);
    return ReportHandle<SC_HANDLE>(error, service);
}

WINSIM_WIN32_EXPORT BOOL WINAPI DeleteService(SC_HANDLE hService)
{
    detail::RequireProcess("DeleteService");
    return Report(detail::ScDelete(hService));
}

WINSIM_WIN32_EXPORT BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject)
{
    detail::RequireProcess("CloseServiceHandle");
    return Report(detail::ScClose(hSCObject));
}

WINSIM_WIN32_EXPORT BOOL WINAPI ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel,
                                                      LPVOID lpInfo)
{
    detail::RequireProcess("ChangeServiceConfig2W");
    if (dwInfoLevel != SERVICE_CONFIG_DESCRIPTION) {
        return Report(ERROR_INVALID_LEVEL);
    }
    if (lpInfo == nullptr) {
        return Report(ERROR_INVALID_ADDRESS);
    }
    auto* description = static_cast<SERVICE_DESCRIPTIONW*>(lpInfo);
    return Report(detail::ScSetDescription(hService, description->lpDescription));
}

WINSIM_WIN32_EXPORT BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs,
                                              LPCWSTR* lpServiceArgVectors)
{
    detail::RequireProcess("StartServiceW");
    (void)dwNumServiceArgs;  // ServiceMain gets the service's name alone
    (void)lpServiceArgVectors;
    return Report(detail::ScStart(hService));
}

WINSIM_WIN32_EXPORT BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl,
                                               LPSERVICE_STATUS lpServiceStatus)
{
    detail::RequireProcess("ControlService");
    if (lpServiceStatus == nullptr) {
        return Report(ERROR_INVALID_ADDRESS);
    }
    detail::ServiceState status{};
    detail::Error error = detail::ScControl(hService, dwControl, &status);
    std::memcpy(lpServiceStatus, &status, sizeof status);
    return Report(error);
}

WINSIM_WIN32_EXPORT BOOL WINAPI QueryServiceStatus(SC_HANDLE hService,
                                                   LPSERVICE_STATUS lpServiceStatus)
{
    detail::RequireProcess("QueryServiceStatus");
    if (lpServiceStatus == nullptr) {
        return Report(ERROR_INVALID_ADDRESS);
    }
    detail::ServiceState status{};
    detail::Error error = detail::ScQuery(hService, &status);
    if (error == ERROR_SUCCESS) {
        std::memcpy(lpServiceStatus, &status, sizeof status);
    }
    return Report(error);
}

}  // extern "C"

namespace {

// ServiceMain's thread: the service's name as its one argument, as the manager passes it.
struct MainStart {
    LPSERVICE_MAIN_FUNCTIONW main;
    std::u16string name;
    HANDLE thread = nullptr;
};

DWORD WINAPI RunServiceMain(LPVOID parameter)
{
    auto* start = static_cast<MainStart*>(parameter);
    LPWSTR argv[] = {start->name.data(), nullptr};
    start->main(1, argv);
    return 0;
}

void StartMainThread(const char16_t* name, void* context)
{
    auto* start = static_cast<MainStart*>(context);
    start->name = name;
    start->thread = ::CreateThread(nullptr, 0, RunServiceMain, start, 0, nullptr);
}

}  // namespace

extern "C" {

WINSIM_WIN32_EXPORT BOOL WINAPI
StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable)
{
    detail::RequireProcess("StartServiceCtrlDispatcherW");
    if (lpServiceStartTable == nullptr || lpServiceStartTable[0].lpServiceProc == nullptr) {
        return Report(ERROR_INVALID_PARAMETER);
    }
    MainStart start{lpServiceStartTable[0].lpServiceProc, {}};
    detail::Error error = detail::ScDispatch(StartMainThread, &start);
    if (start.thread != nullptr) {
        // The process would end with its last service; here its ServiceMain thread is
        // waited for instead, so that nothing of it outlives the dispatcher.
        WaitForSingleObject(start.thread, INFINITE);
        CloseHandle(start.thread);
    }
    return Report(error);
}

WINSIM_WIN32_EXPORT SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(
    LPCWSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc, LPVOID lpContext)
{
    detail::RequireProcess("RegisterServiceCtrlHandlerExW");
    if (lpHandlerProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* handle = nullptr;
    detail::Error error = detail::ScRegisterHandler(
        lpServiceName, reinterpret_cast<detail::Handler>(reinterpret_cast<void*>(lpHandlerProc)),
        lpContext, &handle);
    return ReportHandle<SERVICE_STATUS_HANDLE>(error, handle);
}

WINSIM_WIN32_EXPORT BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus,
                                                 LPSERVICE_STATUS lpServiceStatus)
{
    detail::RequireProcess("SetServiceStatus");
    if (lpServiceStatus == nullptr) {
        return Report(ERROR_INVALID_ADDRESS);
    }
    detail::ServiceState status{};
    std::memcpy(&status, lpServiceStatus, sizeof status);
    return Report(detail::ScSetStatus(hServiceStatus, status));
}

}  // extern "C"
