/*
 * Calls the log routine of the loaded driver image directly and checks what the simulated trace
 * session collected. The fixture loads the driver, looks the routine up by name and empties the
 * session. The tests then steer the routine through the image's own variables, CurrentLogLevel and
 * LogBuffer, or through the session's subscription. Events pile up in the session until it is
 * cleared, so loops clear it before each case, while other tests rely on earlier events still
 * being there.
 */
#include <gmock/gmock.h>

#include "driver/driver_fixture.h"

namespace olmardc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class LogTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // A failed load ends SetUp here, and gtest then skips the test body, so no test calls
        // through a null log_.
        ASSERT_EQ(Load(), STATUS_SUCCESS);
        log_ = Fn<void(LONG, PCSTR, ...)>("OlmarDcLog");
        // Drops what loading the driver may have logged; the exact lists expected below would
        // otherwise include it.
        session_.Clear();
    }
    void (*log_)(LONG, PCSTR, ...) = nullptr;
};

TEST_F(LogTest, MessagesPassWhenTheirLevelReachesTheCurrentLevel)
{
    struct Case {
        LONG current;
        LONG level;
        const char* event;  // nullptr: no event
    } cases[] = {
        {1, LogDebug, nullptr},
        {1, LogInfo, "OlmarInfoLog"},
        {1, LogWarning, "OlmarWarningLog"},
        {1, LogError, "OlmarErrorLog"},
        {1, LogCritical, "OlmarCriticalLog"},
        {0, LogDebug, "OlmarDebugLog"},
        {5, LogCritical, nullptr},
        {3, LogWarning, nullptr},
        {0, 7, nullptr},  // passes the filter, but no event belongs to level 7
        {-1, -2, nullptr},
        {-1, LogDebug, "OlmarDebugLog"},  // the comparison is signed
    };
    for (const auto& c : cases) {
        session_.Clear();
        Var<LONG>("CurrentLogLevel") = c.current;
        // The level is also the format argument, so the text ties the event to its case: level 7
        // would read "message 7".
        log_(c.level, "message %d", c.level);
        auto messages = Messages();
        if (c.event == nullptr) {
            EXPECT_THAT(messages, IsEmpty()) << "level " << c.level << " at " << c.current;
        } else {
            EXPECT_THAT(messages,
                        ElementsAre(Message{c.event, "message " + std::to_string(c.level)}))
                << "level " << c.level << " at " << c.current;
        }
    }
}

// What a trace consumer sees of each level: the provider by name, the event's name and ETW
// level, keyword 0, and one 8-bit string field with the text and its terminator.
TEST_F(LogTest, EachLevelIsItsOwnEventWithOneMessageField)
{
    struct Case {
        LONG level;
        const char* name;
        UCHAR etwLevel;
    } cases[] = {
        {LogDebug, "OlmarDebugLog", 5},       {LogInfo, "OlmarInfoLog", 4},
        {LogWarning, "OlmarWarningLog", 3},   {LogError, "OlmarErrorLog", 2},
        {LogCritical, "OlmarCriticalLog", 1},
    };
    // At the lowest level none of the five messages is filtered out.
    Var<LONG>("CurrentLogLevel") = LogDebug;
    for (const auto& c : cases) {
        session_.Clear();
        log_(c.level, "level %d: %s", c.level, "text");
        auto events = session_.Events();
        ASSERT_EQ(events.size(), 1u) << c.name;
        const winsim::etw::Event& e = events[0];
        SCOPED_TRACE(winsim::etw::ToString(e));
        EXPECT_EQ(e.error, "");
        EXPECT_TRUE(e.selfDescribing);
        EXPECT_EQ(winsim::etw::GuidText(e.provider), winsim::etw::GuidText(kProviderId));
        EXPECT_EQ(e.providerName, "OlmarDeviceControl");
        EXPECT_EQ(e.name, c.name);
        // ETW levels run the other way: the driver's lowest level, debug, is 5 and critical is 1.
        EXPECT_EQ(e.level, c.etwLevel);
        EXPECT_EQ(e.keyword, 0u);
        EXPECT_EQ(e.opcode, 0);
        EXPECT_EQ(e.channel, winsim::etw::kTraceLoggingChannel);
        ASSERT_EQ(e.fields.size(), 1u);
        const winsim::etw::Field& field = e.fields[0];
        EXPECT_EQ(field.name, "ol_krnl_log_msg");
        EXPECT_EQ(field.inType, winsim::etw::kInAnsiString);
        std::string text = "level " + std::to_string(c.level) + ": text";
        EXPECT_EQ(field.text, text);
        // The raw bytes include the terminator: "level 1: text" has 13 characters, so 14 bytes are
        // expected.
        std::vector<uint8_t> terminated(text.begin(), text.end());
        terminated.push_back(0);
        EXPECT_EQ(field.raw, terminated);
    }
}

