#include "service_process/service_process.h"

namespace olmardc::service_process {

ServiceProcess::ServiceProcess(ps::Settings settings, ps::Observer observer,
                               winsim::user::TokenKind token, std::string imageName)
    : process_(std::make_unique<winsim::user::Process>(token, std::move(imageName)))
{
    // Its events are the process's handles: created on one of its threads.
    winsim::win32::ThreadScope scope(*process_, false);
    service_ = std::make_unique<ps::PolicyService>(std::move(settings), std::move(observer));
}

ServiceProcess::~ServiceProcess()
{
    {
        winsim::win32::ThreadScope scope(*process_, false);
        service_.reset();  // shut down: its threads have returned
    }
    winsim::win32::JoinThreads(*process_);
    process_.reset();
}

int32_t StatusFromWin32(Error error)
{
    if (error == 0) {
        return 0;
    }
    return int32_t(0xC0070000u | (error & 0xFFFF));
}

}  // namespace olmardc::service_process
