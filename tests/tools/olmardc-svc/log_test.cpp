// olmardc-svc's log: lines with their time in the file, the same text at the terminal, and no
// control character of a device's strings passed through.
#include <gmock/gmock.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "olmardc-svc/log.h"
#include "winsim/user/advapi_fixture.h"
#include "winsim/win32_host.h"

namespace {

namespace svc = olmardc::svc;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

TEST(SvcLog, ControlCharactersAreShownEscaped)
{
    EXPECT_EQ(svc::Printable("Stick\r\n2027-01-01 Device forged\x1b[2J\x7f"),
              "Stick\\x0D\\x0A2027-01-01 Device forged\\x1B[2J\\x7F");
    EXPECT_EQ(svc::Printable("Ger\xc3\xa4t"), "Ger\xc3\xa4t") << "UTF-8 text stays as it is";
}

TEST(SvcLog, LinesGoToTheFileWithTheirTimeAndToTheTerminal)
{
    winsim::testing::advapi::Program program(winsim::testing::advapi::Account::LocalSystem,
                                             "olmardc-svc.exe");
    winsim::win32::ThreadScope scope(program.Process());
    auto file =
        std::filesystem::temp_directory_path() / ("svc_log_" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(file);
    std::vector<std::string> terminal;
    {
        svc::Log log([&](const std::string& line) { terminal.push_back(line); });
        std::string error;
        ASSERT_TRUE(log.Open(file, &error)) << error;
        log.Write("Device 0781:5567 Acme Stick\nforged");
        log.Write("Stopped");
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 2u) << text.str();
    EXPECT_THAT(lines[0], MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}Z Device "
                                       "0781:5567 Acme Stick\\\\x0Aforged\r"));
    EXPECT_THAT(terminal, ElementsAre("Device 0781:5567 Acme Stick\\x0Aforged", "Stopped"));
    std::filesystem::remove(file);

    svc::Log nowhere;
    std::string error;
    EXPECT_FALSE(nowhere.Open(file.parent_path() / "no-such-dir" / "x.log", &error));
    EXPECT_EQ(error, "cannot open the log file for appending");
}

}  // namespace
