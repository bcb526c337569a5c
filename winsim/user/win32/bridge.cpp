// The simulated kernel's side of the Win32 functions: handles in the calling process's
// table, device requests through the I/O manager (io/file.h), and the Win32 waitable objects
// (events and threads).
//
// Win32 waits: every waitable object keeps its state under one lock, with the wake-up events
// of the threads waiting on it. A waiting thread registers its own kernel event with each
// object it waits on and blocks in a kernel wait on that event, so virtual time and
// auto-advance see it blocked (and its time-out runs on the machine's clock) as for any
// kernel wait; a signal sets the waiters' events, and they look again under the lock.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "io/file.h"
#include "ke/dispatcher.h"
#include "ps/process.h"
#include "se/security.h"
#include "bridge.h"
#include "winsim/clock.h"
#include "winsim/user.h"
#include "winsim/win32_host.h"

namespace winsim::user {
std::chrono::milliseconds CancelWaitLimit();  // process.cpp
}

namespace winsim::win32 {
namespace detail {
namespace {

[[noreturn]] void HostMisuse(const char* function, const char* what)
{
    std::fprintf(stderr, "\n*** winsim::win32: %s: %s\n", function, what);
    std::fflush(stderr);
    std::abort();
}

_ETHREAD* Self()
{
    return CONTAINING_RECORD(ke::CurrentThread(), _ETHREAD, Tcb);
}

// The lock of every Win32 waitable object's state and waiter list. Signals take it, then
// the dispatcher lock (KeSetEvent); nothing takes it under the dispatcher lock.
std::mutex gWaitLock;

class Waitable : public ob::Object {
public:
    // Under gWaitLock.
    virtual bool SignaledLocked() const = 0;
    // A satisfied wait's side effect (an auto-reset event resets).
    virtual void AcquireLocked() {}
    void WakeLocked()
    {
        for (KEVENT* waiter : waiters) {
            KeSetEvent(waiter, IO_NO_INCREMENT, FALSE);
        }
    }
    std::vector<KEVENT*> waiters;  // under gWaitLock
};

class Event final : public Waitable {
public:
    Event(bool manual, bool state) : manual_(manual), signaled_(state) {}
    std::string_view TypeName() const override { return "Event"; }
    bool SignaledLocked() const override { return signaled_; }
    void AcquireLocked() override
    {
        if (!manual_) {
            signaled_ = false;
        }
    }
    void Set()
    {
        ke::DeferredWakes wakes;  // woken once the lock is free, not into it
        std::lock_guard lock(gWaitLock);
        signaled_ = true;
        WakeLocked();
    }
    void Reset()
    {
        std::lock_guard lock(gWaitLock);
        signaled_ = false;
    }

private:
    const bool manual_;
    bool signaled_;
};

constexpr uint32_t kStillActive = 259;

class ThreadObject final : public Waitable {
public:
    std::string_view TypeName() const override { return "Thread"; }
    bool SignaledLocked() const override { return ended_; }
    void End(uint32_t code)
    {
        ke::DeferredWakes wakes;
        std::lock_guard lock(gWaitLock);
        exitCode_ = code;
        ended_ = true;
        WakeLocked();
    }
    uint32_t ExitCode() const
    {
        std::lock_guard lock(gWaitLock);
        return ended_ ? exitCode_ : kStillActive;
    }
    bool Ended() const
    {
        std::lock_guard lock(gWaitLock);
        return ended_;
    }

private:
    bool ended_ = false;
    uint32_t exitCode_ = kStillActive;
};

// Threads CreateThread started that are still running, by process record.
std::mutex gThreadsLock;
std::condition_variable gThreadsChanged;
std::map<const void*, size_t> gRunning;

// Requests with an OVERLAPPED in progress, by OVERLAPPED: what GetOverlappedResult waits
// on when the OVERLAPPED has no event.
std::mutex gRequestsLock;
std::unordered_map<const void*, io::RequestPtr> gRequests;

constexpr ULONG_PTR kEventHandleFlags = 1;
constexpr ACCESS_MASK kEventAllAccess = 0x1F0003;  // EVENT_ALL_ACCESS
constexpr ACCESS_MASK kThreadAllAccess =
    0x1FFFFF;  // THREAD_ALL_ACCESS  // OVERLAPPED.hEvent's low bit (no port)

ACCESS_MASK IoctlAccess(ULONG code)
{
    ULONG access = (code >> 14) & 3;
    return ((access & FILE_READ_ACCESS) ? FILE_READ_DATA : 0) |
           ((access & FILE_WRITE_ACCESS) ? FILE_WRITE_DATA : 0);
}

template <class T> NTSTATUS Reference(void* handle, std::shared_ptr<T>* object)
{
    return ob::ReferenceByHandle<T>(handle, 0, UserMode, object);
}

std::atomic_ref<uintptr_t> Field(uintptr_t& field)
{
    return std::atomic_ref<uintptr_t>(field);
}

LONGLONG AbsoluteDeadline(uint32_t milliseconds)
{
    // Rounded up to the 100 ns unit, so that a time-out never ends before its length passed.
    return ke::SystemTimeAtBoot() + (clock::Now().count() + 99) / 100 +
           LONGLONG(milliseconds) * 10000;
}

}  // namespace

void RequireProcess(const char* function)
{
    if (Self()->Process == nullptr) {
        HostMisuse(function, "called on a host thread bound to no simulated process "
                             "(winsim::win32::ThreadScope)");
    }
}

Status OpenDevice(const char16_t* path, uint32_t desiredAccess, uint32_t shareMode, bool overlapped,
                  void** handle)
{
    *handle = nullptr;
    std::u16string_view name(path);
    std::u16string nt;
    for (std::u16string_view prefix : {u"\\\\.\\", u"\\\\?\\"}) {
        if (name.starts_with(prefix) && name.size() > prefix.size()) {
            nt = u"\\??\\" + std::u16string(name.substr(prefix.size()));
        }
    }
    if (nt.empty()) {
        // Only device names exist on this machine: no drive letters, no relative paths.
        return name.empty() ? STATUS_OBJECT_NAME_INVALID : STATUS_OBJECT_PATH_NOT_FOUND;
    }
    ULONG options = FILE_NON_DIRECTORY_FILE | (overlapped ? 0 : FILE_SYNCHRONOUS_IO_NONALERT);
    io::OpenParameters p{nt, desiredAccess, UserMode, OBJ_CASE_INSENSITIVE, shareMode, options};
    PFILE_OBJECT file = nullptr;
    ACCESS_MASK granted = 0;
    NTSTATUS status = io::OpenFile(p, &file, &granted);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    io::FileInfoOf(file).synchronous = !overlapped;
    HANDLE inserted = nullptr;
    status = io::InsertFileHandle(file, granted, false, &inserted);
    *handle = inserted;
    return status;
}

Status CloseHandle(void* handle)
{
    if (ob::IsKernelHandle(handle)) {
        return STATUS_INVALID_HANDLE;
    }
    auto result = ps::CurrentProcess().Handles().Close(handle);
    return result == ob::HandleTable::CloseResult::Closed ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

Status DeviceIoControl(void* handle, uint32_t code, void* input, uint32_t inputLength, void* output,
                       uint32_t outputLength, Overlapped* overlapped, uintptr_t* information)
{
    *information = 0;
    if (ps::CurrentProcess().terminated) {
        return STATUS_PROCESS_IS_TERMINATING;
    }
    std::shared_ptr<io::FileHandle> file;
    ACCESS_MASK granted = 0;
    NTSTATUS status =
        ob::ReferenceByHandle<io::FileHandle>(handle, IoctlAccess(code), UserMode, &file, &granted);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    bool synchronous = io::FileInfoOf(file->File()).synchronous;
    if (!synchronous && overlapped == nullptr) {
        // Windows leaves this undefined; here it is a clear error rather than a guess.
        return STATUS_INVALID_PARAMETER;
    }
    auto request = std::make_shared<io::Request>();
    if (overlapped != nullptr) {
        std::shared_ptr<Event> event;
        auto eventHandle = reinterpret_cast<void*>(reinterpret_cast<ULONG_PTR>(overlapped->event) &
                                                   ~kEventHandleFlags);
        if (eventHandle != nullptr) {
            if (status = Reference(eventHandle, &event); !NT_SUCCESS(status)) {
                return status;
            }
            event->Reset();
        }
        Field(overlapped->internal).store(uintptr_t(ULONG(STATUS_PENDING)));
        Field(overlapped->internalHigh).store(0);
        request->key = overlapped;
        if (!event) {
            // Only a request without an event is waited for as itself.
            std::lock_guard lock(gRequestsLock);
            gRequests[overlapped] = request;
        }
        request->completion = [overlapped, event](const io::Request& done) {
            Field(overlapped->internalHigh).store(done.iosb.Information);
            Field(overlapped->internal).store(uintptr_t(ULONG(done.iosb.Status)));
            if (event) {
                event->Set();
            } else {
                std::lock_guard lock(gRequestsLock);
                gRequests.erase(overlapped);
            }
        };
    }
    io::RequestPtr sent = io::DeviceIoControlFile(file->File(), code, input, inputLength, output,
                                                  outputLength, UserMode, granted, request);
    if (sent != request) {
        // Failed before any IRP was built: nothing completes, the OVERLAPPED is not touched.
        if (overlapped != nullptr) {
            std::lock_guard lock(gRequestsLock);
            gRequests.erase(overlapped);
        }
        return sent->returned;
    }
    if (synchronous) {
        status = request->WaitSynchronous();
        *information = request->iosb.Information;
        return status;
    }
    if (request->returned == STATUS_PENDING) {
        return STATUS_PENDING;
    }
    // Not pended: complete already, its OVERLAPPED written.
    *information = request->iosb.Information;
    return request->returned;
}

Status WaitOverlapped(Overlapped* overlapped, uint32_t milliseconds)
{
    auto pending = [overlapped] {
        return Field(overlapped->internal).load() == uintptr_t(ULONG(STATUS_PENDING));
    };
    auto eventHandle = reinterpret_cast<void*>(reinterpret_cast<ULONG_PTR>(overlapped->event) &
                                               ~kEventHandleFlags);
    if (eventHandle != nullptr) {
        uint32_t index = 0;
        const void* handles[] = {eventHandle};
        Status status = Wait(handles, 1, false, milliseconds, &index);
        if (status == kTimeout || !NT_SUCCESS(status)) {
            return status;
        }
        return STATUS_SUCCESS;
    }
    io::RequestPtr request;
    {
        std::lock_guard lock(gRequestsLock);
        auto found = gRequests.find(overlapped);
        if (found != gRequests.end()) {
            request = found->second;
        }
    }
    if (request == nullptr) {
        return pending() ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    }
    LARGE_INTEGER deadline;
    deadline.QuadPart = AbsoluteDeadline(milliseconds);
    NTSTATUS status = KeWaitForSingleObject(&request->done, Executive, UserMode, FALSE,
                                            milliseconds == UINT32_MAX ? nullptr : &deadline);
    if (status == STATUS_TIMEOUT) {
        return kTimeout;
    }
    // Done is set just before the completion writes the OVERLAPPED: wait for that too.
    while (pending()) {
        std::this_thread::yield();
    }
    return STATUS_SUCCESS;
}

Status CancelIoEx(void* handle, Overlapped* overlapped)
{
    std::shared_ptr<io::FileHandle> file;
    if (NTSTATUS status = Reference(handle, &file); !NT_SUCCESS(status)) {
        return status;
    }
    size_t found = io::CancelProcessFileIo(ps::CurrentProcess(), file->File(), overlapped);
    return found == 0 ? STATUS_NOT_FOUND : STATUS_SUCCESS;
}

Status CancelIo(void* handle)
{
    std::shared_ptr<io::FileHandle> file;
    if (NTSTATUS status = Reference(handle, &file); !NT_SUCCESS(status)) {
        return status;
    }
    io::CancelFileIo(file->File(), user::CancelWaitLimit());
    return STATUS_SUCCESS;
}

Status CreateEvent(bool manualReset, bool initialState, void** handle)
{
    *handle = ps::CurrentProcess().Handles().Insert(
        std::make_shared<Event>(manualReset, initialState), kEventAllAccess, false);
    return STATUS_SUCCESS;
}

Status SetEvent(void* handle)
{
    std::shared_ptr<Event> event;
    NTSTATUS status = Reference(handle, &event);
    if (NT_SUCCESS(status)) {
        event->Set();
    }
    return status;
}

Status ResetEvent(void* handle)
{
    std::shared_ptr<Event> event;
    NTSTATUS status = Reference(handle, &event);
    if (NT_SUCCESS(status)) {
        event->Reset();
    }
    return status;
}

Status Wait(const void* const* handles, uint32_t count, bool all, uint32_t milliseconds,
            uint32_t* index)
{
    *index = 0;
    std::vector<std::shared_ptr<Waitable>> objects(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (NTSTATUS status = Reference(const_cast<void*>(handles[i]), &objects[i]);
            !NT_SUCCESS(status)) {
            return status == STATUS_OBJECT_TYPE_MISMATCH ? STATUS_INVALID_HANDLE : status;
        }
    }
    if (all) {
        auto sorted = objects;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
            return STATUS_INVALID_PARAMETER;  // the same object twice
        }
    }
    KEVENT wake;
    KeInitializeEvent(&wake, SynchronizationEvent, FALSE);
    LARGE_INTEGER deadline;
    deadline.QuadPart = AbsoluteDeadline(milliseconds);
    bool registered = false;
    std::unique_lock lock(gWaitLock);
    bool timedOut = false;
    for (;;) {
        std::optional<uint32_t> satisfied;
        if (all) {
            if (std::all_of(objects.begin(), objects.end(),
                            [](const auto& o) { return o->SignaledLocked(); })) {
                for (auto& object : objects) {
                    object->AcquireLocked();
                }
                satisfied = 0;
            }
        } else {
            for (uint32_t i = 0; i < count && !satisfied; ++i) {
                if (objects[i]->SignaledLocked()) {
                    objects[i]->AcquireLocked();
                    satisfied = i;
                }
            }
        }
        if (satisfied || milliseconds == 0 || timedOut) {
            if (registered) {
                for (auto& object : objects) {
                    std::erase(object->waiters, &wake);
                }
            }
            if (!satisfied) {
                return kTimeout;
            }
            *index = *satisfied;
            return STATUS_SUCCESS;
        }
        if (!registered) {
            for (auto& object : objects) {
                object->waiters.push_back(&wake);
            }
            registered = true;
        }
        lock.unlock();
        NTSTATUS status = KeWaitForSingleObject(&wake, UserRequest, UserMode, FALSE,
                                                milliseconds == UINT32_MAX ? nullptr : &deadline);
        lock.lock();
        // On a time-out, one more look: a signal may have come with it.
        timedOut = status == STATUS_TIMEOUT;
    }
}

Status CreateThread(ThreadStart start, void* parameter, void** handle, uint32_t* id)
{
    std::shared_ptr<user::Process::State> process = user::CurrentProcessRecord();
    if (process == nullptr) {
        HostMisuse("CreateThread", "the calling thread's process was not bound by a Thread guard");
    }
    auto thread = std::make_shared<ThreadObject>();
    *handle = ps::CurrentProcess().Handles().Insert(thread, kThreadAllAccess, false);
    {
        std::lock_guard lock(gThreadsLock);
        ++gRunning[process.get()];
    }
    std::mutex started;
    std::condition_variable startedChanged;
    std::optional<uint32_t> newId;
    std::thread([&, process, thread, start, parameter] {
        uint32_t code = 0;
        {
            clock::SimThread participant;
            user::Thread bound(process);
            {
                // Signalled under the lock: once it is released the creator may return, and
                // its locals (this mutex and condition variable) are gone.
                std::lock_guard lock(started);
                newId = ke::CurrentThread()->Id;
                startedChanged.notify_all();
            }
            code = start(parameter);
        }  // thread exit: its requests cancelled and completed first
        thread->End(code);
        std::lock_guard lock(gThreadsLock);
        if (--gRunning[process.get()] == 0) {
            gRunning.erase(process.get());
        }
        gThreadsChanged.notify_all();
    }).detach();
    std::unique_lock lock(started);
    startedChanged.wait(lock, [&] { return newId.has_value(); });
    *id = *newId;
    return STATUS_SUCCESS;
}

Status ExitCodeThread(void* handle, uint32_t* code)
{
    std::shared_ptr<ThreadObject> thread;
    NTSTATUS status = Reference(handle, &thread);
    if (NT_SUCCESS(status)) {
        *code = thread->ExitCode();
    }
    return status;
}

uint32_t CurrentThreadId()
{
    return ke::CurrentThread()->Id;
}

uint32_t CurrentProcessId()
{
    return uint32_t(ps::CurrentProcess().Id());
}

void Sleep(uint32_t milliseconds)
{
    if (milliseconds == 0) {
        std::this_thread::yield();  // gives up the rest of the time slice, nothing more
        return;
    }
    if (milliseconds == UINT32_MAX) {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        KeWaitForSingleObject(&never, UserRequest, UserMode, FALSE, nullptr);
        return;
    }
    LARGE_INTEGER interval;
    interval.QuadPart = -LONGLONG(milliseconds) * 10000;
    KeDelayExecutionThread(UserMode, FALSE, &interval);
}

uint64_t TickCount64()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(clock::Now()).count());
}

}  // namespace detail

struct ThreadScope::State {
    explicit State(user::Process& process, bool participate) : bound(process)
    {
        if (participate) {
            participant.emplace();
        }
    }
    std::optional<clock::SimThread> participant;  // ends after the thread's rundown
    user::Thread bound;
};

ThreadScope::ThreadScope(user::Process& process, bool participate)
    : state_(std::make_unique<State>(process, participate))
{
}

ThreadScope::~ThreadScope() = default;

uint32_t RunOnThread(user::Process& process, const std::function<uint32_t()>& body)
{
    uint32_t result = 0;
    std::thread([&] {
        ThreadScope scope(process);
        result = body();
    }).join();
    return result;
}

void JoinThreads(user::Process& process)
{
    std::unique_lock lock(detail::gThreadsLock);
    detail::gThreadsChanged.wait(
        lock, [&] { return !detail::gRunning.contains(process.Shared().get()); });
}

}  // namespace winsim::win32
