// Simulated user-mode processes and threads: a host thread joins a process with a Thread
// guard (its _ETHREAD points at the process), and leaves it through thread exit.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "io/file.h"
#include "ke/dispatcher.h"
#include "ps/process.h"
#include "winsim/user.h"

namespace winsim::user {
namespace {

std::atomic<long long> gCancelWaitMs{5000};
thread_local std::shared_ptr<Process::State> tRecord;  // the Thread guard's process, if any

[[noreturn]] void HostMisuse(const char* what)
{
    std::fprintf(stderr, "\n*** winsim::user: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

_ETHREAD* Self()
{
    return CONTAINING_RECORD(ke::CurrentThread(), _ETHREAD, Tcb);
}

}  // namespace

std::chrono::milliseconds CancelWaitLimit()
{
    return std::chrono::milliseconds(gCancelWaitMs.load());
}

struct Process::State {
    State(TokenKind token, std::string imageName) : process(std::move(imageName), token) {}
    ps::Process process;
};

Process::Process(TokenKind token, std::string imageName)
    : state_(std::make_shared<State>(token, std::move(imageName)))
{
}

Process::~Process()
{
    ps::Process& process = state_->process;
    process.terminated = true;
    {
        // Held across the rundown so that none of these threads can leave meanwhile.
        std::lock_guard lock(process.ThreadLock());
        for (PETHREAD thread : process.Threads()) {
            io::RundownThreadIo(thread, CancelWaitLimit());
        }
    }
    // The handles' IRP_MJ_CLEANUP and IRP_MJ_CLOSE run in the exiting process's context.
    ps::StackAttach attach(process);
    for (const auto& [handle, entry] : process.Handles().Entries()) {
        process.Handles().Close(handle);
    }
}

PEPROCESS Process::Object() const
{
    return state_->process.Object();
}

ULONG_PTR Process::Id() const
{
    return state_->process.Id();
}

TokenKind Process::Token() const
{
    return state_->process.Token().kind;
}

size_t Process::HandleCount() const
{
    return state_->process.Handles().Count();
}

std::optional<ACCESS_MASK> Process::GrantedAccess(HANDLE handle) const
{
    auto entry = state_->process.Handles().Find(handle);
    return entry ? std::optional<ACCESS_MASK>(entry->granted) : std::nullopt;
}

Thread::Thread(Process& process) : Thread(process.state_) {}

Thread::Thread(std::shared_ptr<Process::State> process)
    : process_(std::move(process)), owner_(std::this_thread::get_id())
{
    if (Self()->Process != nullptr) {
        HostMisuse("a Thread guard on a host thread that is a process's thread already");
    }
    ps::AttachCurrentThread(&process_->process);
    tRecord = process_;
}

std::shared_ptr<Process::State> CurrentProcessRecord()
{
    return tRecord;
}

Thread::~Thread()
{
    if (std::this_thread::get_id() != owner_) {
        HostMisuse("a Thread guard ended on another host thread than the one it registered");
    }
    io::RundownThreadIo(Self(), CancelWaitLimit());
    ps::AttachCurrentThread(nullptr);
    tRecord.reset();
}

NTSTATUS Thread::Enter() const
{
    if (std::this_thread::get_id() != owner_) {
        HostMisuse("a Thread's calls come from the host thread it registered");
    }
    return process_->process.terminated ? STATUS_PROCESS_IS_TERMINATING : STATUS_SUCCESS;
}

void SetCancelWaitLimit(std::chrono::milliseconds limit)
{
    gCancelWaitMs = limit.count();
}

}  // namespace winsim::user
