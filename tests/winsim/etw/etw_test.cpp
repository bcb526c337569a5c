// The simulated ETW: session filtering, enable notifications, the routines' edge cases and
// the decoding of self-describing events, with a provider the test registers itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include <ntddk.h>

#include "winsim/etw.h"
#include "winsim/etw/filter_cases.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using winsim::etw::Event;
using winsim::etw::Session;
using winsim::etw::ToString;
using Bytes = std::vector<uint8_t>;

constexpr GUID kProvider = {
    0x1a2b3c4d, 0x5e6f, 0x4071, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};
constexpr GUID kLateProvider = {
    0x2b3c4d5e, 0x6f70, 0x4182, {0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9, 0x0a}};

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes Str(std::string_view s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}
template <class T> Bytes Le(T value)
{
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}
// A blob that starts with its own UINT16 total size, as traits and event metadata do.
Bytes Sized(const Bytes& body)
{
    return Le<uint16_t>(uint16_t(body.size() + 2)) + body;
}
Bytes Utf16(std::u16string_view s)
{
    Bytes b(s.size() * 2);
    std::memcpy(b.data(), s.data(), b.size());
    return b;
}

struct Notice {
    ULONG code;
    UCHAR level;
    ULONGLONG any;
    ULONGLONG all;
    bool operator==(const Notice&) const = default;
};
void NTAPI RecordNotice(LPCGUID, ULONG code, UCHAR level, ULONGLONG any, ULONGLONG all,
                        PEVENT_FILTER_DESCRIPTOR, PVOID context)
{
    static_cast<std::vector<Notice>*>(context)->push_back(Notice{code, level, any, all});
}

// One data descriptor of a hand-built write; NoBuffer leaves Ptr 0 with the size kept.
struct Piece {
    UCHAR type;
    Bytes bytes;
    bool noBuffer = false;
};
constexpr UCHAR kData = EVENT_DATA_DESCRIPTOR_TYPE_NONE;
constexpr UCHAR kEventMeta = EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA;
constexpr UCHAR kTraits = EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA;

const Bytes kHostTraits = Sized(Str("HostProvider"));

// A provider the test registers itself, to write hand-built events.
class HostProvider : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(EtwRegister(&kProvider, RecordNotice, &notices_, &handle_), STATUS_SUCCESS);
    }
    void TearDown() override { EXPECT_EQ(EtwUnregister(handle_), STATUS_SUCCESS); }

    NTSTATUS Write(const std::vector<Piece>& pieces, UCHAR channel = 11, UCHAR level = 4,
                   ULONGLONG keyword = 0)
    {
        std::vector<EVENT_DATA_DESCRIPTOR> data(pieces.size());
        for (size_t i = 0; i < pieces.size(); ++i) {
            EventDataDescCreate(&data[i], pieces[i].noBuffer ? nullptr : pieces[i].bytes.data(),
                                ULONG(pieces[i].bytes.size()));
            data[i].Type = pieces[i].type;
        }
        EVENT_DESCRIPTOR descriptor;
        EventDescCreate(&descriptor, 0, 0, channel, level, 0, 0, keyword);
        return EtwWriteTransfer(handle_, &descriptor, nullptr, nullptr, ULONG(data.size()),
                                data.data());
    }

    std::vector<Notice> notices_;
    REGHANDLE handle_ = 0;
};

using EtwFilter = HostProvider;

TEST_F(EtwFilter, LevelAndKeywordRulesAsEtw)
{
    for (const auto& c : etw_test::kFilterCases) {
        Session session;
        session.Enable(kProvider, c.sessionLevel, c.matchAny, c.matchAll);
        EXPECT_EQ(EtwProviderEnabled(handle_, c.eventLevel, c.eventKeyword), c.taken) << c.rule;
        EVENT_DESCRIPTOR descriptor{};
        descriptor.Level = c.eventLevel;
        descriptor.Keyword = c.eventKeyword;
        EXPECT_EQ(EtwEventEnabled(handle_, &descriptor), c.taken) << c.rule;
        Write({{kData, Le<uint32_t>(1)}}, 0, c.eventLevel, c.eventKeyword);
        EXPECT_THAT(session.Events(), SizeIs(c.taken ? 1 : 0)) << c.rule;
    }
}

