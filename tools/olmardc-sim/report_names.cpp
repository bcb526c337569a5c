#include <cstdlib>

#include "ntstatus.h"
#include "olmardc_protocol.h"
#include "report.h"
#include "service_protocol/service_protocol.h"
#include "winsim/pnp.h"

namespace olmardc::sim {
namespace {

using json = nlohmann::ordered_json;

struct Named {
    NTSTATUS status;
    const char* name;
};

#define NAMED(status)                                                                              \
    {                                                                                              \
        status, #status                                                                            \
    }

// Every status the simulated machine defines, by the platform's own names (STATUS_WAIT_0 is
// STATUS_SUCCESS and shown so).
constexpr Named kStatuses[] = {
    NAMED(STATUS_SUCCESS),
    NAMED(STATUS_WAIT_1),
    NAMED(STATUS_ABANDONED),
    NAMED(STATUS_USER_APC),
    NAMED(STATUS_ALERTED),
    NAMED(STATUS_TIMEOUT),
    NAMED(STATUS_PENDING),
    NAMED(STATUS_REPARSE),
    NAMED(STATUS_MORE_ENTRIES),
    NAMED(STATUS_NOT_ALL_ASSIGNED),
    NAMED(STATUS_SOME_NOT_MAPPED),
    NAMED(STATUS_OBJECT_NAME_EXISTS),
    NAMED(STATUS_BREAKPOINT),
    NAMED(STATUS_BUFFER_OVERFLOW),
    NAMED(STATUS_NO_MORE_FILES),
    NAMED(STATUS_NO_MORE_ENTRIES),
    NAMED(STATUS_UNSUCCESSFUL),
    NAMED(STATUS_NOT_IMPLEMENTED),
    NAMED(STATUS_INVALID_INFO_CLASS),
    NAMED(STATUS_INFO_LENGTH_MISMATCH),
    NAMED(STATUS_ACCESS_VIOLATION),
    NAMED(STATUS_INVALID_HANDLE),
    NAMED(STATUS_INVALID_PARAMETER),
    NAMED(STATUS_NO_SUCH_DEVICE),
    NAMED(STATUS_NO_SUCH_FILE),
    NAMED(STATUS_INVALID_DEVICE_REQUEST),
    NAMED(STATUS_END_OF_FILE),
    NAMED(STATUS_NO_MEDIA_IN_DEVICE),
    NAMED(STATUS_NO_MEMORY),
    NAMED(STATUS_ACCESS_DENIED),
    NAMED(STATUS_BUFFER_TOO_SMALL),
    NAMED(STATUS_OBJECT_TYPE_MISMATCH),
    NAMED(STATUS_NONCONTINUABLE_EXCEPTION),
    NAMED(STATUS_OBJECT_NAME_INVALID),
    NAMED(STATUS_OBJECT_NAME_NOT_FOUND),
    NAMED(STATUS_OBJECT_NAME_COLLISION),
    NAMED(STATUS_OBJECT_PATH_INVALID),
    NAMED(STATUS_OBJECT_PATH_NOT_FOUND),
    NAMED(STATUS_OBJECT_PATH_SYNTAX_BAD),
    NAMED(STATUS_DATA_ERROR),
    NAMED(STATUS_SHARING_VIOLATION),
    NAMED(STATUS_DELETE_PENDING),
    NAMED(STATUS_PRIVILEGE_NOT_HELD),
    NAMED(STATUS_INSUFFICIENT_RESOURCES),
    NAMED(STATUS_DEVICE_NOT_CONNECTED),
    NAMED(STATUS_DEVICE_DATA_ERROR),
    NAMED(STATUS_DEVICE_POWER_FAILURE),
    NAMED(STATUS_IO_DEVICE_ERROR),
    NAMED(STATUS_INVALID_PARAMETER_1),
    NAMED(STATUS_INVALID_PARAMETER_2),
    NAMED(STATUS_INVALID_PARAMETER_3),
    NAMED(STATUS_INVALID_PARAMETER_4),
    NAMED(STATUS_NOT_SUPPORTED),
    NAMED(STATUS_INTERNAL_ERROR),
    NAMED(STATUS_INVALID_DEVICE_STATE),
    NAMED(STATUS_CANCELLED),
    NAMED(STATUS_FILE_CLOSED),
    NAMED(STATUS_TOO_MANY_OPENED_FILES),
    NAMED(STATUS_PROCESS_IS_TERMINATING),
    NAMED(STATUS_PROCEDURE_NOT_FOUND),
    NAMED(STATUS_INVALID_IMAGE_FORMAT),
    NAMED(STATUS_DEVICE_NOT_READY),
    NAMED(STATUS_IO_TIMEOUT),
    NAMED(STATUS_DEVICE_BUSY),
    NAMED(STATUS_DEVICE_REMOVED),
    NAMED(STATUS_DEVICE_DOES_NOT_EXIST),
    NAMED(STATUS_NOT_FOUND),
    NAMED(STATUS_INVALID_BUFFER_SIZE),
    NAMED(STATUS_DEVICE_CONFIGURATION_ERROR),
    NAMED(STATUS_DRIVER_INTERNAL_ERROR),
    NAMED(STATUS_INTEGER_OVERFLOW),
    NAMED(STATUS_NAME_TOO_LONG),
    NAMED(STATUS_INVALID_DEVICE_OBJECT_PARAMETER),
    NAMED(STATUS_FAIL_FAST_EXCEPTION),
    NAMED(STATUS_MORE_PROCESSING_REQUIRED),
    NAMED(STATUS_KEY_DELETED),
    NAMED(STATUS_CANT_WAIT),
    NAMED(STATUS_RESOURCE_NOT_OWNED),
    NAMED(STATUS_VERIFIER_STOP),
    NAMED(STATUS_BAD_DEVICE_TYPE),
    NAMED(STATUS_POWER_STATE_INVALID),
    NAMED(STATUS_DATATYPE_MISALIGNMENT),
    NAMED(STATUS_CANNOT_DELETE),
    NAMED(STATUS_CHILD_MUST_BE_VOLATILE),
};

#undef NAMED

struct Problem {
    ULONG code;
    const char* name;
    const char* text;
};

// The problem codes the PnP manager sets, with what Device Manager says of them.
constexpr Problem kProblems[] = {
    {winsim::pnp::kProblemFailedStart, "CM_PROB_FAILED_START", "failed start"},
    {winsim::pnp::kProblemFailedInstall, "CM_PROB_FAILED_INSTALL", "no driver installed"},
    {winsim::pnp::kProblemFailedAdd, "CM_PROB_FAILED_ADD", "add failed"},
    {winsim::pnp::kProblemFailedDriverEntry, "CM_PROB_FAILED_DRIVER_ENTRY", "driver entry failed"},
    {winsim::pnp::kProblemFailedPostStart, "CM_PROB_FAILED_POST_START", "reported failed"},
};

const Problem* FindProblem(uint64_t code)
{
    for (const Problem& p : kProblems) {
        if (p.code == code) {
            return &p;
        }
    }
    return nullptr;
}

json Optional(const char* name)
{
    return name != nullptr ? json(name) : json(nullptr);
}

// A status field "0x%08X" gets a name field beside it: its name, or null when unknown.
void NameStatus(json& record, const char* field, const char* nameField)
{
    if (record.contains(field)) {
        record[nameField] = Optional(StatusName(record[field]));
    }
}

void NameDevnodes(json& devnodes)
{
    for (json& d : devnodes) {
        const Problem* p = FindProblem(d.value("problem", 0u));
        d["problem_name"] = Optional(p != nullptr ? p->name : nullptr);
        d["problem_text"] = Optional(p != nullptr ? p->text : nullptr);
    }
}

}  // namespace

const char* StatusName(uint32_t status)
{
    for (const Named& n : kStatuses) {
        if (uint32_t(n.status) == status) {
            return n.name;
        }
    }
    // A Win32 error carried in an NTSTATUS (FACILITY_NTWIN32): how the report holds what the
    // policy service, a Win32 program, was told.
    if ((status & 0xFFFF0000u) == 0xC0070000u) {
        return service_protocol::ErrorName(status & 0xFFFFu);
    }
    return nullptr;
}

const char* StatusName(const json& status)
{
    if (!status.is_string()) {
        return nullptr;
    }
    const std::string& text = status.get_ref<const std::string&>();
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (!text.starts_with("0x") || text.size() != 10 || end != text.c_str() + text.size()) {
        return nullptr;
    }
    return StatusName(uint32_t(value));
}

std::string StatusWithName(const json& status)
{
    std::string text = Shown(status.is_string() ? status.get<std::string>() : std::string());
    const char* name = StatusName(status);
    return name != nullptr ? text + " " + name : text;
}

const char* ProblemName(uint64_t problem)
{
    const Problem* p = FindProblem(problem);
    return p != nullptr ? p->name : nullptr;
}

const char* ProblemText(uint64_t problem)
{
    const Problem* p = FindProblem(problem);
    return p != nullptr ? p->text : nullptr;
}

const char* ActionName(uint64_t action)
{
    switch (action) {
    case USB_ACTION_ALLOW:
        return "allow";
    case USB_ACTION_BLOCK:
        return "block";
    case USB_ACTION_RESTRICT:
        return "restrict";
    default:
        return nullptr;
    }
}

const char* RequestTypeName(uint64_t type)
{
    switch (type) {
    case SVC_REQUEST_ATTACHED:
        return "attached";
    case SVC_REQUEST_REQUERY:
        return "requery";
    case SVC_REQUEST_REMOVED:
        return "removed";
    case SVC_REQUEST_INSTANCE_ID:
        return "instance_id";
    default:
        return nullptr;
    }
}

const char* ReplyTypeName(uint64_t type)
{
    // The driver reads the reply by its type alone, whatever the request was.
    return type == 1 || type == 2 ? "action" : "success_flag";
}

const char* IoctlName(uint64_t code)
{
    switch (code) {
    case IOCTL_OLMARDC_SERVICE_START:
        return "IOCTL_OLMARDC_SERVICE_START";
    case IOCTL_OLMARDC_SERVICE_STOP:
        return "IOCTL_OLMARDC_SERVICE_STOP";
    case IOCTL_OLMARDC_GET_REQUEST:
        return "IOCTL_OLMARDC_GET_REQUEST";
    case IOCTL_OLMARDC_SET_ACTION:
        return "IOCTL_OLMARDC_SET_ACTION";
    case IOCTL_OLMARDC_SET_LOG_LEVEL:
        return "IOCTL_OLMARDC_SET_LOG_LEVEL";
    case IOCTL_OLMARDC_SET_POLICY_STAMP:
        return "IOCTL_OLMARDC_SET_POLICY_STAMP";
    case IOCTL_OLMARDC_RESET_DEVICES:
        return "IOCTL_OLMARDC_RESET_DEVICES";
    case IOCTL_OLMARUSB_GET_HUB_SYMLINK:
        return "IOCTL_OLMARUSB_GET_HUB_SYMLINK";
    case IOCTL_OLMARUSB_QUERY_SYMLINK:
        return "IOCTL_OLMARUSB_QUERY_SYMLINK";
    default:
        return nullptr;
    }
}

void NameRecord(const std::string& kind, json& record)
{
    if (kind == "step") {
        NameStatus(record, "status", "status_name");
        NameStatus(record, "open_status", "open_status_name");
        if (record.contains("code")) {
            record["code_name"] = Optional(IoctlName(record.value("code", 0u)));
        }
    } else if (kind == "reply") {
        NameStatus(record, "status", "status_name");
        record["reply_type_name"] = ReplyTypeName(record.value("reply_type", 0u));
        if (record.contains("action")) {
            record["action_name"] = Optional(ActionName(record.value("action", 0u)));
        }
    } else if (kind == "message") {
        for (unsigned type = SVC_REQUEST_ATTACHED; type <= SVC_REQUEST_INSTANCE_ID; ++type) {
            if (record.value("type", "") == RequestTypeName(type)) {
                record["request_type"] = type;
            }
        }
    } else if (kind == "devnodes" || kind == "snapshot") {
        NameDevnodes(record["devnodes"]);
    } else if (kind == "faults" && record["failed_routine"].is_object()) {
        NameStatus(record["failed_routine"], "status", "status_name");
    }
}

}  // namespace olmardc::sim
