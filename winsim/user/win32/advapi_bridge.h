// Between the registry, setup and service-manager functions (api_advapi.cpp, in winsim_win32,
// which sees <windows.h>) and the simulated kernel (advapi_kernel.cpp, in winsim_kernel, which
// sees the hive and the processes): as in bridge.h, no translation unit includes both sets of
// headers. Every call
// returns a Win32 error code (0 for success); the Win32 side hands it back as an LSTATUS or
// through SetLastError.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winsim/api.h"

namespace winsim::win32::detail {

using Error = uint32_t;

// Registry. Root is a key handle of the calling process or a predefined key value.
WINSIM_API Error RegOpen(void* root, const char16_t* subKey, uint32_t desired, void** key);
WINSIM_API Error RegCreate(void* root, const char16_t* subKey, uint32_t options, uint32_t desired,
                           void** key, bool* created);
// The value's type and data; 2 (ERROR_FILE_NOT_FOUND) when the key has no such value.
WINSIM_API Error RegQuery(void* key, const char16_t* name, uint32_t* type,
                          std::vector<uint8_t>* data);
WINSIM_API Error RegSet(void* key, const char16_t* name, uint32_t type, const uint8_t* data,
                        uint32_t size);
WINSIM_API Error RegDeleteValue(void* key, const char16_t* name);
WINSIM_API Error RegClose(void* key);

// The service control manager. Handles are the manager's own (not kernel handles).
WINSIM_API Error ScOpenManager(uint32_t desired, void** manager);
struct ServiceConfig {
    std::u16string name, displayName, imagePath, group, startName;
    std::vector<std::u16string> dependencies;
    uint32_t type = 0, start = 0, errorControl = 0;
};
WINSIM_API Error ScCreate(void* manager, const ServiceConfig& config, uint32_t desired,
                          void** service);
WINSIM_API Error ScOpen(void* manager, const char16_t* name, uint32_t desired, void** service);
WINSIM_API Error ScDelete(void* service);
WINSIM_API Error ScClose(void* handle);
WINSIM_API Error ScSetDescription(void* service, const char16_t* description);
WINSIM_API Error ScStart(void* service);

// SERVICE_STATUS's layout, field for field.
struct ServiceState {
    uint32_t type, state, accepted, win32Exit, specificExit, checkPoint, waitHint;
};
WINSIM_API Error ScControl(void* service, uint32_t control, ServiceState* status);
WINSIM_API Error ScQuery(void* service, ServiceState* status);

// The dispatcher: Main runs once on a new thread of the calling process with the service's
// name; the call returns once the service has reported SERVICE_STOPPED.
using ServiceMain = void (*)(const char16_t* name, void* context);
WINSIM_API Error ScDispatch(ServiceMain main, void* context);
// LPHANDLER_FUNCTION_EX, which has this signature where WINAPI is empty.
using Handler = uint32_t (*)(uint32_t control, uint32_t eventType, void* eventData, void* context);
WINSIM_API Error ScRegisterHandler(const char16_t* name, Handler handler, void* context,
                                   void** statusHandle);
WINSIM_API Error ScSetStatus(void* statusHandle, const ServiceState& status);

}  // namespace winsim::win32::detail