TEST_F(EtwFilter, NothingIsEnabledOrRecordedWithoutASessionForTheProvider)
{
    Session other;
    other.Enable(kLateProvider, TRACE_LEVEL_VERBOSE);
    EXPECT_FALSE(EtwProviderEnabled(handle_, TRACE_LEVEL_CRITICAL, 0));
    EXPECT_EQ(Write({{kData, Le<uint32_t>(1)}}, 0), STATUS_SUCCESS);
    EXPECT_THAT(other.Events(), IsEmpty());
}

TEST_F(EtwFilter, EnableCallbackHearsTheCombinationOfEverySession)
{
    auto a = std::make_unique<Session>();
    auto b = std::make_unique<Session>();
    a->Enable(kProvider, TRACE_LEVEL_ERROR, 0x1);
    b->Enable(kProvider, TRACE_LEVEL_INFORMATION, 0x2, 0x2);
    b->CaptureState(kProvider);
    a.reset();
    b->Disable(kProvider);
    EXPECT_THAT(notices_, ElementsAre(Notice{EVENT_CONTROL_CODE_ENABLE_PROVIDER, 2, 0x1, 0},
                                      Notice{EVENT_CONTROL_CODE_ENABLE_PROVIDER, 4, 0x3, 0},
                                      Notice{EVENT_CONTROL_CODE_CAPTURE_STATE, 4, 0x3, 0},
                                      Notice{EVENT_CONTROL_CODE_ENABLE_PROVIDER, 4, 0x2, 0x2},
                                      Notice{EVENT_CONTROL_CODE_DISABLE_PROVIDER, 0, 0, 0}));
}

// A session keeps the newest events up to its capacity and counts the ones it let go; its
// observer sees every one, and a session of capacity 0 keeps none.
TEST_F(HostProvider, ASessionKeepsItsNewestEventsUpToItsCapacity)
{
    Session kept;
    kept.Enable(kProvider, TRACE_LEVEL_VERBOSE);
    EXPECT_EQ(kept.Capacity(), Session::kDefaultCapacity);
    kept.SetCapacity(3);
    Session watched;
    watched.Enable(kProvider, TRACE_LEVEL_VERBOSE);
    watched.SetCapacity(0);
    std::vector<uint64_t> seen;
    watched.OnEvent([&seen](const Event& e) { seen.push_back(e.id); });
    size_t before = Session::KeptEverywhere();
    for (USHORT id = 1; id <= 5; ++id) {
        EVENT_DESCRIPTOR descriptor;
        EventDescCreate(&descriptor, id, 0, 16, 4, 0, 0, 0);
        ASSERT_EQ(EtwWriteTransfer(handle_, &descriptor, nullptr, nullptr, 0, nullptr),
                  STATUS_SUCCESS);
    }
    std::vector<uint64_t> ids;
    for (const Event& e : kept.Events()) {
        ids.push_back(e.id);
    }
    EXPECT_THAT(ids, ElementsAre(3, 4, 5));
    EXPECT_EQ(kept.Dropped(), 2u);
    EXPECT_THAT(watched.Events(), IsEmpty());
    EXPECT_EQ(watched.Dropped(), 5u);
    EXPECT_THAT(seen, ElementsAre(1, 2, 3, 4, 5));
    EXPECT_EQ(Session::KeptEverywhere(), before + 3);

    kept.SetCapacity(1);  // a smaller capacity lets the oldest go at once
    ASSERT_THAT(kept.Events(), SizeIs(1));
    EXPECT_EQ(kept.Events()[0].id, 5);
    EXPECT_EQ(kept.Dropped(), 4u);
    kept.Clear();
    EXPECT_THAT(kept.Events(), IsEmpty());
    EXPECT_EQ(kept.Dropped(), 0u);
}

