// The service's rules file: what it accepts and how it refuses a bad one (where, and why).
#include <gmock/gmock.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "olmardc-svc/rules_file.h"

namespace {

namespace ps = olmardc::policy_service;
namespace svc = olmardc::svc;
using ::testing::HasSubstr;

svc::RulesFile Parsed(const std::string& text)
{
    svc::ParsedRules parsed = svc::ParseRules(text);
    EXPECT_TRUE(parsed.rules) << svc::Describe(parsed.error, "rules.json");
    return parsed.rules.value_or(svc::RulesFile{});
}

void PutString(uint16_t* field, uint16_t* length, const std::u16string& text)
{
    std::memcpy(field, text.data(), text.size() * 2);
    *length = uint16_t(text.size());
}

// A device as the driver describes it: the descriptor's IDs and string indexes, the strings.
UsbDeviceInfo Device(uint16_t vid, uint16_t pid, const std::u16string& serial,
                     uint32_t type = DeviceTypeMassStorage)
{
    UsbDeviceInfo info{};
    info.Size = sizeof info;
    uint8_t descriptor[18] = {18, 1, 0, 2, 0, 0, 0, 64};
    descriptor[8] = uint8_t(vid);
    descriptor[9] = uint8_t(vid >> 8);
    descriptor[10] = uint8_t(pid);
    descriptor[11] = uint8_t(pid >> 8);
    descriptor[14] = 1;
    descriptor[15] = 2;
    descriptor[16] = 3;
    std::memcpy(info.DeviceDescriptor, descriptor, sizeof descriptor);
    PutString(info.ManufacturerName, &info.ManufacturerNameLength, u"Acme");
    PutString(info.ProductName, &info.ProductNameLength, u"Stick");
    PutString(info.SerialId, &info.SerialIdLength, serial);
    info.DeviceType = type;
    return info;
}

TEST(SvcRulesFile, ReadsEveryKeyAndTheFirstMatchDecides)
{
    svc::RulesFile file = Parsed(R"({
      "default": "restrict",
      "rules": [
        {"name": "the one stick", "match": {"vid": "0x0781", "pid": 21863, "serial": "AB1"},
         "action": "allow"},
        {"match": {"manufacturer": "Acme", "product": "Stick", "type": "mass_storage"},
         "action": "block"},
        {"match": {"vid": "05e3", "type": "hub"}, "action": "allow"},
        {"match": {}, "action": "allow"}
      ]})");
    ASSERT_EQ(file.rules.rules.size(), 4u);
    EXPECT_EQ(file.rules.defaultAction, uint32_t(USB_ACTION_RESTRICT));
    const ps::Match& first = file.rules.rules[0].match;
    EXPECT_EQ(first.vid, 0x0781);
    EXPECT_EQ(first.pid, 0x5567);
    EXPECT_EQ(first.serial, "AB1");
    EXPECT_FALSE(first.manufacturer);
    EXPECT_EQ(file.rules.rules[1].match.type, uint32_t(DeviceTypeMassStorage));
    EXPECT_EQ(file.rules.rules[2].match.vid, 0x05e3);

    ps::Decision exact = ps::Decide(file.rules, Device(0x0781, 0x5567, u"AB1"));
    EXPECT_EQ(exact.action, uint32_t(USB_ACTION_ALLOW));
    EXPECT_EQ(svc::DecidedBy(file, exact.rule), "rules[0] \"the one stick\"");
    ps::Decision other = ps::Decide(file.rules, Device(0x0781, 0x5567, u"XX9"));
    EXPECT_EQ(other.action, uint32_t(USB_ACTION_BLOCK));
    EXPECT_EQ(svc::DecidedBy(file, other.rule), "rules[1]");
}

TEST(SvcRulesFile, NoRuleMatchingGivesTheDefault)
{
    svc::RulesFile file = Parsed(R"({"default": "block",
      "rules": [{"match": {"type": "hub"}, "action": "allow"}]})");
    ps::Decision d = ps::Decide(file.rules, Device(1, 2, u"S"));
    EXPECT_EQ(d.action, uint32_t(USB_ACTION_BLOCK));
    EXPECT_EQ(svc::DecidedBy(file, d.rule), "default");
    EXPECT_TRUE(Parsed(R"({"default": "allow"})").rules.rules.empty());
}

