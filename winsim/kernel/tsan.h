// ThreadSanitizer's view of the simulated kernel (the tsan preset; no code otherwise).
//
// Windows orders a driver's memory only through the object it synchronises on: the event
// it waits for, the lock it takes, the remove lock it drains. The stand-in maps those
// objects onto a few host locks shared by all of them (one dispatcher lock for every event,
// fast mutex and resource; one pool lock for every allocation), and TSan would take each
// of those for an edge from everything before to everything after: a driver that touches
// a field under the wrong lock, or none, would look ordered as soon as both threads had
// allocated pool or signalled any event. So under TSan:
//  - a HiddenLock holds such a host lock invisibly: neither its edges nor the bookkeeping
//    done under it (the kernel's own records, consistent by that lock) are seen;
//  - each platform object publishes its own edges: Release where Windows publishes (an
//    event set, a lock released), Acquire where a thread learns of it (a satisfied wait, a
//    lock taken), keyed by the object's address.
// Host locks that stand for a real hand-off (the system worker's queue, the PnP manager's
// queue) stay visible: queueing work orders the queuer before the work.
#pragma once

#include <mutex>

#if defined(__SANITIZE_THREAD__)
#define WINSIM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WINSIM_TSAN 1
#endif
#endif

#if WINSIM_TSAN
extern "C" {
// The runtime's interface (sanitizer/tsan_interface.h, and the dynamic annotations the
// runtime exports).
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
void __tsan_ignore_thread_begin();
void __tsan_ignore_thread_end();
void AnnotateIgnoreSyncBegin(const char* file, int line);
void AnnotateIgnoreSyncEnd(const char* file, int line);
}
#endif

namespace winsim::tsan {

#if WINSIM_TSAN
// Depth of the calling thread's hidden scopes; only the outermost switches TSan.
inline thread_local int tHiddenDepth = 0;

// While alive (outermost), the thread's synchronisation and memory accesses are not seen.
class Hidden {
public:
    Hidden()
    {
        if (tHiddenDepth++ == 0) {
            AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
            __tsan_ignore_thread_begin();
        }
    }
    ~Hidden()
    {
        if (--tHiddenDepth == 0) {
            __tsan_ignore_thread_end();
            AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
        }
    }
    Hidden(const Hidden&) = delete;
    Hidden& operator=(const Hidden&) = delete;
};

// Inside a hidden scope, makes the thread seen again while alive: for the driver's memory a
// kernel routine reads under a hidden lock (an event's payload), and for a driver's callback
// the kernel makes under one. Hidden scopes inside it hide again.
class Visible {
public:
    Visible() : saved_(tHiddenDepth)
    {
        if (saved_ > 0) {
            __tsan_ignore_thread_end();
            AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
        }
        tHiddenDepth = 0;
    }
    ~Visible()
    {
        tHiddenDepth = saved_;
        if (saved_ > 0) {
            AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
            __tsan_ignore_thread_begin();
        }
    }
    Visible(const Visible&) = delete;
    Visible& operator=(const Visible&) = delete;

private:
    int saved_;
};

// Makes an edge (Edge is __tsan_release or __tsan_acquire) count inside a hidden scope too.
inline void Edge(void (*edge)(void*), const void* object)
{
    if (tHiddenDepth > 0) {
        AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
    }
    edge(const_cast<void*>(object));
    if (tHiddenDepth > 0) {
        AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
    }
}

// The object's edges, keyed by its address.
inline void Release(const void* object)
{
    Edge(__tsan_release, object);
}
inline void Acquire(const void* object)
{
    Edge(__tsan_acquire, object);
}
#else
// No-ops; the user-provided destructors keep a scope object from counting as unused.
class Hidden {
public:
    Hidden() = default;
    ~Hidden() {}
    Hidden(const Hidden&) = delete;
    Hidden& operator=(const Hidden&) = delete;
};
class Visible {
public:
    Visible() = default;
    ~Visible() {}
    Visible(const Visible&) = delete;
    Visible& operator=(const Visible&) = delete;
};
inline void Release(const void*) {}
inline void Acquire(const void*) {}
#endif

// A host lock held invisibly to TSan (see above); Host() is the lock for condition waits.
// The hidden scope starts before the lock is taken and ends after it is released.
template <class Mutex> class HiddenLock {
public:
    explicit HiddenLock(Mutex& mutex) : lock_(mutex) {}
    HiddenLock(const HiddenLock&) = delete;
    HiddenLock& operator=(const HiddenLock&) = delete;
    std::unique_lock<Mutex>& Host() { return lock_; }
    void lock() { lock_.lock(); }
    void unlock() { lock_.unlock(); }

private:
    Hidden hidden_;  // first: outlives the lock
    std::unique_lock<Mutex> lock_;
};

}  // namespace winsim::tsan
