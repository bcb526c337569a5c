// What ThreadSanitizer learns from the kernel's synchronisation (the tsan preset): the
// edges a driver may rely on on Windows, and none from the host locks the simulation
// shares between objects. Each case runs a step on a second thread, then one on this
// thread, ordered in real time by a relaxed flag that gives TSan no edge; a plain int
// written before the first step and read after the second is a race unless the kernel
// routines in the steps order them.
#include <gtest/gtest.h>

#include <ntddk.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "winsim/clock.h"
#include "winsim/io/stack_fixture.h"
#include "winsim/user.h"
#include "winsim/user/device_fixture.h"

#if defined(__SANITIZE_THREAD__)
#define TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TEST_TSAN 1
#endif
#endif

// Built in the tsan preset only: without ThreadSanitizer there is nothing to observe.
#if TEST_TSAN

namespace {
std::atomic<int> gReports{0};
}  // namespace

// Called by the runtime for every report it prints (not for suppressed ones).
extern "C" void __tsan_on_report(void*)
{
    ++gReports;
}

namespace {

constexpr ULONG kTag = 0x74736554;  // "Test"

struct Objects {
    KEVENT event, otherEvent;
    FAST_MUTEX mutex, otherMutex;
    ERESOURCE resource;
    KSPIN_LOCK spinLock = 0, otherSpinLock = 0;

    Objects()
    {
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        KeInitializeEvent(&otherEvent, NotificationEvent, FALSE);
        ExInitializeFastMutex(&mutex);
        ExInitializeFastMutex(&otherMutex);
        ExInitializeResourceLite(&resource);
    }
    ~Objects() { ExDeleteResourceLite(&resource); }
};

// A read the compiler keeps.
void Read(const int& x)
{
    (void)*static_cast<const volatile int*>(&x);
}

void Wait(KEVENT* event)
{
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
}

void Locked(FAST_MUTEX* mutex, const std::function<void()>& body)
{
    ExAcquireFastMutex(mutex);
    body();
    ExReleaseFastMutex(mutex);
}

void Resource(ERESOURCE* resource, bool exclusive, const std::function<void()>& body)
{
    KeEnterCriticalRegion();
    if (exclusive) {
        ExAcquireResourceExclusiveLite(resource, TRUE);
    } else {
        ExAcquireResourceSharedLite(resource, TRUE);
    }
    body();
    ExReleaseResourceLite(resource);
    KeLeaveCriticalRegion();
}

void Spin(KSPIN_LOCK* lock, const std::function<void()>& body)
{
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    body();
    KeReleaseSpinLock(lock, irql);
}

struct Case {
    const char* name;
    bool ordered;  // whether Windows orders First before Second
    // Each step gets the objects and the shared int: First writes it, Second reads it.
    std::function<void(Objects&, int&)> first;
    std::function<void(Objects&, int&)> second;
};

const Case kCases[] = {
    {"KeSetEvent, then a wait on that event", true,
     [](Objects& o, int& x) {
         x = 1;
         KeSetEvent(&o.event, IO_NO_INCREMENT, FALSE);
     },
     [](Objects& o, int& x) {
         Wait(&o.event);
         Read(x);
     }},
    {"KeSetEvent, then KeReadStateEvent finding it set", true,
     [](Objects& o, int& x) {
         x = 1;
         KeSetEvent(&o.event, IO_NO_INCREMENT, FALSE);
     },
     [](Objects& o, int& x) {
         if (KeReadStateEvent(&o.event) != 0) {
             Read(x);
         }
     }},
    {"KeSetEvent on one event, a wait on another", false,
     [](Objects& o, int& x) {
         x = 1;
         KeSetEvent(&o.event, IO_NO_INCREMENT, FALSE);
     },
     [](Objects& o, int& x) {
         KeSetEvent(&o.otherEvent, IO_NO_INCREMENT, FALSE);
         Wait(&o.otherEvent);
         Read(x);
     }},
    {"a fast mutex released, then taken", true,
     [](Objects& o, int& x) { Locked(&o.mutex, [&] { x = 1; }); },
     [](Objects& o, int& x) { Locked(&o.mutex, [&] { Read(x); }); }},
    {"one fast mutex released, another taken", false,
     [](Objects& o, int& x) { Locked(&o.mutex, [&] { x = 1; }); },
     [](Objects& o, int& x) { Locked(&o.otherMutex, [&] { Read(x); }); }},
    {"a resource held exclusive, then shared", true,
     [](Objects& o, int& x) { Resource(&o.resource, true, [&] { x = 1; }); },
     [](Objects& o, int& x) { Resource(&o.resource, false, [&] { Read(x); }); }},
    {"a resource held shared by a writer, then shared", false,
     [](Objects& o, int& x) { Resource(&o.resource, false, [&] { x = 1; }); },
     [](Objects& o, int& x) { Resource(&o.resource, false, [&] { Read(x); }); }},
    {"a spin lock released, then taken", true,
     [](Objects& o, int& x) { Spin(&o.spinLock, [&] { x = 1; }); },
     [](Objects& o, int& x) { Spin(&o.spinLock, [&] { Read(x); }); }},
    {"one spin lock released, another taken", false,
     [](Objects& o, int& x) { Spin(&o.spinLock, [&] { x = 1; }); },
     [](Objects& o, int& x) { Spin(&o.otherSpinLock, [&] { Read(x); }); }},
    {"pool allocated and freed on both sides", false,
     [](Objects&, int& x) {
         x = 1;
         ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag), kTag);
     },
     [](Objects&, int& x) {
         ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag), kTag);
         Read(x);
     }},
    {"DbgPrint and KeQuerySystemTime on both sides", false,
     [](Objects&, int& x) {
         x = 1;
         LARGE_INTEGER now;
         KeQuerySystemTime(&now);
         DbgPrint("first\n");
     },
     [](Objects&, int& x) {
         LARGE_INTEGER now;
         KeQuerySystemTime(&now);
         DbgPrint("second\n");
         Read(x);
     }},
};

