#include "service_host.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "ntstatus.h"
#include "policy_service/policy_service.h"
#include "records.h"
#include "report.h"
#include "service_process/service_process.h"

namespace olmardc::sim {
namespace {

namespace ps = olmardc::policy_service;
namespace sp = olmardc::service_protocol;
using service_process::StatusFromWin32;
using json = nlohmann::ordered_json;

const char* TypeName(uint32_t type)
{
    const char* name = RequestTypeName(type);
    return name != nullptr ? name : "unknown";
}

std::vector<ps::Rule> RulesOf(const std::vector<Rule>& rules)
{
    static const std::map<std::string, uint32_t> kTypes = {{"mass_storage", DeviceTypeMassStorage},
                                                           {"wpd", DeviceTypeWpdStorage},
                                                           {"hub", DeviceTypeHub},
                                                           {"other", DeviceTypeOther}};
    std::vector<ps::Rule> out;
    for (const Rule& r : rules) {
        ps::Rule rule;
        rule.match.vid = r.vid;
        rule.match.pid = r.pid;
        rule.match.serial = r.serial;
        rule.match.manufacturer = r.manufacturer;
        rule.match.product = r.product;
        if (r.type) {
            rule.match.type = kTypes.at(*r.type);
        }
        rule.action = r.action;
        out.push_back(std::move(rule));
    }
    return out;
}

ps::Settings SettingsOf(const ServiceSettings& s)
{
    ps::Settings out;
    out.getRequests = s.getRequests;
    out.outputBuffer = s.outputBuffer;
    out.policyStamp = s.policyStamp;
    out.rules.defaultAction = s.defaultAction;
    out.rules.rules = RulesOf(s.rules);
    out.replies = s.replies == ServiceSettings::Replies::Ignore  ? ps::Settings::Replies::Ignore
                  : s.replies == ServiceSettings::Replies::Delay ? ps::Settings::Replies::Delay
                                                                 : ps::Settings::Replies::Answer;
    out.replyDelay = s.replyDelay;
    out.instanceIdSuccess = s.instanceIdSuccess;
    return out;
}

json DeviceJson(const UsbDeviceInfo& d)
{
    return {{"vid", ps::VendorId(d)},
            {"pid", ps::ProductId(d)},
            {"manufacturer", ps::Manufacturer(d)},
            {"product", ps::Product(d)},
            {"serial", ps::Serial(d)},
            {"type", ps::TypeName(d.DeviceType)}};
}

json DecisionJson(uint32_t action, bool answered)
{
    return {{"action", action}, {"name", ps::ActionName(action)}, {"answered", answered}};
}

ps::Observer ObserverOf(const Conversation& c)
{
    ps::Observer o;
    o.received = [c](const sp::Message& m) {
        std::vector<uint8_t> bytes(SERVICE_MESSAGE_HEADER_SIZE + m.payload.size());
        // The message as the driver wrote it, rebuilt from its decoded fields.
        ServiceMessage header{};
        header.Version = m.version;
        header.EventId = m.eventId;
        header.RequestType = m.requestType;
        std::memcpy(header.RequestGuid, m.guid.data(), sizeof header.RequestGuid);
        header.PayloadLength = uint32_t(m.payload.size());
        std::memcpy(bytes.data(), &header, SERVICE_MESSAGE_HEADER_SIZE);
        std::memcpy(bytes.data() + SERVICE_MESSAGE_HEADER_SIZE, m.payload.data(), m.payload.size());
        json record = {{"event_id", m.eventId},
                       {"type", TypeName(m.requestType)},
                       {"guid", sp::ToUtf8(m.guid)},
                       {"length", bytes.size()},
                       {"hex", HexText(bytes.data(), bytes.size())}};
        std::optional<UsbDeviceInfo> device = m.DeviceInfo();
        if (device) {
            record["device"] = DeviceJson(*device);
        } else if (m.requestType == SVC_REQUEST_INSTANCE_ID) {
            record["instance_id"] = sp::ToUtf8(m.InstanceId());
        }
        c.message(record);
        // The driver set the device to allow before it asked.
        if (device &&
            (m.requestType == SVC_REQUEST_ATTACHED || m.requestType == SVC_REQUEST_REQUERY)) {
            c.decision(device->Pdo, m.guid, DecisionJson(USB_ACTION_ALLOW, false));
        } else if (device && m.requestType == SVC_REQUEST_REMOVED) {
            c.decision(device->Pdo, m.guid, nullptr);
        }
    };
    o.replied = [c](const sp::Message& m, const ServiceReply& r, sp::Error error) {
        // The driver's answer as the service saw it: a Win32 error, carried as an NTSTATUS.
        NTSTATUS status = StatusFromWin32(error);
        json record = {{"event_id", r.EventId}, {"reply_type", r.ReplyType}};
        bool action = r.ReplyType == 1 || r.ReplyType == 2;
        if (action) {
            record["action"] = r.u.ActionReply.Action;
            record["policy_stamp"] = r.u.ActionReply.PolicyStamp;
        } else {
            record["success"] = r.u.SuccessReply.Success != 0;
        }
        record["status"] = StatusText(status);
        c.reply(record);
        std::optional<UsbDeviceInfo> device = m.DeviceInfo();
        if (action && NT_SUCCESS(status) && device) {
            json decision = DecisionJson(r.u.ActionReply.Action, true);
            decision["policy_stamp"] = r.u.ActionReply.PolicyStamp;
            c.decision(device->Pdo, m.guid, decision);
        }
    };
    o.log = c.log;
    return o;
}

class ReferenceService : public ServiceHost {
public:
    ReferenceService(const ServiceSettings& settings, const Conversation& conversation)
        : service_(SettingsOf(settings), ObserverOf(conversation), TokenOf(settings.account))
    {
    }

    NTSTATUS Start() override { return StatusFromWin32(service_.Start()); }
    NTSTATUS Stop() override { return StatusFromWin32(service_.Stop()); }
    NTSTATUS Close() override { return StatusFromWin32(service_.Close()); }
    NTSTATUS Shutdown() override { return StatusFromWin32(service_.Shutdown()); }
    NTSTATUS ChangePolicy(const Policy& p) override
    {
        std::optional<std::vector<ps::Rule>> rules;
        if (p.rules) {
            rules = RulesOf(*p.rules);
        }
        return StatusFromWin32(service_.ChangePolicy(p.stamp, p.defaultAction, std::move(rules)));
    }
    int32_t Stamp() const override { return service_.Stamp(); }
    NTSTATUS SetLogLevel(uint32_t level) override
    {
        return StatusFromWin32(service_.SetLogLevel(level));
    }
    NTSTATUS ResetDevices() override { return StatusFromWin32(service_.ResetDevices()); }
    void WaitIdle() override { service_.WaitIdle(); }

private:
    service_process::ServiceProcess service_;
};

}  // namespace

std::unique_ptr<ServiceHost> MakeServiceHost(const ServiceSettings& settings,
                                             const Conversation& conversation)
{
    return std::make_unique<ReferenceService>(settings, conversation);
}

}  // namespace olmardc::sim
