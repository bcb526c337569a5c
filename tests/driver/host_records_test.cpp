// The simulated machine's own records over many plug/unplug cycles with the driver filtering
// and the service answering: whatever the host keeps per device, per request or per event
// must go back to where it was once the devices have gone, so that a long soak or fuzz
// campaign runs in bounded memory. Records are counted, not bytes: the counts do not depend
// on the allocator or the load.
#include <chrono>
#include <thread>

#include "driver/policy_fixture.h"
#include "winsim/debug.h"

namespace olmardc::testing {
namespace {

constexpr uint16_t kFlashVid = 0x0781;
constexpr uint16_t kKeyboardVid = 0x046D;
constexpr size_t kHistory = 16;
constexpr size_t kEventCapacity = 256;

struct HostRecords {
    winsim::pnp::DevnodeCounts devnodes;
    size_t poolBlocks = 0;
    size_t handles = 0;
    size_t events = 0;
    size_t debugMessages = 0;

    static HostRecords Now()
    {
        winsim::pnp::WaitForQuiet();
        return {winsim::pnp::CountDevnodes(), winsim::pool::Outstanding().size(),
                winsim::ob::OpenHandleCount(), winsim::etw::Session::KeptEverywhere(),
                winsim::debug::Output().size()};
    }
    // The service's threads pend their next get-requests after each message on their own
    // time: the counts as they stand once they stop changing.
    static HostRecords Settled()
    {
        HostRecords last = Now();
        for (int same = 0; same < 3;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            HostRecords now = Now();
            same = now.poolBlocks == last.poolBlocks && now.handles == last.handles ? same + 1 : 0;
            last = now;
        }
        return last;
    }
};

class HostRecordsTest : public PolicyDriverTest {
protected:
    void SetUp() override
    {
        PolicyDriverTest::SetUp();
        winsim::machine::AddController({"xhci0", 3, 8, {}, 0x8086, 0xA12F, 0x31});
        StartService();
        SetStamp(2);
        Decide(kFlashVid, USB_ACTION_ALLOW);
        Decide(kKeyboardVid, USB_ACTION_BLOCK);
        winsim::pnp::SetRemovedDevnodeHistory(kHistory);
        session_.SetCapacity(kEventCapacity);
    }

    // An allowed stick and a blocked keyboard in and out again. The driver goes on once it
    // has sent a removal notice, so the cycle ends when the service has both: the notices'
    // buffers are the driver's until then.
    void Cycle()
    {
        Plug("xhci0/2", Flash("4C530001"));
        Plug("xhci0/3", Keyboard());
        Unplug("xhci0/3");
        Unplug("xhci0/2");
        ASSERT_TRUE(WaitForSeen(SVC_REQUEST_REMOVED, 2));
        ForgetReceived();  // the test's own record of them
    }
};

TEST_F(HostRecordsTest, TwoThousandPlugsAndUnplugsLeaveTheHostsRecordsWhereTheyWere)
{
    // Warm-up: the removed-devnode history and the event ring fill, the driver's lookaside
    // lists and the host's tables reach their working size.
    for (size_t i = 0; i < kHistory; ++i) {
        Cycle();
    }
    HostRecords warm = HostRecords::Settled();
    Cycle();
    HostRecords one = HostRecords::Settled();
    uint64_t removedPerCycle = one.devnodes.forgotten - warm.devnodes.forgotten;
    ASSERT_GE(removedPerCycle, 2u) << "a cycle removes the stick's and the keyboard's devnodes";

    constexpr size_t kCycles = 1000;  // two devices each
    for (size_t i = 1; i < kCycles; ++i) {
        Cycle();
    }
    HostRecords end = HostRecords::Settled();
    EXPECT_EQ(end.devnodes.present, warm.devnodes.present);
    EXPECT_EQ(end.devnodes.removed, kHistory);
    EXPECT_EQ(end.devnodes.forgotten - warm.devnodes.forgotten, kCycles * removedPerCycle);
    EXPECT_EQ(end.poolBlocks, warm.poolBlocks);
    EXPECT_EQ(end.handles, warm.handles);
    EXPECT_EQ(end.events, warm.events);
    EXPECT_EQ(warm.events, kEventCapacity) << "the ring was full after the warm-up";
    EXPECT_GT(session_.Dropped(), 0u);
    EXPECT_EQ(end.debugMessages, warm.debugMessages);

    // The newest removed devnodes are still there to look at.
    auto stick = winsim::pnp::Find("USB\\VID_0781&PID_5567\\4C530001");
    ASSERT_TRUE(stick);
    EXPECT_EQ(stick->state, winsim::pnp::DevnodeState::Removed);
}

}  // namespace
}  // namespace olmardc::testing
