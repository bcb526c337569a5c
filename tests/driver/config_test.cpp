#include <gmock/gmock.h>

#include <chrono>
#include <future>

#include "driver/driver_fixture.h"
#include "winsim/clock.h"
#include "winsim/faults.h"
#include "winsim/ke/agent.h"

namespace olmardc::testing {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;

class ConfigTest : public DriverTest {
protected:
    BOOLEAN LookupExclusive(const std::u16string& id)
    {
        return Fn<BOOLEAN(PCWSTR)>("OlmarDcLookupExclusiveHub")(
            reinterpret_cast<PCWSTR>(id.c_str()));
    }
    BOOLEAN IsNonStandard(const std::u16string& id)
    {
        return Fn<BOOLEAN(PCWSTR)>("OlmarDcIsNonStandardHwid")(
            reinterpret_cast<PCWSTR>(id.c_str()));
    }
    ULONG TableSize()
    {
        return RtlNumberGenericTableElements(&Var<RTL_GENERIC_TABLE>("ExclusiveHubTable"));
    }
};

TEST_F(ConfigTest, ExclusiveHubsKeepsEachIdOnceAndMatchesCaseSensitively)
{
    winsim::registry::SetString(kExclusiveHubsKey, "a", std::string("USB\\VID_05E3&PID_0610"));
    winsim::registry::SetString(kExclusiveHubsKey, "b", std::string("USB\\VID_05E3&PID_0610"));
    winsim::registry::SetString(kExclusiveHubsKey, "c", std::string("USB\\VID_2109&PID_2813"));
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(TableSize(), 2u);
    EXPECT_TRUE(LookupExclusive(u"USB\\VID_05E3&PID_0610"));
    EXPECT_TRUE(LookupExclusive(u"USB\\VID_2109&PID_2813"));
    EXPECT_FALSE(LookupExclusive(u"USB\\VID_05e3&PID_0610")) << "lookups are case-sensitive";
    EXPECT_FALSE(LookupExclusive(u"USB\\VID_05E3&PID_061"));
    EXPECT_FALSE(Fn<BOOLEAN(PCWSTR)>("OlmarDcLookupExclusiveHub")(nullptr));
}

TEST_F(ConfigTest, ExclusiveHubsSkipsOtherTypesWithAMessageAndOverlongValuesSilently)
{
    winsim::registry::SetExpandString(kExclusiveHubsKey, "expand", "USB\\EXPAND");
    winsim::registry::SetMultiString(kExclusiveHubsKey, "multi", {"USB\\MULTI"});
    // 194 characters and the terminator fill 390 bytes, the most a value may hold.
    std::string longest = "USB\\" + std::string(190, 'L');
    std::string tooLong = "USB\\" + std::string(195, 'T');  // 400 bytes
    winsim::registry::SetString(kExclusiveHubsKey, "longest", longest);
    winsim::registry::SetString(kExclusiveHubsKey, "toolong", tooLong);
    winsim::registry::SetBinary(kExclusiveHubsKey, "onebyte", {'X'});
    winsim::registry::SetValue(kExclusiveHubsKey, "onebytesz", REG_SZ, {'X'});
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(TableSize(), 1u);
    EXPECT_TRUE(LookupExclusive(std::u16string(longest.begin(), longest.end())));
    EXPECT_FALSE(LookupExclusive(std::u16string(tooLong.begin(), tooLong.end())));
    EXPECT_THAT(Texts(), Contains("Incorrect REG type: 2"));
    EXPECT_THAT(Texts(), Contains("Incorrect REG type: 7"));
    EXPECT_THAT(Texts(), Contains("Incorrect REG type: 3"));
    for (const auto& text : Texts()) {
        EXPECT_EQ(text.find("TTTT"), std::string::npos) << "overlong value mentioned: " << text;
    }
}

TEST_F(ConfigTest, NonStandardHardwareIds)
{
    struct Case {
        const char* name;
        std::function<void()> store;
        bool thirdListed;                   // answer for "USB\\ROOT_C"
        std::vector<std::string> messages;  // logged by the lookups of the listed and unlisted IDs
    } cases[] = {
        {"multi_sz",
         [] {
             winsim::registry::SetMultiString(kUsbServiceKey, "NonStandardHWIDs",
                                              {"USB\\ROOT_A", "USB\\ROOT_B", "USB\\ROOT_C"});
         },
         true,
         {}},
        {"single sz",
         [] {
             winsim::registry::SetString(kUsbServiceKey, "NonStandardHWIDs",
                                         std::string("USB\\ROOT_C"));
         },
         true,
         {}},
        {"dword",
         [] { winsim::registry::SetDword(kUsbServiceKey, "NonStandardHWIDs", 1); },
         false,
         {"Invalid value type! 4l", "Invalid value type! 4l"}},
        {"empty sz",
         [] { winsim::registry::SetString(kUsbServiceKey, "NonStandardHWIDs", std::string()); },
         false,
         {"NULL string value in registry callback!", "NULL string value in registry callback!"}},
        {"missing", [] {}, false, {}},
    };
    for (const auto& c : cases) {
        winsim::registry::Clear();
        c.store();
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        session_.Clear();
        EXPECT_EQ(IsNonStandard(u"USB\\ROOT_C"), c.thirdListed) << c.name;
        EXPECT_FALSE(IsNonStandard(u"USB\\ROOT_D")) << c.name;
        EXPECT_EQ(Texts(), c.messages) << c.name;
        driver_->Unload();
    }
}

// A lookup splays the tree, so overlapping add-device calls must not look up at once: a
// lookup waits while another caller holds the table's lock.
TEST_F(ConfigTest, ExclusiveHubLookupsWaitForTheTableLock)
{
    winsim::registry::SetString(kExclusiveHubsKey, "a", std::string("USB\\VID_05E3&PID_0610"));
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    FAST_MUTEX& lock = Var<FAST_MUTEX>("ExclusiveHubTableLock");
    winsim::test::Agent other;
    size_t blocked = winsim::clock::BlockedWaits();
    ExAcquireFastMutex(&lock);
    auto found = other.Start([&] { return LookupExclusive(u"USB\\VID_05E3&PID_0610"); });
    // Either the lookup blocks on the lock, or it returns without it.
    while (winsim::clock::BlockedWaits() <= blocked &&
           found.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout) {
    }
    EXPECT_EQ(found.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the lookup ran while the table was in use";
    ExReleaseFastMutex(&lock);
    EXPECT_TRUE(found.get());
}

// Only a value too long for the buffer is skipped; any other failure ends the enumeration
// (the next index would fail the same way, and an index that never reaches the end would
// run until it wraps).
TEST_F(ConfigTest, ExclusiveHubsEnumerationStopsAtAnErrorOtherThanALongValue)
{
    struct Case {
        NTSTATUS status;  // of the second value's enumeration
        ULONG elements;
        const char* message;  // nullptr: none
    } cases[] = {
        {STATUS_BUFFER_OVERFLOW, 2, nullptr},
        {STATUS_BUFFER_TOO_SMALL, 2, nullptr},
        {STATUS_INSUFFICIENT_RESOURCES, 1, "Failed to enumerate exclusive hubs 0xC000009A"},
        {STATUS_KEY_DELETED, 1, "Failed to enumerate exclusive hubs 0xC000017C"},
    };
    for (const auto& c : cases) {
        winsim::registry::Clear();
        winsim::registry::SetString(kExclusiveHubsKey, "a", std::string("USB\\HUB_A"));
        winsim::registry::SetString(kExclusiveHubsKey, "b", std::string("USB\\HUB_B"));
        winsim::registry::SetString(kExclusiveHubsKey, "c", std::string("USB\\HUB_C"));
        winsim::faults::FailRoutine("ZwEnumerateValueKey", c.status, 2);
        session_.Clear();
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        winsim::faults::ClearRoutineFaults();
        EXPECT_EQ(TableSize(), c.elements) << std::hex << c.status;
        EXPECT_TRUE(LookupExclusive(u"USB\\HUB_A"));
        EXPECT_EQ(LookupExclusive(u"USB\\HUB_C"), c.elements == 2) << std::hex << c.status;
        if (c.message != nullptr) {
            EXPECT_THAT(Messages(), Contains(Message{"OlmarErrorLog", c.message}));
        } else {
            EXPECT_THAT(Messages(), IsEmpty()) << std::hex << c.status;
        }
        driver_->Unload();
    }
}

TEST_F(ConfigTest, ExclusiveHubsOutOfMemoryIsLoggedAndKeepsWhatWasRead)
{
    struct Case {
        ULONG tag;
        unsigned nth;
        std::vector<std::string> messages;
        ULONG elements;
    } cases[] = {
        {winsim::pool::Tag("OLrc"), 1, {"ExAllocatPoolWithTag( 402 bytes ) failed"}, 0},
        {winsim::pool::Tag("OLeh"), 1, {"Insufficient memory: 418"}, 0},  // the working string
        {winsim::pool::Tag("OLeh"), 2, {"Failed to insert exclusive hub id: USB\\HUB_A"}, 1},
    };
    for (const auto& c : cases) {
        winsim::registry::Clear();
        winsim::registry::SetString(kExclusiveHubsKey, "a", std::string("USB\\HUB_A"));
        winsim::registry::SetString(kExclusiveHubsKey, "b", std::string("USB\\HUB_B"));
        winsim::pool::FailNthAllocation(c.tag, c.nth);
        session_.Clear();
        std::string which = winsim::pool::TagText(c.tag) + " #" + std::to_string(c.nth);
        ASSERT_EQ(Load(), STATUS_SUCCESS) << which;
        winsim::pool::ClearFaults();
        EXPECT_EQ(Texts(), c.messages) << which;
        EXPECT_EQ(TableSize(), c.elements) << which;
        EXPECT_EQ(LookupExclusive(u"USB\\HUB_B"), c.elements == 1);
        driver_->Unload();
    }
}

TEST_F(ConfigTest, NonStandardLookupUsesTheExRoutineWhenTheKernelHasIt)
{
    winsim::registry::SetMultiString(kUsbServiceKey, "NonStandardHWIDs", {"USB\\ROOT_A"});
    winsim::faults::FailRoutine("RtlQueryRegistryValues", STATUS_UNSUCCESSFUL);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_TRUE(IsNonStandard(u"USB\\ROOT_A")) << "the older routine was called";
    winsim::faults::ClearRoutineFaults();
}

TEST_F(ConfigTest, NonStandardLookupFallsBackWhenTheExRoutineIsMissing)
{
    winsim::registry::SetMultiString(kUsbServiceKey, "NonStandardHWIDs", {"USB\\ROOT_A"});
    winsim::ldr::HideSystemRoutine("RtlQueryRegistryValuesEx");
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_TRUE(IsNonStandard(u"USB\\ROOT_A"));
    winsim::ldr::UnhideAllSystemRoutines();
}

}  // namespace
}  // namespace olmardc::testing