TEST(EtwRegistration, ProviderEnabledBeforeItRegistersHearsItAtOnce)
{
    Session session;
    session.Enable(kLateProvider, TRACE_LEVEL_WARNING);
    std::vector<Notice> notices;
    REGHANDLE handle = 0;
    ASSERT_EQ(EtwRegister(&kLateProvider, RecordNotice, &notices, &handle), STATUS_SUCCESS);
    EXPECT_THAT(notices, ElementsAre(Notice{EVENT_CONTROL_CODE_ENABLE_PROVIDER, 3, ~0ULL, 0}))
        << "a session's any-mask 0 reaches the callback as every keyword";
    EXPECT_EQ(EtwUnregister(handle), STATUS_SUCCESS);
}

TEST(EtwRegistration, StaleAndZeroHandlesAreRefusedHarmlessly)
{
    REGHANDLE handle = 0;
    ASSERT_EQ(EtwRegister(&kLateProvider, nullptr, nullptr, &handle), STATUS_SUCCESS);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(EtwUnregister(handle), STATUS_SUCCESS);
    EXPECT_EQ(EtwUnregister(handle), STATUS_INVALID_HANDLE);
    EXPECT_EQ(EtwUnregister(0), STATUS_INVALID_HANDLE);
    EVENT_DESCRIPTOR descriptor{};
    EXPECT_EQ(EtwWriteTransfer(handle, &descriptor, nullptr, nullptr, 0, nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_FALSE(EtwEventEnabled(0, &descriptor));
}

TEST_F(HostProvider, SetInformationTakesWellFormedTraitsOnly)
{
    Bytes shortSize = Le<uint16_t>(5) + Str("Name");
    Bytes noNul = Sized(Bytes{'N', 'a'});
    Bytes badTrait = Sized(Str("Name") + Le<uint16_t>(9) + Bytes{1});
    Bytes withGroup = Sized(Str("Name") + Le<uint16_t>(19) + Bytes{1} + Bytes(16, 0xAB));
    struct Case {
        const char* what;
        EVENT_INFO_CLASS cls;
        Bytes blob;
        NTSTATUS status;
    } cases[] = {
        {"traits whose size is not their length", EventProviderSetTraits, shortSize,
         STATUS_INVALID_PARAMETER},
        {"traits without a NUL after the name", EventProviderSetTraits, noNul,
         STATUS_INVALID_PARAMETER},
        {"a trait running past the traits", EventProviderSetTraits, badTrait,
         STATUS_INVALID_PARAMETER},
        {"a name and a provider-group trait", EventProviderSetTraits, withGroup, STATUS_SUCCESS},
        {"the descriptor-type switch", EventProviderUseDescriptorType, Bytes{1, 0, 0, 0},
         STATUS_SUCCESS},
        {"an unmodelled class", EventProviderBinaryTrackInfo, Bytes(8, 0), STATUS_NOT_SUPPORTED},
    };
    for (auto& c : cases) {
        EXPECT_EQ(EtwSetInformation(handle_, c.cls, c.blob.data(), ULONG(c.blob.size())), c.status)
            << c.what;
    }
    EXPECT_EQ(
        EtwSetInformation(0, EventProviderSetTraits, withGroup.data(), ULONG(withGroup.size())),
        STATUS_INVALID_HANDLE);
}

TEST_F(HostProvider, ManifestEventKeepsItsDescriptorAndTheRegisteredName)
{
    ASSERT_EQ(EtwSetInformation(handle_, EventProviderSetTraits,
                                const_cast<uint8_t*>(kHostTraits.data()),
                                ULONG(kHostTraits.size())),
              STATUS_SUCCESS);
    Session session;
    session.Enable(kProvider, TRACE_LEVEL_VERBOSE);
    EVENT_DESCRIPTOR descriptor;
    EventDescCreate(&descriptor, 42, 1, 16, 3, 7, 2, 0x4);
    Bytes payload = Le<uint32_t>(99);
    EVENT_DATA_DESCRIPTOR data;
    EventDataDescCreate(&data, payload.data(), ULONG(payload.size()));
    ASSERT_EQ(EtwWriteTransfer(handle_, &descriptor, nullptr, nullptr, 1, &data), STATUS_SUCCESS);

    auto events = session.Events();
    ASSERT_THAT(events, SizeIs(1));
    const Event& e = events[0];
    EXPECT_FALSE(e.selfDescribing);
    EXPECT_EQ(e.providerName, "HostProvider");
    EXPECT_TRUE(IsEqualGUID(&e.provider, &kProvider));
    EXPECT_EQ(e.id, 42);
    EXPECT_EQ(e.version, 1);
    EXPECT_EQ(e.channel, 16);
    EXPECT_EQ(e.level, 3);
    EXPECT_EQ(e.task, 7);
    EXPECT_EQ(e.opcode, 2);
    EXPECT_EQ(e.keyword, 0x4u);
    EXPECT_THAT(e.fields, IsEmpty());
    EXPECT_EQ(e.error, "");
}

TEST_F(HostProvider, HandBuiltEventDecodesEveryFieldKind)
{
    constexpr GUID kValue = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    // Two event-tag bytes, then fields; "hex" has an OutType with field tags after it.
    Bytes meta = Sized(Bytes{0x81, 0x02} + Str("Kinds") + Str("i8") + Bytes{3} + Str("u16") +
                       Bytes{6} + Str("i64") + Bytes{9} + Str("hex") +
                       Bytes{0x80 | 20, 0x84, 0x05} + Str("g") + Bytes{15} + Str("cs") + Bytes{22} +
                       Str("bin") + Bytes{14} + Str("w") + Bytes{1} + Str("s") + Bytes{2});
    Bytes counted = Utf16(u"h\u00e9");
    Session session;
    session.Enable(kProvider, TRACE_LEVEL_VERBOSE);
    ASSERT_EQ(Write({{kTraits, kHostTraits},
                     {kEventMeta, meta},
                     {kData, Le<int8_t>(-2) + Le<uint16_t>(0xBEEF)},
                     {kData, Le<int64_t>(-3)},
                     {kData, Le<uint32_t>(0xC0000005)},
                     {kData, Le(kValue)},
                     {kData, Le<uint16_t>(uint16_t(counted.size()))},  // a count and its
                     {kData, counted},                                 // data apart
                     {kData, Le<uint16_t>(3) + Bytes{1, 2, 3}},
                     {kData, Utf16(u"a\U0001F600") + Bytes{0, 0}},
                     {kData, Str("narrow")}}),
              STATUS_SUCCESS);
    auto events = session.Events();
    ASSERT_THAT(events, SizeIs(1));
    const Event& e = events[0];
    ASSERT_EQ(e.error, "") << ToString(e);
    EXPECT_EQ(e.providerName, "HostProvider");
    EXPECT_EQ(e.name, "Kinds");
    ASSERT_THAT(e.fields, SizeIs(9)) << ToString(e);
    EXPECT_EQ(e.FindField("i8")->number, uint64_t(-2));
    EXPECT_EQ(e.FindField("u16")->number, 0xBEEFu);
    EXPECT_EQ(e.FindField("i64")->number, uint64_t(-3));
    EXPECT_EQ(e.FindField("hex")->number, 0xC0000005u);
    EXPECT_EQ(e.FindField("hex")->outType, 4);
    EXPECT_EQ(e.FindField("g")->text, "{01020304-0506-0708-090a-0b0c0d0e0f10}");
    EXPECT_EQ(e.FindField("cs")->text, "h\u00e9");
    EXPECT_EQ(e.FindField("bin")->raw, (Bytes{1, 2, 3}));
    EXPECT_EQ(e.FindField("w")->text, "a\U0001F600");
    EXPECT_EQ(e.FindField("s")->text, "narrow");
    EXPECT_EQ(e.FindField("s")->raw, Str("narrow"));
}

TEST_F(HostProvider, MalformedEventsAreReportedNotTrusted)
{
    const Bytes fields = Str("a") + Bytes{2} + Str("b") + Bytes{8};
    const Bytes meta = Sized(Bytes{0} + Str("Ev") + fields);
    const Piece traits{kTraits, kHostTraits};
    const Piece metadata{kEventMeta, meta};
    const Piece a{kData, Str("x")};
    const Piece b{kData, Le<uint32_t>(7)};
    struct Case {
        const char* what;
        std::vector<Piece> pieces;
        const char* error;
    } cases[] = {
        {"metadata size disagreeing with its descriptor",
         {traits, {kEventMeta, Le<uint16_t>(40) + Bytes{0} + Str("Ev") + fields}, a, b},
         "event metadata says 40 bytes but its descriptor holds"},
        {"event name without its NUL",
         {traits, {kEventMeta, Sized(Bytes{0, 'E', 'v'})}},
         "event name is not NUL-terminated"},
        {"event tags that never end",
         {traits, {kEventMeta, Sized(Bytes{0x80, 0x80, 0x80, 0x80, 0})}},
         "event tags do not end"},
        {"fewer data descriptors than fields",
         {traits, metadata, a},
         "payload ends inside field 'b'"},
        {"an unknown InType",
         {traits, {kEventMeta, Sized(Bytes{0} + Str("Ev") + Str("a") + Bytes{30})}, a},
         "field 'a' has InType 30"},
        {"an array field",
         {traits, {kEventMeta, Sized(Bytes{0} + Str("Ev") + Str("a") + Bytes{0x40 | 8})}, b},
         "array or custom-typed"},
        {"an OutType announced but missing",
         {traits, {kEventMeta, Sized(Bytes{0} + Str("Ev") + Str("a") + Bytes{0x88})}, b},
         "announces an OutType that is missing"},
        {"a field name without its NUL",
         {traits, {kEventMeta, Sized(Bytes{0} + Str("Ev") + Bytes{'a'})}},
         "name of field 1 is not NUL-terminated"},
        {"a string without its NUL",
         {traits,
          {kEventMeta, Sized(Bytes{0} + Str("Ev") + Str("a") + Bytes{2})},
          {kData, Bytes{'x'}}},
         "8-bit string has no NUL"},
        {"payload left after the last field",
         {traits, metadata, a, b, {kData, Le<uint16_t>(1)}},
         "2 bytes of payload after the last field"},
        {"data before the event metadata",
         {traits, a, metadata, b},
         "data descriptor 1 holds data before the event metadata"},
        {"provider traits after the metadata",
         {metadata, traits, a, b},
         "data descriptor 1 holds provider traits; only the first descriptor may"},
        {"a second event metadata descriptor",
         {traits, metadata, metadata, a, b},
         "data descriptor 2 holds event metadata after other metadata"},
        {"an unknown descriptor type",
         {traits, metadata, {5, Str("x")}, b},
         "data descriptor 2 has descriptor type 5"},
        {"provider traits of the wrong size",
         {{kTraits, Le<uint16_t>(3) + Str("Host")}, metadata, a, b},
         "provider traits say 3 bytes but hold 7"},
        {"no provider traits anywhere", {metadata, a, b}, "no provider traits"},
        {"the TraceLogging channel without metadata",
         {a, b},
         "self-describing event without an event metadata descriptor"},
        {"a descriptor without a buffer",
         {traits, metadata, {kData, Bytes(4), true}, b},
         "data descriptor 2 has no buffer for its 4 bytes"},
    };
    Session session;
    session.Enable(kProvider, TRACE_LEVEL_VERBOSE);
    for (auto& c : cases) {
        session.Clear();
        EXPECT_EQ(Write(c.pieces), STATUS_SUCCESS) << c.what;
        auto events = session.Events();
        ASSERT_THAT(events, SizeIs(1)) << c.what;
        EXPECT_TRUE(events[0].selfDescribing) << c.what;
        EXPECT_THAT(events[0].error, HasSubstr(c.error)) << c.what << ": " << ToString(events[0]);
    }
}

TEST(EtwRegistrationDeathTest, RegisteringAbovePassiveLevelIsABugCheck)
{
    EXPECT_DEATH(
        {
            KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
            REGHANDLE handle;
            EtwRegister(&kLateProvider, nullptr, nullptr, &handle);
            KeLowerIrql(old);
        },
        "EtwRegister called above PASSIVE_LEVEL");
}

}  // namespace
