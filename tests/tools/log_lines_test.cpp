// The driver's messages at every level, exact text and event, as a trace session at the
// verbose level receives them from a run of the default scenario with KernelLogLevel 0: the
// messages are part of the driver's ETW contract, so a changed word or level is a change of
// contract. One table per subsystem; "ptr#N" in a row stands for any host address the report
// names.
#include <gmock/gmock.h>

#include <regex>
#include <string>
#include <vector>

#include "sim_runner.h"

namespace {

using olmardc::testing::ReadAll;
using olmardc::testing::ScenarioFile;
using olmardc::testing::Sim;

struct Line {
    std::string event;
    std::string text;
};

struct Row {
    const char* event;
    const char* text;
};

class LogLines : public ::testing::Test {
protected:
    // The bundled default scenario with the driver's own filter open to every level.
    static void SetUpTestSuite()
    {
        std::string scenario = ReadAll(std::string(OLMARDC_SOURCE_DIR) + "/scenarios/default.yaml");
        const std::string name = "name: default\n";
        size_t at = scenario.find(name);
        ASSERT_NE(at, std::string::npos);
        scenario.insert(at + name.size(),
                        "registry:\n"
                        "  '\\Registry\\Machine\\SOFTWARE\\Corvane\\olmar\\config':\n"
                        "    KernelLogLevel: {dword: 0}\n");
        auto result = Sim(
            {"run", ScenarioFile("debug_default.yaml", scenario), "--json", "--etw-level", "5"});
        ASSERT_EQ(result.status, 0) << result.err;
        lines_ = new std::vector<Line>;
        const auto report = result.Json();
        for (const auto& event : report["etw"]) {
            lines_->push_back({event["event"].get<std::string>(), event["msg"].get<std::string>()});
        }
    }
    static void TearDownTestSuite()
    {
        delete lines_;
        lines_ = nullptr;
    }

    static void ExpectLines(const std::vector<Row>& rows)
    {
        ASSERT_NE(lines_, nullptr);
        ASSERT_FALSE(lines_->empty());
        for (const Row& row : rows) {
            std::string pattern;
            for (const char* c = row.text; *c != '\0'; ++c) {
                if (std::string_view(c).starts_with("ptr#N")) {
                    pattern += "ptr#[0-9]+";
                    c += 4;
                } else if (std::string("\\^$.|?*+()[]{}").find(*c) != std::string::npos) {
                    pattern += std::string("\\") + *c;
                } else {
                    pattern += *c;
                }
            }
            std::regex exact(pattern);
            bool found = false, otherLevel = false;
            for (const Line& line : *lines_) {
                if (std::regex_match(line.text, exact)) {
                    (line.event == row.event ? found : otherLevel) = true;
                }
            }
            EXPECT_TRUE(found) << row.event << " \"" << row.text << "\""
                               << (otherLevel ? " appears, at another level" : " never appears");
        }
    }

