// The service-protocol library's message decoding and reply encoding, byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "ntstatus.h"
#include "service_protocol/service_protocol.h"
#include "winsim/win32_host.h"

namespace olmardc::service_protocol {
namespace {

const std::u16string kGuid = u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";

// A message as the driver writes it.
std::vector<uint8_t> Bytes(uint16_t version, uint32_t eventId, uint32_t type,
                           const std::u16string& guid, std::vector<uint8_t> payload,
                           int lengthSkew = 0)
{
    std::vector<uint8_t> out(SERVICE_MESSAGE_HEADER_SIZE + payload.size());
    std::memcpy(&out[0], &version, 2);
    std::memcpy(&out[2], &eventId, 4);
    std::memcpy(&out[6], &type, 4);
    std::memcpy(&out[10], guid.data(), std::min<size_t>(guid.size(), 38) * 2);
    uint32_t length = uint32_t(payload.size() + lengthSkew);
    std::memcpy(&out[86], &length, 4);
    std::copy(payload.begin(), payload.end(), out.begin() + SERVICE_MESSAGE_HEADER_SIZE);
    return out;
}

std::vector<uint8_t> Text(std::u16string text)
{
    std::vector<uint8_t> out((text.size() + 1) * 2);
    std::memcpy(out.data(), text.c_str(), out.size());
    return out;
}

TEST(ServiceProtocol, DecodesADeviceMessageAndItsDescription)
{
    UsbDeviceInfo info{};
    info.Size = sizeof info;
    info.ProductNameLength = 5;
    std::memcpy(info.ProductName, u"Stick", 10);
    info.DeviceType = DeviceTypeMassStorage;
    std::vector<uint8_t> payload(sizeof info);
    std::memcpy(payload.data(), &info, sizeof info);
    std::vector<uint8_t> bytes = Bytes(1, 42, SVC_REQUEST_ATTACHED, kGuid, payload);
    ASSERT_EQ(bytes.size(), SERVICE_MESSAGE_DEVICE_INFO_SIZE);

    std::optional<Message> m = Decode(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->eventId, 42u);
    EXPECT_EQ(m->requestType, uint32_t(SVC_REQUEST_ATTACHED));
    EXPECT_EQ(m->guid, kGuid);
    EXPECT_TRUE(m->ExpectsReply());
    ASSERT_TRUE(m->DeviceInfo());
    EXPECT_EQ(DeviceString(m->DeviceInfo()->ProductName, m->DeviceInfo()->ProductNameLength),
              "Stick");
    uint32_t type = m->DeviceInfo()->DeviceType;
    EXPECT_EQ(type, uint32_t(DeviceTypeMassStorage));
    EXPECT_TRUE(m->InstanceId().empty());
}

TEST(ServiceProtocol, AnInstanceIdMessageGivesItsTextWithoutTheTerminator)
{
    std::optional<Message> m =
        Decode(Bytes(1, 7, SVC_REQUEST_INSTANCE_ID, kGuid, Text(u"USB\\VID_046D&PID_C31C\\5&1")));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->InstanceId(), u"USB\\VID_046D&PID_C31C\\5&1");
    EXPECT_FALSE(m->DeviceInfo());
    EXPECT_TRUE(m->ExpectsReply());
    EXPECT_FALSE(Decode(Bytes(1, 8, SVC_REQUEST_REMOVED, kGuid, {}))->ExpectsReply());
}

TEST(ServiceProtocol, RefusesMalformedMessagesSayingWhy)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* says;
    } cases[] = {
        {"short", std::vector<uint8_t>(89), "shorter than its 90-byte header"},
        {"version", Bytes(2, 1, 1, kGuid, {}), "message version 2, expected 1"},
        {"long payload", Bytes(1, 1, 1, kGuid, {1, 2, 3}, 1),
         "payload length 4 in a message of 93"},
        {"short payload", Bytes(1, 1, 1, kGuid, {1, 2, 3}, -1), "payload length 2"},
        {"no braces", Bytes(1, 1, 1, u"00A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F90", {}),
         "registry format"},
        {"not hex", Bytes(1, 1, 1, u"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG}", {}),
         "registry format"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(Decode(c.bytes, &error)) << c.what;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
    }
}

