// What a service thread does after a get-request failed: whether to pend another, and how long
// to wait first; and how a failure reads in the service's log.
#include <algorithm>
#include <cstdio>

#include "service_protocol/service_protocol.h"
#include "service_protocol/win32_support.h"

// Documented values that not every <windows.h> defines.
#ifndef ERROR_DEVICE_REMOVED
#define ERROR_DEVICE_REMOVED 1617L
#endif
#ifndef ERROR_NO_SUCH_DEVICE
#define ERROR_NO_SUCH_DEVICE 433L
#endif

namespace olmardc::service_protocol {
namespace {

struct Named {
    Error error;
    const char* name;
};

#define OLMARDC_NAMED(e)                                                                           \
    Named                                                                                          \
    {                                                                                              \
        e, #e                                                                                      \
    }
constexpr Named kNames[] = {
    OLMARDC_NAMED(ERROR_SUCCESS),
    OLMARDC_NAMED(ERROR_INVALID_FUNCTION),
    OLMARDC_NAMED(ERROR_FILE_NOT_FOUND),
    OLMARDC_NAMED(ERROR_PATH_NOT_FOUND),
    OLMARDC_NAMED(ERROR_ACCESS_DENIED),
    OLMARDC_NAMED(ERROR_INVALID_HANDLE),
    OLMARDC_NAMED(ERROR_NOT_ENOUGH_MEMORY),
    OLMARDC_NAMED(ERROR_INVALID_DATA),
    OLMARDC_NAMED(ERROR_OUTOFMEMORY),
    OLMARDC_NAMED(ERROR_BAD_UNIT),
    OLMARDC_NAMED(ERROR_BAD_COMMAND),
    OLMARDC_NAMED(ERROR_GEN_FAILURE),
    OLMARDC_NAMED(ERROR_SHARING_VIOLATION),
    OLMARDC_NAMED(ERROR_NOT_SUPPORTED),
    OLMARDC_NAMED(ERROR_DEV_NOT_EXIST),
    OLMARDC_NAMED(ERROR_INVALID_PARAMETER),
    OLMARDC_NAMED(ERROR_SEM_TIMEOUT),
    OLMARDC_NAMED(ERROR_INSUFFICIENT_BUFFER),
    OLMARDC_NAMED(ERROR_BUSY),
    OLMARDC_NAMED(ERROR_MORE_DATA),
    OLMARDC_NAMED(ERROR_MR_MID_NOT_FOUND),
    OLMARDC_NAMED(ERROR_NO_SUCH_DEVICE),
    OLMARDC_NAMED(ERROR_OPERATION_ABORTED),
    OLMARDC_NAMED(ERROR_IO_INCOMPLETE),
    OLMARDC_NAMED(ERROR_IO_PENDING),
    OLMARDC_NAMED(ERROR_DEVICE_NOT_CONNECTED),
    OLMARDC_NAMED(ERROR_NOT_FOUND),
    OLMARDC_NAMED(ERROR_CANCELLED),
    OLMARDC_NAMED(ERROR_NO_SYSTEM_RESOURCES),
    OLMARDC_NAMED(ERROR_TIMEOUT),
    OLMARDC_NAMED(ERROR_DEVICE_REMOVED),
};
#undef OLMARDC_NAMED

}  // namespace

const char* ErrorName(Error error)
{
    for (const Named& n : kNames) {
        if (n.error == error) {
            return n.name;
        }
    }
    return nullptr;
}

std::string ErrorText(Error error)
{
    std::string text = "error " + std::to_string(error);
    if (const char* name = ErrorName(error)) {
        text += " (";
        text += name;
        text += ')';
    }
    return text;
}

bool WorthPendingAgain(Error error)
{
    switch (error) {
    // The channel is gone: the handle closed or never valid (ERROR_INVALID_HANDLE), the
    // control device deleted or its stack removed, the driver unloading (ERROR_FILE_NOT_FOUND,
    // ERROR_DEV_NOT_EXIST, ERROR_DEVICE_NOT_CONNECTED, ERROR_DEVICE_REMOVED, and
    // ERROR_BAD_COMMAND for a device no longer in a state to serve), the process ending
    // (ERROR_ACCESS_DENIED, as a pending delete also reads).
    case ERROR_INVALID_HANDLE:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_BAD_COMMAND:
    // The driver refuses the request as such: the same request pended again gets the same
    // answer (too small a buffer, a code it does not serve, access the handle lacks).
    case ERROR_INSUFFICIENT_BUFFER:
    case ERROR_INVALID_FUNCTION:
    case ERROR_ACCESS_DENIED:
        return false;
    default:
        return true;
    }
}

std::chrono::milliseconds RetryDelay::Next()
{
    std::chrono::milliseconds delay = next_;
    next_ = std::min(next_ * 2, kMax);
    return delay;
}

bool WaitBeforeRetry(void* stop, std::chrono::milliseconds delay)
{
    return WaitForSingleObject(static_cast<HANDLE>(stop), DWORD(delay.count())) == WAIT_TIMEOUT;
}

}  // namespace olmardc::service_protocol
