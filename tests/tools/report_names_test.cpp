// What a report shows a person beside the numbers: statuses by their NTSTATUS names, problem
// codes with their text, actions, service request types and control codes by name, in the
// text report and as name fields beside the numbers in JSON.
#include <gmock/gmock.h>

#include "report.h"
#include "sim_runner.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::ordered_json;
using olmardc::testing::ScenarioFile;
using olmardc::testing::Sim;

const std::string kImages = OLMARDC_TEST_IMAGE_DIR;

TEST(ReportNames, TablesNameWhatTheMachineProducesAndNothingElse)
{
    using namespace olmardc::sim;
    struct Case {
        uint32_t status;
        const char* name;  // null: shown as the number only
    } statuses[] = {
        {0x00000000, "STATUS_SUCCESS"},
        {0x00000103, "STATUS_PENDING"},
        {0xC0000022, "STATUS_ACCESS_DENIED"},
        {0xC000000E, "STATUS_NO_SUCH_DEVICE"},
        {0xC0000010, "STATUS_INVALID_DEVICE_REQUEST"},
        {0xC00002B6, "STATUS_DEVICE_REMOVED"},
        {0x80000005, "STATUS_BUFFER_OVERFLOW"},
        {0xC0DEC0DE, nullptr},
        {0xC0000021, nullptr},
        // Win32 errors carried in a status: what the policy service was told.
        {0xC0070005, "ERROR_ACCESS_DENIED"},
        {0xC0070057, "ERROR_INVALID_PARAMETER"},
        {0xC0071234, nullptr},
    };
    for (const Case& c : statuses) {
        SCOPED_TRACE(c.status);
        const char* name = StatusName(c.status);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr) << name;
        } else {
            EXPECT_STREQ(name, c.name);
        }
    }
    EXPECT_EQ(StatusWithName(json("0xC0000022")), "0xC0000022 STATUS_ACCESS_DENIED");
    EXPECT_EQ(StatusWithName(json("0xC0DEC0DE")), "0xC0DEC0DE") << "unknown: the number alone";
    EXPECT_EQ(StatusWithName(json("0x0")), "0x0") << "not the report's form: not guessed at";

    EXPECT_STREQ(ProblemText(10), "failed start");
    EXPECT_STREQ(ProblemText(28), "no driver installed");
    EXPECT_STREQ(ProblemText(31), "add failed");
    EXPECT_STREQ(ProblemText(37), "driver entry failed");
    EXPECT_STREQ(ProblemText(43), "reported failed");
    EXPECT_STREQ(ProblemName(28), "CM_PROB_FAILED_INSTALL");
    EXPECT_EQ(ProblemText(0), nullptr);
    EXPECT_EQ(ProblemText(99), nullptr);

    EXPECT_STREQ(ActionName(1), "allow");
    EXPECT_STREQ(ActionName(2), "block");
    EXPECT_STREQ(ActionName(3), "restrict");
    EXPECT_EQ(ActionName(7), nullptr);
    EXPECT_STREQ(RequestTypeName(1), "attached");
    EXPECT_STREQ(RequestTypeName(4), "instance_id");
    EXPECT_EQ(RequestTypeName(0), nullptr);
    EXPECT_STREQ(ReplyTypeName(2), "action");
    EXPECT_STREQ(ReplyTypeName(3), "success_flag");
    EXPECT_STREQ(IoctlName(0x00222140), "IOCTL_OLMARDC_SERVICE_START");
    EXPECT_STREQ(IoctlName(0x0022200C), "IOCTL_OLMARUSB_GET_HUB_SYMLINK");
    EXPECT_EQ(IoctlName(0x226400), nullptr);
}