struct BadFile {
    const char* what;
    std::string text;
    size_t line, column;  // 0: not checked
    const char* path;
    const char* reason;  // a part of it
};

void PrintTo(const BadFile& c, std::ostream* out)
{
    *out << c.what;
}

class SvcRulesFileRefusal : public ::testing::TestWithParam<BadFile> {};

TEST_P(SvcRulesFileRefusal, NamesWhereAndWhy)
{
    const BadFile& c = GetParam();
    svc::ParsedRules parsed = svc::ParseRules(c.text);
    ASSERT_FALSE(parsed.rules) << c.what << " was accepted";
    std::string shown = svc::Describe(parsed.error, "rules.json");
    EXPECT_EQ(parsed.error.line, c.line) << shown;
    if (c.column != 0) {
        EXPECT_EQ(parsed.error.column, c.column) << shown;
    }
    EXPECT_EQ(parsed.error.path, c.path) << shown;
    EXPECT_THAT(parsed.error.reason, HasSubstr(c.reason)) << shown;
}

const std::string kLong(127, 'x');

INSTANTIATE_TEST_SUITE_P(
    Table, SvcRulesFileRefusal,
    ::testing::Values(
        BadFile{"empty", "  \n", 0, 0, "", "empty"},
        BadFile{"syntax", "{\"default\": \"allow\",\n  \"rules\": [}\n", 2, 13, "",
                "unexpected '}'"},
        BadFile{"trailing text", "{\"default\": \"allow\"} x", 1, 22, "", "syntax error"},
        BadFile{"not UTF-8", "{\"default\": \"al\xff\"}", 1, 0, "", "invalid string"},
        BadFile{"not an object", "[1]", 1, 1, "", "must be an object"},
        BadFile{"no default", "{\"rules\": []}", 1, 1, "", "\"default\" is missing"},
        BadFile{"unknown top key", "{\"default\": \"allow\",\n \"rulez\": []}", 2, 2, "rulez",
                "unknown key"},
        BadFile{"bad default", "{\"default\": \"deny\"}", 1, 2, "default",
                "must be \"allow\", \"block\" or \"restrict\""},
        BadFile{"number action", "{\"default\": 2}", 1, 2, "default", "must be \"allow\""},
        BadFile{"rules not a list", "{\"default\": \"allow\", \"rules\": {}}", 1, 22, "rules",
                "must be a list"},
        BadFile{"rule not an object", "{\"default\": \"allow\", \"rules\": [\n  7]}", 2, 3,
                "rules[0]", "must be an object"},
        BadFile{"no match", "{\"default\": \"allow\", \"rules\": [\n {\"action\": \"block\"}]}", 2,
                2, "rules[0]", "\"match\" is missing"},
        BadFile{"no action", "{\"default\": \"allow\", \"rules\": [{\"match\": {}}]}", 1, 32,
                "rules[0]", "\"action\" is missing"},
        BadFile{"unknown match key",
                "{\"default\": \"allow\", \"rules\": [\n {\"match\": {\"vendor\": 1},"
                " \"action\": \"block\"}]}",
                2, 13, "rules[0].match.vendor", "unknown key"},
        BadFile{"vid too large",
                "{\"default\": \"allow\", \"rules\": [\n {\"match\": {\"vid\": 65536},"
                " \"action\": \"block\"}]}",
                2, 13, "rules[0].match.vid", "16-bit ID"},
        BadFile{"vid negative",
                "{\"default\": \"allow\", \"rules\": [{\"match\": {\"vid\": -1}, \"action\": "
                "\"block\"}]}",
                1, 0, "rules[0].match.vid", "16-bit ID"},
        BadFile{"pid not hex",
                "{\"default\": \"allow\", \"rules\": [{\"match\": {\"pid\": \"0x12g4\"}, "
                "\"action\": \"block\"}]}",
                1, 0, "rules[0].match.pid", "16-bit ID"},
        BadFile{"pid too many digits",
                "{\"default\": \"allow\", \"rules\": [{\"match\": {\"pid\": \"012345\"}, "
                "\"action\": \"block\"}]}",
                1, 0, "rules[0].match.pid", "16-bit ID"},
        BadFile{"serial a number",
                "{\"default\": \"allow\", \"rules\": [{\"match\": {\"serial\": 12}, \"action\": "
                "\"block\"}]}",
                1, 0, "rules[0].match.serial", "must be text"},
        BadFile{"product too long",
                "{\"default\": \"allow\", \"rules\": [{\"match\": {\"product\": \"" + kLong +
                    "\"}, \"action\": \"block\"}]}",
                1, 0, "rules[0].match.product", "126 UTF-16 units"},
        BadFile{"bad type",
                "{\"default\": \"allow\", \"rules\": [{\"match\": {\"type\": \"storage\"}, "
                "\"action\": \"block\"}]}",
                1, 0, "rules[0].match.type", "\"mass_storage\", \"wpd\", \"hub\" or \"other\""},
        BadFile{"bad action in the second rule",
                "{\"default\": \"allow\", \"rules\": [\n {\"match\": {}, \"action\": \"allow\"},"
                "\n {\"match\": {}, \"action\": \"bock\"}]}",
                3, 16, "rules[1].action", "must be \"allow\""},
        BadFile{"name not text",
                "{\"default\": \"allow\", \"rules\": [{\"name\": 3, \"match\": {}, \"action\": "
                "\"allow\"}]}",
                1, 0, "rules[0].name", "must be text"},
        BadFile{"duplicate key", "{\"default\": \"allow\",\n \"default\": \"block\"}", 2, 2, "",
                "given twice"},
        BadFile{"too deep", "{\"default\": \"allow\", \"x\": [[[[[[[[[1]]]]]]]]]}", 1, 0, "",
                "nested deeper"},
        BadFile{"too large", std::string(svc::kMaxRulesFileBytes + 1, ' '), 0, 0, "",
                "larger than"}),
    [](const auto& info) {
        std::string name;
        for (char c : std::string(info.param.what)) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(SvcRulesFile, TooManyRulesAreRefused)
{
    std::string text = "{\"default\": \"allow\", \"rules\": [";
    for (size_t i = 0; i <= svc::kMaxRules; ++i) {
        text += std::string(i == 0 ? "" : ",") + "{\"match\": {}, \"action\": \"allow\"}";
    }
    svc::ParsedRules parsed = svc::ParseRules(text + "]}");
    ASSERT_FALSE(parsed.rules);
    EXPECT_EQ(parsed.error.path, "rules");
    EXPECT_THAT(parsed.error.reason, HasSubstr("more than 4096 rules"));
}

TEST(SvcRulesFile, ErrorsNameTheFileLineAndColumn)
{
    svc::RulesError error{3, 16, "rules[1].action", "must be \"allow\", \"block\" or \"restrict\""};
    EXPECT_EQ(svc::Describe(error, "C:\\olmar\\rules.json"),
              "C:\\olmar\\rules.json:3:16: rules[1].action: must be \"allow\", \"block\" or "
              "\"restrict\"");
    EXPECT_EQ(svc::Describe(svc::RulesError{0, 0, "", "the file is empty"}, "r.json"),
              "r.json: the file is empty");
}

TEST(SvcRulesFile, LoadsAFileAndSaysWhyOneCannotBeRead)
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    auto dir = std::filesystem::temp_directory_path() /
               (std::string(test->name()) + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream(dir / "rules.json") << R"({"default": "block"})";
    }
    svc::ParsedRules loaded = svc::LoadRules(dir / "rules.json");
    ASSERT_TRUE(loaded.rules) << svc::Describe(loaded.error, "rules.json");
    EXPECT_EQ(loaded.rules->rules.defaultAction, uint32_t(USB_ACTION_BLOCK));

    svc::ParsedRules missing = svc::LoadRules(dir / "none.json");
    EXPECT_FALSE(missing.rules);
    EXPECT_THAT(missing.error.reason, HasSubstr("no such file"));
    svc::ParsedRules directory = svc::LoadRules(dir);
    EXPECT_FALSE(directory.rules);
    EXPECT_THAT(directory.error.reason, HasSubstr("not a regular file"));
    std::filesystem::remove_all(dir);
}

TEST(SvcRulesFile, TheDocumentedExampleLoads)
{
    svc::ParsedRules example =
        svc::LoadRules(std::filesystem::path(OLMARDC_SOURCE_DIR) / "docs" / "rules.example.json");
    ASSERT_TRUE(example.rules) << svc::Describe(example.error, "docs/rules.example.json");
    EXPECT_EQ(example.rules->rules.rules.size(), 3u);
    EXPECT_EQ(example.rules->names[2], "no other storage");
}

}  // namespace
