#include <gtest/gtest.h>

#include <ntddk.h>

#include <cstring>

#include "winsim/clock.h"
#include "winsim/ke/agent.h"

namespace {

using winsim::test::Agent;

NTSTATUS WaitForever(KEVENT* event)
{
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
}

NTSTATUS TestState(KEVENT* event)
{
    LARGE_INTEGER zero{};
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &zero);
}

// KeInitializeEvent writes the header's type, size and state and its wait list, and leaves
// the header's fourth byte (Reserved1) as it found it, as Windows does.
TEST(Event, InitializeWritesTheHeaderFieldsWindowsWritesAndNoOthers)
{
    struct Case {
        EVENT_TYPE type;
        BOOLEAN state;
        UCHAR before;  // every byte of the event before initialisation
    } cases[] = {
        {NotificationEvent, FALSE, 0xA5},
        {SynchronizationEvent, TRUE, 0x5A},
        {NotificationEvent, TRUE, 0x00},
    };
    for (const Case& c : cases) {
        KEVENT event;
        std::memset(&event, c.before, sizeof event);
        KeInitializeEvent(&event, c.type, c.state);
        EXPECT_EQ(event.Header.Type, UCHAR(c.type));
        EXPECT_EQ(event.Header.Signalling, 0);
        EXPECT_EQ(event.Header.Size, sizeof(KEVENT) / sizeof(LONG));
        EXPECT_EQ(event.Header.Reserved1, c.before) << "left alone";
        EXPECT_EQ(KeReadStateEvent(&event), c.state ? 1 : 0);
        EXPECT_TRUE(IsListEmpty(&event.Header.WaitListHead));
    }
}

TEST(Event, NotificationEventReleasesEveryWaiterAndStaysSignalled)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    Agent first, second;
    auto firstWait = first.Start([&] { return WaitForever(&event); });
    auto secondWait = second.Start([&] { return WaitForever(&event); });
    winsim::clock::WaitUntilBlocked(2);

    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0) << "previous state";
    EXPECT_EQ(firstWait.get(), STATUS_SUCCESS);
    EXPECT_EQ(secondWait.get(), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), 1) << "a notification event stays set until reset";
    EXPECT_EQ(TestState(&event), STATUS_SUCCESS);
    EXPECT_EQ(TestState(&event), STATUS_SUCCESS) << "waits do not consume a notification event";
}

TEST(Event, SynchronizationEventReleasesOneWaiterPerSignal)
{
    KEVENT event, released;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    KeInitializeEvent(&released, SynchronizationEvent, FALSE);
    LONG volatile done = 0;
    auto waitThenReport = [&] {
        NTSTATUS status = WaitForever(&event);
        InterlockedIncrement(&done);
        KeSetEvent(&released, IO_NO_INCREMENT, FALSE);
        return status;
    };
    Agent first, second;
    auto firstWait = first.Start(waitThenReport);
    auto secondWait = second.Start(waitThenReport);
    winsim::clock::WaitUntilBlocked(2);

    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeReadStateEvent(&event), 0) << "the signal went to a waiter, not to the event";
    EXPECT_EQ(winsim::clock::BlockedWaits(), 1u) << "exactly one waiter is released";
    ASSERT_EQ(WaitForever(&released), STATUS_SUCCESS);
    EXPECT_EQ(done, 1);

    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(firstWait.get(), STATUS_SUCCESS);
    EXPECT_EQ(secondWait.get(), STATUS_SUCCESS);
    EXPECT_EQ(done, 2);
}

TEST(Event, SynchronizationEventWithoutWaitersStaysSetForOneWait)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    EXPECT_EQ(TestState(&event), STATUS_TIMEOUT);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(TestState(&event), STATUS_SUCCESS);
    EXPECT_EQ(TestState(&event), STATUS_TIMEOUT) << "the first wait reset the event";
}

struct SetCase {
    const char* name;
    EVENT_TYPE type;
    BOOLEAN initial;
};

void PrintTo(const SetCase& c, std::ostream* os)
{
    *os << c.name;
}

class EventSetTest : public ::testing::TestWithParam<SetCase> {};

TEST_P(EventSetTest, SetAndResetReturnThePreviousState)
{
    KEVENT event;
    KeInitializeEvent(&event, GetParam().type, GetParam().initial);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), GetParam().initial);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 0);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    KeClearEvent(&event);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Types, EventSetTest,
    ::testing::Values(SetCase{"NotificationClear", NotificationEvent, FALSE},
                      SetCase{"NotificationSet", NotificationEvent, TRUE},
                      SetCase{"SynchronizationClear", SynchronizationEvent, FALSE},
                      SetCase{"SynchronizationSet", SynchronizationEvent, TRUE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Event, ZeroTimeoutTestsTheStateAtDispatchLevel)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(TestState(&event), STATUS_TIMEOUT);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(TestState(&event), STATUS_SUCCESS);
    KeLowerIrql(old);
}

class EventDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EventDeathTest, WaitingAtDispatchLevelIsABugCheck)
{
    EXPECT_DEATH(
        {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            WaitForever(&event);
        },
        "IRQL_NOT_LESS_OR_EQUAL.*\n.*wait at DISPATCH_LEVEL");
}

TEST_F(EventDeathTest, DelayingAtDispatchLevelIsABugCheck)
{
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            LARGE_INTEGER interval{.QuadPart = -10'000};
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        },
        "wait at DISPATCH_LEVEL");
}

TEST_F(EventDeathTest, WaitingOnAnUninitialisedEventIsABugCheck)
{
    EXPECT_DEATH(
        {
            KEVENT event{};
            WaitForever(&event);
        },
        "DRIVER_VERIFIER_DETECTED_VIOLATION.*\n.*not an initialised event");
}

}  // namespace