// The default scenario: a card reader without a storage driver (problem 28), a blocked stick
// whose write fails, and the service's conversation.
TEST(ReportNames, TheDefaultScenarioNamesProblemsStatusesActionsAndRequestTypes)
{
    auto text = Sim({"run"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("no_driver, problem 28: no driver installed, hidden"));
    EXPECT_THAT(text.out,
                HasSubstr("[7] write xhci0/1: 0xC0000010 STATUS_INVALID_DEVICE_REQUEST\n"));
    EXPECT_THAT(text.out, HasSubstr("[8] policy, stamp 2: 0x00000000 STATUS_SUCCESS\n"));
    EXPECT_THAT(text.out, HasSubstr("  <- event 1 block, stamp 1: 0x00000000 STATUS_SUCCESS\n"));
    EXPECT_THAT(text.out, HasSubstr("  <- event 13 success: 0x00000000 STATUS_SUCCESS\n"));

    auto result = Sim({"run", "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    json report = result.Json();
    size_t withProblem = 0;
    for (const json& d : report["devnodes"]) {
        ASSERT_TRUE(d.contains("problem_text")) << d.dump();
        if (d["problem"] == 28) {
            ++withProblem;
            EXPECT_EQ(d["problem_name"], "CM_PROB_FAILED_INSTALL");
            EXPECT_EQ(d["problem_text"], "no driver installed");
        } else if (d["problem"] == 0) {
            EXPECT_TRUE(d["problem_name"].is_null()) << d.dump();
            EXPECT_TRUE(d["problem_text"].is_null()) << d.dump();
        }
    }
    EXPECT_GE(withProblem, 1u) << "the card reader has no storage driver";
    for (const json& s : report["snapshots"]["all_plugged"]) {
        EXPECT_TRUE(s.contains("problem_text")) << "snapshots are named alike";
    }

    const json& steps = report["steps"];
    EXPECT_EQ(steps[7]["status"], "0xC0000010") << "the number stays as it was";
    EXPECT_EQ(steps[7]["status_name"], "STATUS_INVALID_DEVICE_REQUEST");
    EXPECT_EQ(steps[8]["status_name"], "STATUS_SUCCESS");
    EXPECT_FALSE(steps[0].contains("status_name")) << "a plug has no status";

    const json& service = report["service"];
    const json& first = service["messages"][0];
    EXPECT_EQ(first["type"], "attached");
    EXPECT_EQ(first["request_type"], 1);
    bool sawInstanceId = false;
    for (const json& r : service["replies"]) {
        EXPECT_EQ(r["status_name"], "STATUS_SUCCESS") << r.dump();
        if (r.contains("action")) {
            EXPECT_EQ(r["action_name"], r["action"] == 1   ? "allow"
                                        : r["action"] == 2 ? "block"
                                                           : "restrict")
                << r.dump();
            EXPECT_EQ(r["reply_type_name"], "action") << r.dump();
        } else {
            sawInstanceId = true;
            EXPECT_EQ(r["reply_type_name"], "success_flag") << r.dump();
            EXPECT_FALSE(r.contains("action_name"));
        }
    }
    EXPECT_TRUE(sawInstanceId);
}

// The statuses of the steps a program's calls answer: an open refused, a buffer too small,
// a name that is not there; an unknown control code has no name, the driver's own have.
TEST(ReportNames, ControlDeviceCallsShowTheirStatusesByName)
{
    std::string file = ScenarioFile("named_calls.yaml", R"(
machine:
  controllers: [{name: xhci0, root_hub: {}}]
steps:
  - open: {path: '\\.\Global\SecureImage', account: admin, access: read, as: h1}
  - ioctl: {handle: h1, code: 0x226400, output: 4}
  - open: {path: '\\.\SecureImage', account: user, as: h2}
  - ioctl: {path: '\\.\Missing', code: 0x222140}
  - close: h1
)");
    auto result = Sim({"run", file, "--json", "--driver", kImages + "/secure_driver.so"});
    ASSERT_EQ(result.status, 0) << result.err;
    json steps = result.Json()["steps"];
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[1]["status_name"], "STATUS_BUFFER_TOO_SMALL");
    EXPECT_TRUE(steps[1]["code_name"].is_null()) << "not one of the driver's control codes";
    EXPECT_EQ(steps[2]["status"], "0xC0000022");
    EXPECT_EQ(steps[2]["status_name"], "STATUS_ACCESS_DENIED");
    EXPECT_EQ(steps[3]["open_status_name"], "STATUS_OBJECT_NAME_NOT_FOUND");
    EXPECT_EQ(steps[3]["code_name"], "IOCTL_OLMARDC_SERVICE_START");
    EXPECT_EQ(steps[4]["status_name"], "STATUS_SUCCESS");

    auto text = Sim({"run", file, "--driver", kImages + "/secure_driver.so"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("[1] ioctl 0x00226400: 0xC0000023 STATUS_BUFFER_TOO_SMALL"));
    EXPECT_THAT(text.out, HasSubstr("as h2: 0xC0000022 STATUS_ACCESS_DENIED\n"));
    EXPECT_THAT(text.out, HasSubstr(" 0x00222140 IOCTL_OLMARDC_SERVICE_START: open 0xC0000034 "
                                    "STATUS_OBJECT_NAME_NOT_FOUND"));
    EXPECT_THAT(text.out, Not(HasSubstr("0x00226400 IOCTL")));
}

}  // namespace