TEST_F(LogTest, AFilteredMessageAllocatesNothing)
{
    PVOID cached = Var<PVOID>("LogBuffer");
    Var<PVOID>("LogBuffer") = nullptr;  // any formatting would have to allocate
    winsim::pool::ResetCounters();
    log_(LogDebug, "filtered");
    EXPECT_EQ(winsim::pool::AllocationCount(winsim::pool::Tag("A4kd")), 0u);
    // Gives the driver its block back; otherwise it would lose its pointer to it.
    Var<PVOID>("LogBuffer") = cached;
}

TEST_F(LogTest, ATextOf511CharactersIsWrittenWholeAndLongerOnesAreDropped)
{
    // Both sides of the limit: 511 characters and a terminator make 512 bytes, and one character
    // more loses the whole message instead of its tail.
    for (size_t length : {510u, 511u, 512u, 600u}) {
        session_.Clear();
        std::string text(length, 'x');
        log_(LogInfo, "%s", text.c_str());
        auto texts = Texts();
        if (length <= 511) {
            EXPECT_THAT(texts, ElementsAre(text)) << length << " characters";
        } else {
            EXPECT_THAT(texts, IsEmpty()) << length << " characters";
        }
    }
}

TEST_F(LogTest, TheEventNeedsASessionAtItsLevel)
{
    session_.Enable(kProviderId, 2);  // errors and critical only
    log_(LogInfo, "info");
    log_(LogError, "error");
    EXPECT_THAT(Texts(), ElementsAre("error"));
    session_.Disable(kProviderId);
    log_(LogError, "unheard");
    // The session was not cleared, so the earlier "error" standing alone shows that "unheard"
    // never arrived.
    EXPECT_THAT(Texts(), ElementsAre("error"));
}

// A message logged while another one holds the cached buffer (here: from inside the
// first one's event write) formats into a buffer of its own; one buffer stays cached.
TEST_F(LogTest, TwoMessagesAtOnceBothGetWrittenAndOneBufferStaysCached)
{
    bool nested = false;
    session_.OnEvent([&](const winsim::etw::Event&) {
        // The nested message raises an event too; without the flag the callback would log without
        // end.
        if (!nested) {
            nested = true;
            log_(LogInfo, "second");
        }
    });
    winsim::pool::ResetCounters();
    log_(LogInfo, "first");
    // The callback refers to a local of this test, so it is removed once it has served.
    session_.OnEvent(nullptr);
    EXPECT_THAT(Texts(), ElementsAre("first", "second"));
    // "first" takes the cached buffer, so the one allocation belongs to "second".
    EXPECT_EQ(winsim::pool::AllocationCount(winsim::pool::Tag("A4kd")), 1u);
    size_t cached = 0;
    for (const auto& block : winsim::pool::OutstandingFor(driver_->ImageName())) {
        cached += block.tag == winsim::pool::Tag("A4kd");
    }
    EXPECT_EQ(cached, 1u);
    EXPECT_NE(Var<PVOID>("LogBuffer"), nullptr);
}

}  // namespace
}  // namespace olmardc::testing
