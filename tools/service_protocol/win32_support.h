// What the service's sources need around <windows.h>, for their own .cpp files only: the
// header included the same way on both platforms, wide strings for the W functions, and the
// few synchronisation objects they use, built on events (the simulated machine's Win32
// subset has no critical sections, and mingw-w64's win32 thread model has no std::mutex).
#pragma once

#if defined(_WIN32)
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace olmardc::service_protocol {

// WCHAR is a UTF-16 unit on both platforms (wchar_t on Windows, char16_t on the simulated
// machine): the protocol's UTF-16 text is copied unit for unit.
using WideString = std::basic_string<WCHAR>;
static_assert(sizeof(WCHAR) == sizeof(char16_t), "WCHAR is a UTF-16 code unit");

inline WideString Wide(std::u16string_view text)
{
    return WideString(text.begin(), text.end());
}

// An event handle that closes itself.
class Event {
public:
    Event(bool manualReset, bool initialState)
        : handle_(CreateEventW(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE,
                               nullptr))
    {
    }
    ~Event()
    {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    HANDLE Get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void Set() const { SetEvent(handle_); }
    void Reset() const { ResetEvent(handle_); }
    // WAIT_OBJECT_0 or WAIT_TIMEOUT (or WAIT_FAILED).
    DWORD Wait(DWORD milliseconds = INFINITE) const
    {
        return WaitForSingleObject(handle_, milliseconds);
    }

private:
    HANDLE handle_;
};

// A lock held by one thread at a time: an auto-reset event, signalled while free. Waiting for
// it is an ordinary wait, so on the simulated machine a thread blocked on it waits as a
// thread of the machine does.
class Lock {
public:
    Lock() : free_(false, true) {}
    void Acquire() const { free_.Wait(); }
    void Release() const { free_.Set(); }

private:
    Event free_;
};

class Locked {
public:
    explicit Locked(const Lock& lock) : lock_(lock) { lock_.Acquire(); }
    ~Locked() { lock_.Release(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    const Lock& lock_;
};

// Starts Body on a new thread of the process (CreateThread); the thread's handle, or null
// (GetLastError says why). Body is owned by the thread.
template <class Body> HANDLE StartThread(Body body)
{
    struct Start {
        static DWORD WINAPI Run(LPVOID parameter)
        {
            Body* b = static_cast<Body*>(parameter);
            (*b)();
            delete b;
            return 0;
        }
    };
    Body* owned = new Body(std::move(body));
    HANDLE thread = CreateThread(nullptr, 0, &Start::Run, owned, 0, nullptr);
    if (thread == nullptr) {
        delete owned;
    }
    return thread;
}

// Waits for a thread to end and closes its handle.
inline void JoinThread(HANDLE thread)
{
    if (thread != nullptr) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
}

}  // namespace olmardc::service_protocol
