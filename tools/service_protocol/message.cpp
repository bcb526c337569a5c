// ServiceMessage decoding and ServiceReply encoding.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "service_protocol/service_protocol.h"
#include "text/utf.h"

namespace olmardc::service_protocol {
namespace {

template <class T> T Read(std::span<const uint8_t> bytes, size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

bool Fail(std::string* error, std::string text)
{
    if (error != nullptr) {
        *error = std::move(text);
    }
    return false;
}

bool IsHex(char16_t c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

// Registry format: braces around 8-4-4-4-12 hexadecimal digits.
bool IsGuidText(const std::u16string& text)
{
    if (text.size() != SERVICE_MESSAGE_GUID_UNITS || text.front() != u'{' || text.back() != u'}') {
        return false;
    }
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
        if (hyphen ? text[i] != u'-' : !IsHex(text[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool Message::ExpectsReply() const
{
    return requestType == SVC_REQUEST_ATTACHED || requestType == SVC_REQUEST_REQUERY ||
           requestType == SVC_REQUEST_INSTANCE_ID;
}

std::optional<UsbDeviceInfo> Message::DeviceInfo() const
{
    if (requestType < SVC_REQUEST_ATTACHED || requestType > SVC_REQUEST_REMOVED ||
        payload.size() != sizeof(UsbDeviceInfo)) {
        return std::nullopt;
    }
    UsbDeviceInfo info;
    std::memcpy(&info, payload.data(), sizeof info);
    return info;
}

std::u16string Message::InstanceId() const
{
    if (requestType != SVC_REQUEST_INSTANCE_ID) {
        return {};
    }
    std::u16string text(payload.size() / 2, u'\0');
    std::memcpy(text.data(), payload.data(), text.size() * 2);
    if (auto end = text.find(u'\0'); end != std::u16string::npos) {
        text.resize(end);
    }
    return text;
}

std::optional<Message> Decode(std::span<const uint8_t> bytes, std::string* error)
{
    if (bytes.size() < SERVICE_MESSAGE_HEADER_SIZE) {
        Fail(error, "message of " + std::to_string(bytes.size()) + " bytes is shorter than its " +
                        std::to_string(SERVICE_MESSAGE_HEADER_SIZE) + "-byte header");
        return std::nullopt;
    }
    Message m;
    m.version = Read<uint16_t>(bytes, offsetof(ServiceMessage, Version));
    m.eventId = Read<uint32_t>(bytes, offsetof(ServiceMessage, EventId));
    m.requestType = Read<uint32_t>(bytes, offsetof(ServiceMessage, RequestType));
    uint32_t payloadLength = Read<uint32_t>(bytes, offsetof(ServiceMessage, PayloadLength));
    if (m.version != SERVICE_MESSAGE_VERSION) {
        Fail(error, "message version " + std::to_string(m.version) + ", expected " +
                        std::to_string(SERVICE_MESSAGE_VERSION));
        return std::nullopt;
    }
    if (uint64_t(payloadLength) + SERVICE_MESSAGE_HEADER_SIZE != bytes.size()) {
        Fail(error, "payload length " + std::to_string(payloadLength) + " in a message of " +
                        std::to_string(bytes.size()) + " bytes");
        return std::nullopt;
    }
    m.guid.resize(SERVICE_MESSAGE_GUID_UNITS);
    std::memcpy(m.guid.data(), bytes.data() + offsetof(ServiceMessage, RequestGuid),
                SERVICE_MESSAGE_GUID_UNITS * 2);
    if (!IsGuidText(m.guid)) {
        Fail(error, "request GUID \"" + ToUtf8(m.guid) + "\" is not in registry format");
        return std::nullopt;
    }
    m.payload.assign(bytes.begin() + SERVICE_MESSAGE_HEADER_SIZE, bytes.end());
    return m;
}

ServiceReply ActionReply(uint32_t eventId, uint32_t action, uint32_t policyStamp)
{
    ServiceReply reply{};
    reply.EventId = eventId;
    reply.ReplyType = 1;
    reply.u.ActionReply.Action = action;
    reply.u.ActionReply.PolicyStamp = policyStamp;
    return reply;
}

ServiceReply SuccessReply(uint32_t eventId, bool success)
{
    ServiceReply reply{};
    reply.EventId = eventId;
    reply.ReplyType = 3;
    reply.u.SuccessReply.Success = success ? 1 : 0;
    return reply;
}

std::string ToUtf8(std::u16string_view text)
{
    return olmardc::text::ToUtf8(text);
}

std::string DeviceString(const uint16_t* units, uint16_t length)
{
    length = std::min<uint16_t>(length, USB_DEVICE_INFO_STRING_UNITS);
    std::u16string text(length, u'\0');
    std::memcpy(text.data(), units, length * 2);
    return ToUtf8(text);
}

}  // namespace olmardc::service_protocol