    static std::vector<Line>* lines_;
};

std::vector<Line>* LogLines::lines_ = nullptr;

TEST_F(LogLines, HubFilteringAndTheChildList)
{
    ExpectLines({
        {"OlmarDebugLog", "PnP, IRP_MN_QUERY_DEVICE_RELATIONS: BusRelations"},
        {"OlmarDebugLog", "Child(s) number: 0"},
        {"OlmarDebugLog", "Child(s) number: 3"},
        {"OlmarDebugLog", "Creating device \\Device\\OlmarDcUsb1 (\\DosDevices\\OlmarDcUsb1)\n"},
        {"OlmarDebugLog", "Creating device \\Device\\OlmarDcUsb2 (\\DosDevices\\OlmarDcUsb2)\n"},
        {"OlmarDebugLog", "IRP_MJ_PNP, MinorFunction(0x17) >>> ptr#N"},
        {"OlmarDebugLog", "IRP_MN_START_DEVICE"},
        {"OlmarDebugLog", "IRP_MN_REMOVE_DEVICE"},
        {"OlmarDebugLog", "IRP_MN_QUERY_DEVICE_RELATIONS"},
    });
}

TEST_F(LogLines, UsbInspection)
{
    ExpectLines({
        {"OlmarInfoLog", "Device is USB\\ROOT_HUB30"},
        {"OlmarInfoLog", "USB class: 9"},
        {"OlmarInfoLog", "USB class: 0"},
        {"OlmarDebugLog", "pdo=ptr#N has no USB hardware ID: no hub"},
        {"OlmarInfoLog", "Device type Mass Storage"},
        {"OlmarInfoLog", "Device type WPD Storage"},
        {"OlmarDebugLog", "USB device PDO=ptr#N for usb DevObj=ptr#N"},
        {"OlmarDebugLog", "Got maximum index: 4"},
        {"OlmarDebugLog", "PDO Driver key: {36fc9e60-c465-11cf-8056-444553540000}\\0003\n"},
        {"OlmarErrorLog", "IOCTL_USB_GET_DRIVERKEY_NAME (#1) failed 0xC0000034"},
        {"OlmarDebugLog", "DeviceAddress=5"},
        {"OlmarInfoLog", "USB INFORMATION index: 3 isHub: 0 Address: 5 Connection Status: 1"},
    });
}

TEST_F(LogLines, TheServiceChannel)
{
    ExpectLines({
        {"OlmarInfoLog", "Setting current policyStamp:1"},
        {"OlmarInfoLog", "Setting current policyStamp:2"},
        {"OlmarInfoLog",
         "Action queried to svc for Attached USB, eventId: 1, Product Name: Cruzer Blade, "
         "Manufacturer Name:SanDisk, SerialId: 4C530001230815112324"},
        {"OlmarInfoLog", "Recieved action:2 for request event id:1"},
        {"OlmarInfoLog", "Request Completed action:2"},
        {"OlmarInfoLog", "Request Completed action:3"},
        {"OlmarInfoLog", "Device Instance Id for DevicePdo: ptr#N device InstanceId: "
                         "USB\\VID_0781&PID_5567\\4C530001230815112324"},
        {"OlmarInfoLog", "Request Completed"},
        {"OlmarInfoLog",
         "Notification Event to svc for removed USB, eventId: 9,Product Name: Cruzer Blade, "
         "Manufacturer Name:SanDisk, SerialId: 4C530001230815112324"},
        {"OlmarInfoLog", "Olmar service not running"},
        {"OlmarErrorLog", "Failed to notify device removal 0xC0000001"},
        {"OlmarErrorLog", "Failed to Notify Device Instance Id to svc 0xC000000D"},
        {"OlmarDebugLog", "Cancelled IRP: ptr#N\n"},
        {"OlmarDebugLog", "Cleaning up control device object"},
        {"OlmarInfoLog", "Driver unload!"},
    });
}

TEST_F(LogLines, EnforcementOnChildDevices)
{
    ExpectLines({
        {"OlmarDebugLog", "IRP_MN_QUERY_ID"},
        {"OlmarDebugLog", "IRP_MN_QUERY_ID for 0"},
        {"OlmarDebugLog", "IRP_MN_QUERY_ID for 1"},
        {"OlmarDebugLog", "IRP_MN_QUERY_ID for 2"},
        {"OlmarDebugLog", "IRP_MN_QUERY_ID for 3"},
        {"OlmarDebugLog", "Patch device id with :USB\\Vid_FFFF&Pid_AFCE&Rev_0001 buffer size: 62"},
        {"OlmarDebugLog", "Patch device id with :USB\\Vid_FFFF&Pid_AFCE&Rev_0001 buffer size: 108"},
        {"OlmarDebugLog",
         "Patch device id with :USB\\Class_FF&SubClass_FF&Prot_FF buffer size: 144"},
        {"OlmarDebugLog", "Patch device id with :4C530001230815112324 buffer size: 42"},
        {"OlmarDebugLog", "Patch device Text with :OlmarDevCtrl device"},
        {"OlmarDebugLog", "IRP_MN_QUERY_CAPABILITIES"},
        {"OlmarDebugLog", "IRP_MN_QUERY_DEVICE_TEXT"},
        {"OlmarDebugLog", "IRP_MN_QUERY_PNP_DEVICE_STATE"},
        {"OlmarDebugLog", "MinorFunction=0xa"},
        {"OlmarDebugLog", "Started device 5"},
        {"OlmarDebugLog", "Initialize endpoint table"},
        {"OlmarDebugLog", "Free endpoint data"},
        {"OlmarDebugLog", "URB_FUNCTION_SELECT_CONFIGURATION"},
        {"OlmarDebugLog", "Header Len: 88 Interfaces_len: 48\n"},
        {"OlmarDebugLog",
         "Interface 0 Len: 48 Class: 03 Subclass: 01Protocol: 01 Number of Pipes: 1\n"},
        {"OlmarDebugLog",
         "Pipe 0 MaxPacketSize: 8EndpointAddress: 129 PipeType: 3PipeHandle: ptr#N\n"},
    });
}

}  // namespace
