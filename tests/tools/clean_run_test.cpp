// What a clean run of the default scenario logs at warning level and above: only the lines
// docs/scenarios.md ("What a clean run logs") explains, each as often as the scenario makes it.
#include <gmock/gmock.h>

#include <map>
#include <string>

#include "sim_runner.h"

namespace {

using olmardc::testing::Sim;

TEST(DefaultScenario, ACleanRunLogsOnlyTheErrorsTheDocsExplain)
{
    auto result = Sim({"run", "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    auto report = result.Json();

    struct Expected {
        const char* event;
        const char* text;
        int count;
        const char* why;
    };
    const Expected expected[] = {
        {"OlmarErrorLog", "Failed to Notify Device Instance Id to svc 0xC000000D", 1,
         "the host controller is offered to the class filter before any hub has started, so "
         "there is no control device to tell; the add-device routine logs the refusal"},
        {"OlmarErrorLog", "IOCTL_USB_GET_DRIVERKEY_NAME (#1) failed 0xC0000034", 1,
         "looking for the keyboard's port, the driver asks port 1 too, where the blocked flash "
         "drive has no driver and so no driver key; the port is passed over"},
        {"OlmarErrorLog", "Failed to notify device removal 0xC0000001", 4,
         "the machine's end removes the hub, phone, card reader and keyboard after the service "
         "stopped: nobody to tell (each after \"Olmar service not running\", an info line)"},
    };
    std::map<std::pair<std::string, std::string>, int> seen;
    for (const auto& event : report["etw"]) {
        // ETW levels: 1 critical, 2 error, 3 warning.
        if (event["level"].get<int>() <= 3) {
            ++seen[{event["event"].get<std::string>(), event["msg"].get<std::string>()}];
        }
    }
    for (const Expected& e : expected) {
        auto found = seen.find({e.event, e.text});
        EXPECT_NE(found, seen.end()) << e.text << " (" << e.why << ")";
        if (found != seen.end()) {
            EXPECT_EQ(found->second, e.count) << e.text << " (" << e.why << ")";
            seen.erase(found);
        }
    }
    for (const auto& [line, count] : seen) {
        ADD_FAILURE() << "not explained in the docs: " << line.first << " \"" << line.second
                      << "\" x" << count;
    }
}

}  // namespace