// Runs First on another thread, then Second here. The kernel's lazily created state is
// made first: its one-time initialisation (a function-local static) is an edge of its own.
void RunCase(const Case& c)
{
    ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag), kTag);
    Objects objects;
    static int shared;  // a fresh address per process: death tests each run in their own
    std::atomic<bool> firstDone{false};
    std::thread other([&] {
        c.first(objects, shared);
        firstDone.store(true, std::memory_order_relaxed);
    });
    while (!firstDone.load(std::memory_order_relaxed)) {
        std::this_thread::yield();
    }
    c.second(objects, shared);
    other.join();
}

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class ThreadSanitizerEdges : public testing::TestWithParam<Case> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(ThreadSanitizerEdges, RaceReportedExactlyWhenWindowsGivesNoOrder)
{
    const Case& c = GetParam();
    if (c.ordered) {
        int before = gReports.load();
        RunCase(c);
        EXPECT_EQ(gReports.load(), before) << c.name << ": orders the threads on Windows";
    } else {
        EXPECT_EXIT(
            {
                RunCase(c);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "ThreadSanitizer: data race")
            << c.name << ": gives no order on Windows, so TSan must report the race";
    }
}

// The wait and fast mutex paths that block: the waiter learns of the grant in Block, and
// takes the edge there. Polling BlockedWaits gives TSan no edge. The event is set with no
// mutex held: a fast mutex's owner holds back the wake-ups it grants until its release.
TEST(ThreadSanitizerEdgesBlocked, GrantedWaiterIsOrderedAfterTheReleaserAndTheSetter)
{
    Objects o;
    static int afterRelease, afterSet;
    int before = gReports.load();
    ExAcquireFastMutex(&o.mutex);
    std::thread waiter([&] {
        Locked(&o.mutex, [] { Read(afterRelease); });
        Wait(&o.event);
        Read(afterSet);
    });
    while (winsim::clock::BlockedWaits() < 1) {  // on the mutex
        std::this_thread::yield();
    }
    afterRelease = 1;
    ExReleaseFastMutex(&o.mutex);
    while (winsim::clock::BlockedWaits() < 1) {  // now on the event
        std::this_thread::yield();
    }
    afterSet = 1;
    KeSetEvent(&o.event, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(gReports.load(), before);
}

// An IRP handed to another thread for completion: the dispatch routine that still writes
// its status block after handing it over races with the completion that copies the block
// out, however the I/O manager's own bookkeeping orders the two; one that lets go of the
// IRP first does not.
void HandOffIrp(bool touchAfterHandOff)
{
    winsim::testing::DeviceStack stack({"device"});
    KEVENT handed;
    KeInitializeEvent(&handed, NotificationEvent, FALSE);
    PIRP slot = nullptr;
    std::atomic<bool> dispatchReturned{false};
    stack.Top().dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        if (!touchAfterHandOff) {
            irp->IoStatus.Information = 2;
        }
        slot = irp;
        KeSetEvent(&handed, IO_NO_INCREMENT, FALSE);
        if (touchAfterHandOff) {
            irp->IoStatus.Information = 2;
        }
        return STATUS_PENDING;
    };
    std::thread completer([&] {
        Wait(&handed);
        while (!dispatchReturned.load(std::memory_order_relaxed)) {
            std::this_thread::yield();
        }
        slot->IoStatus.Status = STATUS_SUCCESS;  // Information is the dispatch routine's
        IoCompleteRequest(slot, IO_NO_INCREMENT);
    });
    winsim::testing::SyncRequest request(stack.Top().device);
    EXPECT_EQ(IoCallDriver(stack.Top().device, request.irp), STATUS_PENDING);
    dispatchReturned.store(true, std::memory_order_relaxed);
    Wait(&request.event);
    completer.join();
    EXPECT_EQ(request.iosb.Information, 2u) << "the completion's status block reached the issuer";
}

TEST(ThreadSanitizerEdgesIrp, DispatchRoutineLettingGoOfAHandedOffIrpIsOrdered)
{
    int before = gReports.load();
    HandOffIrp(false);
    EXPECT_EQ(gReports.load(), before);
}

TEST(ThreadSanitizerEdgesIrp, DispatchRoutineTouchingAHandedOffIrpRacesWithItsCompletion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            HandOffIrp(true);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "ThreadSanitizer: data race");
}

