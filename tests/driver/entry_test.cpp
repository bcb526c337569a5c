/*
 * Checks what the driver sets up when it loads, what it reads from the registry, and what it gives
 * back on unload or on a failed start. Registry values and injected faults have to be in place
 * before Load, because the driver's entry runs inside it. The tests then look into the image by
 * symbol name and at the recorded messages. Loaded state is checked before Unload, while messages
 * and outstanding pool can still be read afterwards.
 */
#include <gmock/gmock.h>

#include "driver/driver_fixture.h"
#include "winsim/faults.h"

namespace olmardc::testing {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;

using EntryTest = DriverTest;

TEST_F(EntryTest, LoadsWithDefaultsWhenNoConfigurationExists)
{
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(Var<LONG>("CurrentLogLevel"), LogInfo);
    EXPECT_EQ(RtlNumberGenericTableElements(&Var<RTL_GENERIC_TABLE>("ExclusiveHubTable")), 0u);
    struct GlobalHubList* hubs = Var<struct GlobalHubList*>("GlobalHubList");
    ASSERT_NE(hubs, nullptr);
    EXPECT_TRUE(IsListEmpty(&hubs->Hubs));
    EXPECT_EQ(hubs->PolicyStamp, 0);
    EXPECT_EQ(Var<PDEVICE_OBJECT>("ControlDevice"), nullptr);
    PDRIVER_OBJECT object = driver_->Object();
    EXPECT_EQ(object->MajorFunction[IRP_MJ_CLEANUP],
              Fn<DRIVER_DISPATCH>("OlmarDcDispatchCreateClose"));
    EXPECT_EQ(object->MajorFunction[IRP_MJ_SHUTDOWN],
              Fn<DRIVER_DISPATCH>("OlmarDcDispatchDefault"));
    EXPECT_EQ(object->DriverExtension->AddDevice, Fn<DRIVER_ADD_DEVICE>("OlmarDcAddDevice"));
}

TEST_F(EntryTest, UnloadFreesEverythingAndDriverUnloadIsTheLastEvent)
{
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    // Root hubs still listed at unload (their devices are gone): entries freed, devices
    // never touched.
    struct GlobalHubList* hubs = Var<struct GlobalHubList*>("GlobalHubList");
    std::vector<const void*> entries;
    // The device pointers are the made-up values 0xBAD0 and 0xBAD1, so an unload that followed
    // them would reach no real device object.
    for (int i = 0; i < 2; ++i) {
        auto* entry = static_cast<HubListEntry*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(HubListEntry), OLMARDC_TAG_RECORD));
        entry->HubFilterDevice = reinterpret_cast<PDEVICE_OBJECT>(0xBAD0 + i);
        InsertTailList(&hubs->Hubs, &entry->Link);
        entries.push_back(entry);
    }
    ASSERT_TRUE(driver_->Unload());  // a leak would be a verifier stop here
    // Addresses are compared, not contents, because the entries should already be freed and must
    // not be read.
    for (const auto& block : winsim::pool::Outstanding()) {
        EXPECT_THAT(entries, ::testing::Not(Contains(block.address))) << "hub list entry kept";
    }
    auto messages = Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), (Message{"OlmarInfoLog", "Driver unload!"}));
}

struct LogLevelCase {
    const char* name;
    std::function<void()> store;
    LONG expected;
};

// A value of another registry type leaves the default of 1, even when its data is zero: the binary
// case holds four zero bytes and still gives 1, while dword 0 gives 0. A dword is stored without a
// range check, so 0xFFFFFFFF reads back as -1.
TEST_F(EntryTest, KernelLogLevelIsTakenOnlyAsAFourByteDword)
{
    const LogLevelCase cases[] = {
        {"missing", [] {}, 1},
        {"dword 0", [] { winsim::registry::SetDword(kConfigKey, "KernelLogLevel", 0); }, 0},
        {"dword 5", [] { winsim::registry::SetDword(kConfigKey, "KernelLogLevel", 5); }, 5},
        {"dword -1", [] { winsim::registry::SetDword(kConfigKey, "KernelLogLevel", 0xFFFFFFFF); },
         -1},
        {"sz", [] { winsim::registry::SetString(kConfigKey, "KernelLogLevel", std::string("0")); },
         1},
        {"qword", [] { winsim::registry::SetQword(kConfigKey, "KernelLogLevel", 0); }, 1},
        {"binary",
         [] {
             winsim::registry::SetBinary(kConfigKey, "KernelLogLevel", {0, 0, 0, 0});
         },
         1},
    };
    for (const auto& c : cases) {
        // Without this, the value stored by the previous case would still be there.
        winsim::registry::Clear();
        c.store();
        ASSERT_EQ(Load(), STATUS_SUCCESS) << c.name;
        EXPECT_EQ(Var<LONG>("CurrentLogLevel"), c.expected) << "KernelLogLevel " << c.name;
        driver_->Unload();
    }
}

TEST_F(EntryTest, LogLevelZeroShowsDebugMessagesFromTheFirstMessageOn)
{
    winsim::registry::SetDword(kConfigKey, "KernelLogLevel", 0);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    // The routine is looked up by name alone, so this signature has to match the driver's own,
    // variadic part included.
    Fn<void(LONG, PCSTR, ...)>("OlmarDcLog")(LogDebug, "debug %d", 1);
    EXPECT_THAT(Messages(), Contains(Message{"OlmarDebugLog", "debug 1"}));
}

TEST_F(EntryTest, FailingToAllocateTheHubListUndoesEverything)
{
    // With exclusive hubs read, their table's elements must go too.
    for (int hubs : {0, 2}) {
        winsim::registry::Clear();
        for (int i = 0; i < hubs; ++i) {
            // Two passes of this loop give the values USB\VID_05E3&PID_0610 and
            // USB\VID_05E3&PID_0611.
            winsim::registry::SetString(kExclusiveHubsKey, "hub" + std::to_string(i),
                                        "USB\\VID_05E3&PID_061" + std::to_string(i));
        }
        // Contains would accept an error message left from the first pass, so the second must
        // start with an empty record.
        session_.Clear();
        winsim::pool::FailNthAllocation(winsim::pool::Tag("A3kd"), 1);
        EXPECT_EQ(Load(), STATUS_INSUFFICIENT_RESOURCES);  // leaked pool would stop the loader
        EXPECT_THAT(Messages(), Contains(Message{"OlmarErrorLog", "Resource allocation failed"}));
        // The provider's registration went with the image: changing the session must not
        // call into the unloaded image.
        session_.Disable(kProviderId);
        // This also leaves the session enabled for the second pass.
        session_.Enable(kProviderId, 5);
    }
}

TEST_F(EntryTest, AProviderThatCannotRegisterLeavesTheDriverRunningSilently)
{
    winsim::faults::FailRoutine("EtwRegister", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Load(), STATUS_SUCCESS);
    // TearDown clears pool faults but not routine faults, so the test has to remove this one
    // itself.
    winsim::faults::ClearRoutineFaults();
    Fn<void(LONG, PCSTR, ...)>("OlmarDcLog")(LogError, "unheard %d", 1);
    EXPECT_TRUE(driver_->Unload()) << "unregistering a provider never registered is harmless";
    // Read after the unload, so the silence covers the unload message as well as the error logged
    // above.
    EXPECT_THAT(Messages(), IsEmpty());
}

}  // namespace
}  // namespace olmardc::testing
