// The Windows package files agree with the driver: the trace profile and the INF name the
// provider GUID that driver/entry.cpp registers, and the INF installs the service whose
// key the driver reads its exclusive hubs from.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

std::string Source(const std::string& path)
{
    std::ifstream file(std::string(OLMARDC_SOURCE_DIR) + "/" + path, std::ios::binary);
    EXPECT_TRUE(file.good()) << "cannot read " << path;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The GUID of TRACELOGGING_DEFINE_PROVIDER(..., "OlmarDeviceControl", (l, w1, w2, b1..b8))
// in its registry form, lower case.
std::string ProviderGuid()
{
    std::string entry = Source("driver/entry.cpp");
    size_t at = entry.find("\"OlmarDeviceControl\"");
    EXPECT_NE(at, std::string::npos) << "driver/entry.cpp defines no OlmarDeviceControl provider";
    if (at == std::string::npos) {
        return "";
    }
    std::string rest = entry.substr(at, entry.find(')', at) - at);
    std::vector<unsigned long> parts;
    std::regex hex("0x([0-9a-fA-F]+)");
    for (auto it = std::sregex_iterator(rest.begin(), rest.end(), hex);
         it != std::sregex_iterator(); ++it) {
        parts.push_back(std::stoul((*it)[1].str(), nullptr, 16));
    }
    EXPECT_EQ(parts.size(), 11u) << "unexpected provider GUID form: " << rest;
    if (parts.size() != 11) {
        return "";
    }
    char text[40];
    std::snprintf(text, sizeof(text), "%08lx-%04lx-%04lx-%02lx%02lx-%02lx%02lx%02lx%02lx%02lx%02lx",
                  parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6], parts[7],
                  parts[8], parts[9], parts[10]);
    return text;
}

TEST(WindowsPackage, TraceProfileAndInfNameTheDriversProvider)
{
    std::string guid = ProviderGuid();
    ASSERT_FALSE(guid.empty());
    EXPECT_NE(Source("windows/olmardc.wprp").find("Name=\"" + guid + "\""), std::string::npos)
        << "windows/olmardc.wprp does not enable the provider " << guid;
    EXPECT_NE(Source("windows/olmardc.inf").find(guid), std::string::npos)
        << "windows/olmardc.inf does not name the provider " << guid;
}

TEST(WindowsPackage, InfInstallsTheServiceWhoseKeyTheDriverReads)
{
    std::string inf = Source("windows/olmardc.inf");
    EXPECT_NE(Source("diag/config.cpp").find("\\\\Services\\\\olmar_dev_ctrl\\\\ExclusiveHubs"),
              std::string::npos)
        << "the driver no longer reads ExclusiveHubs under the olmar_dev_ctrl service key";
    EXPECT_NE(inf.find("AddService = olmar_dev_ctrl,"), std::string::npos);
    EXPECT_NE(inf.find("HKR, ExclusiveHubs,"), std::string::npos);
}

// The INF stages the package; the class filter is the installer's (olmardc-svc install), so
// that the list is edited in place as Microsoft documents for an installer.
TEST(WindowsPackage, InfLeavesTheClassFiltersToTheInstaller)
{
    std::string inf = Source("windows/olmardc.inf");
    EXPECT_EQ(inf.find("UpperFilters, 0x"), std::string::npos)
        << "the INF writes the USB class's UpperFilters itself";
    EXPECT_EQ(inf.find("DelReg"), std::string::npos);
    std::string installer = Source("tools/olmardc-svc/install.cpp");
    EXPECT_NE(installer.find("0x36fc9e60, 0xc465, 0x11cf, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, "
                             "0x00, 0x00}"),
              std::string::npos)
        << "the installer no longer names the USB setup class";
    EXPECT_NE(
        Source("tools/olmardc-svc/install.h").find("kDriverService = TEXT(\"olmar_dev_ctrl\")"),
        std::string::npos)
        << "the installer adds another service than the INF installs";
}

// The INF offers the image only to the Windows it is linked for: its models section carries
// the version the image's headers name, the oldest that exports all its imports.
TEST(WindowsPackage, InfTargetsTheWindowsVersionTheImageIsLinkedFor)
{
    std::string flags = Source("cmake/WindowsDriver.cmake");
    std::smatch linked;
    ASSERT_TRUE(std::regex_search(flags, linked, std::regex(R"(--subsystem,native:(\d+)\.(\d+))")));
    std::string version = linked[1].str() + "." + linked[2].str();
    EXPECT_NE(flags.find("--major-os-version," + linked[1].str() + " -Wl,--minor-os-version," +
                         linked[2].str()),
              std::string::npos)
        << "the operating-system version differs from the subsystem version " << version;

    std::string inf = Source("windows/olmardc.inf");
    std::smatch manufacturer;
    ASSERT_TRUE(std::regex_search(
        inf, manufacturer, std::regex(R"(\[Manufacturer\]\s*\n%ProviderName% = (\w+), (\S+))")))
        << "the INF has no [Manufacturer] section";
    EXPECT_EQ(manufacturer[2].str(), "NTamd64." + version);
    EXPECT_NE(inf.find("[" + manufacturer[1].str() + ".NTamd64." + version + "]"),
              std::string::npos)
        << "no models section for NTamd64." << version;
}

}  // namespace