// A simulated user-mode thread whose pended request another thread completed exits only
// after that completion (thread exit waits for its requests), so it sees the output the
// completion copied back without waiting on the request itself.
TEST(ThreadSanitizerEdgesUser, ThreadExitIsOrderedAfterTheCompletionsItWaitedFor)
{
    winsim::testing::TestDevice device(u"TsanThreadExit");
    winsim::user::Process app(winsim::user::TokenKind::User, "app.exe");
    static char output[4];
    std::atomic<bool> completed{false};
    int before = gReports.load();
    std::thread user([&] {
        std::optional<winsim::user::Request> request;  // outlives the read: no edge of its own
        {
            winsim::user::Thread thread(app);
            HANDLE handle = nullptr;
            ASSERT_EQ(thread.Open(device.Win32Name(), GENERIC_READ, &handle), STATUS_SUCCESS);
            request = thread.DeviceIoControlAsync(handle, winsim::testing::kPend, nullptr, 0,
                                                  output, sizeof output);
            while (!completed.load(std::memory_order_relaxed)) {
                std::this_thread::yield();
            }
        }  // thread exit; the process closes the handle
        EXPECT_EQ(*static_cast<volatile char*>(output), 'o');
    });
    while (device.PendedCount() == 0) {
        std::this_thread::yield();
    }
    PIRP irp = device.TakePended();
    ASSERT_NE(irp, nullptr);
    std::memset(irp->AssociatedIrp.SystemBuffer, 'o', sizeof output);
    winsim::testing::TestDevice::Complete(irp, STATUS_SUCCESS, sizeof output);
    completed.store(true, std::memory_order_relaxed);
    user.join();
    EXPECT_EQ(gReports.load(), before);
}

INSTANTIATE_TEST_SUITE_P(Kernel, ThreadSanitizerEdges, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p))) {
                                     name += *p;
                                 }
                             }
                             return name;
                         });

}  // namespace

#endif  // TEST_TSAN