TEST(ServiceProtocol, RepliesHaveTheDriversLayout)
{
    ServiceReply action = ActionReply(9, USB_ACTION_BLOCK, 7);
    uint32_t words[4];
    std::memcpy(words, &action, sizeof words);
    EXPECT_EQ(words[0], 9u);
    EXPECT_EQ(words[1], 1u);
    EXPECT_EQ(words[2], uint32_t(USB_ACTION_BLOCK));
    EXPECT_EQ(words[3], 7u);

    for (bool success : {true, false}) {
        ServiceReply reply = SuccessReply(11, success);
        uint8_t bytes[16];
        std::memcpy(bytes, &reply, sizeof bytes);
        EXPECT_EQ(bytes[0], 11);
        EXPECT_NE(bytes[4], 1) << "a success reply must not read as an action reply";
        EXPECT_NE(bytes[4], 2);
        EXPECT_EQ(bytes[8], success ? 1 : 0);
    }
}

TEST(ServiceProtocol, DeviceStringsBecomeUtf8)
{
    const uint16_t text[] = {u'M', 0x00FC, u'h', 0xD83D, 0xDE00, 0xDC00};
    EXPECT_EQ(DeviceString(text, 6), "M\xC3\xBCh\xF0\x9F\x98\x80\xEF\xBF\xBD");
    EXPECT_EQ(DeviceString(text, 1), "M");
}

// Which failed get-requests are worth pending again: not when the channel is gone or the
// driver refuses the request as such; every other failure is. The service sees the driver's
// statuses as the Win32 errors they map to, so each status is asked through the mapping.
TEST(ServiceProtocol, AFailedGetRequestIsPendedAgainUnlessTheChannelIsGone)
{
    struct Case {
        NTSTATUS status;
        bool again;
    };
    for (const Case& c :
         {Case{STATUS_NO_MEMORY, true}, Case{STATUS_INSUFFICIENT_RESOURCES, true},
          Case{STATUS_CANCELLED, true}, Case{STATUS_INVALID_PARAMETER, true},
          Case{STATUS_UNSUCCESSFUL, true}, Case{STATUS_INVALID_HANDLE, false},
          Case{STATUS_DELETE_PENDING, false}, Case{STATUS_NO_SUCH_DEVICE, false},
          Case{STATUS_OBJECT_NAME_NOT_FOUND, false}, Case{STATUS_DEVICE_DOES_NOT_EXIST, false},
          Case{STATUS_INVALID_DEVICE_STATE, false}, Case{STATUS_PROCESS_IS_TERMINATING, false},
          Case{STATUS_BUFFER_TOO_SMALL, false}, Case{STATUS_INVALID_DEVICE_REQUEST, false},
          Case{STATUS_ACCESS_DENIED, false}}) {
        Error error = winsim::win32::NtStatusToWin32Error(c.status);
        EXPECT_EQ(WorthPendingAgain(error), c.again)
            << std::hex << "0x" << c.status << " as " << ErrorText(error);
    }
}

// Win32 errors by their documented numbers, the first two of which no status of the
// machine's mapping gives.
TEST(ServiceProtocol, AGoneDeviceEndsTheRetriesAndAnUnknownErrorDoesNot)
{
    struct Case {
        Error error;
        bool again;
    };
    for (const Case& c : {Case{1167, false} /* ERROR_DEVICE_NOT_CONNECTED */,
                          Case{1617, false} /* ERROR_DEVICE_REMOVED */,
                          Case{995, true} /* ERROR_OPERATION_ABORTED: nobody asked */,
                          Case{317, true} /* ERROR_MR_MID_NOT_FOUND */, Case{0xFFFF, true}}) {
        EXPECT_EQ(WorthPendingAgain(c.error), c.again) << ErrorText(c.error);
    }
}

TEST(ServiceProtocol, ErrorsReadWithTheirNames)
{
    EXPECT_EQ(ErrorText(5), "error 5 (ERROR_ACCESS_DENIED)");
    EXPECT_EQ(ErrorText(995), "error 995 (ERROR_OPERATION_ABORTED)");
    EXPECT_EQ(ErrorText(0), "error 0 (ERROR_SUCCESS)");
    EXPECT_EQ(ErrorText(4242), "error 4242");
}

// The wait before each retry doubles from a few milliseconds to a cap far below the driver's
// 10-second wait for an answer, and starts again after a success.
TEST(ServiceProtocol, TheRetryDelayDoublesToItsCapAndStartsAgainAfterASuccess)
{
    using std::chrono::milliseconds;
    RetryDelay delay;
    std::vector<milliseconds> waits;
    for (int i = 0; i < 10; ++i) {
        waits.push_back(delay.Next());
    }
    EXPECT_EQ(waits, (std::vector<milliseconds>{
                         milliseconds(5), milliseconds(10), milliseconds(20), milliseconds(40),
                         milliseconds(80), milliseconds(160), milliseconds(320), milliseconds(500),
                         milliseconds(500), milliseconds(500)}));
    delay.Reset();
    EXPECT_EQ(delay.Next(), milliseconds(5));
}

}  // namespace
}  // namespace olmardc::service_protocol
