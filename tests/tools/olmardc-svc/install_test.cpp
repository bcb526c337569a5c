// olmardc-svc install / uninstall on the simulated registry and service manager: the class
// filter list edited in place (others kept, in order; idempotent; absent, wrong type and
// malformed values), and the service created and removed with it.
#include <gmock/gmock.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "olmardc-svc/install.h"
#include "winsim/user/advapi_fixture.h"
#include "winsim/win32_host.h"

namespace {

namespace svc = olmardc::svc;
namespace fx = winsim::testing::advapi;
using ::testing::HasSubstr;
using winsim::testing::advapi::Account;
using winsim::testing::advapi::Program;
using winsim::win32::ThreadScope;

const std::string kUsbClass = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                              "{36fc9e60-c465-11cf-8056-444553540000}";
const std::string kServices = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services";

std::vector<uint8_t> Bytes(const std::u16string& text)
{
    std::vector<uint8_t> bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

std::vector<uint8_t> List(const std::vector<std::u16string>& names)
{
    std::u16string joined;
    for (const auto& n : names) {
        joined += n;
        joined += u'\0';
    }
    joined += u'\0';
    return Bytes(joined);
}

std::string Shown(const std::optional<fx::Value>& value)
{
    if (!value) {
        return "(absent)";
    }
    std::string out = "type " + std::to_string(value->type) + ":";
    for (size_t i = 0; i + 1 < value->bytes.size(); i += 2) {
        char16_t c = char16_t(value->bytes[i] | value->bytes[i + 1] << 8);
        out += c == 0 ? '|' : char(c);
    }
    return out;
}

class SvcInstall : public ::testing::Test {
protected:
    void SetUp() override { fx::FreshMachine(); }
    void TearDown() override { fx::FreshMachine(); }

    std::optional<fx::Value> Filters() { return fx::GetValue(kUsbClass, "UpperFilters"); }
    void InstallDriverPackage()
    {
        fx::SetDword(kServices + "\\olmar_dev_ctrl", "Type", SERVICE_KERNEL_DRIVER);
    }
    svc::InstallOptions Options()
    {
        return {TEXT("C:\\Program Files\\olmar\\olmardc-svc.exe"),
                TEXT("C:\\ProgramData\\olmar\\rules.json"),
                TEXT("C:\\ProgramData\\olmar\\olmardc-svc.log")};
    }
};

// The value before and after one edit of the class's UpperFilters.
struct FilterCase {
    const char* what;
    bool add;
    std::optional<fx::Value> before;  // nothing: no value; the class key exists either way
    bool ok;
    bool changed;
    std::optional<fx::Value> after;  // nothing: no value; for a failure, as before
    const char* message;
};

void PrintTo(const FilterCase& c, std::ostream* out)
{
    *out << c.what;
}

class SvcClassFilter : public SvcInstall, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(SvcClassFilter, EditsTheListInPlace)
{
    const FilterCase& c = GetParam();
    fx::CreateKey(kUsbClass);
    if (c.before) {
        fx::SetValue(kUsbClass, "UpperFilters", c.before->type, c.before->bytes);
    }
    Program installer(Account::Administrator, "olmardc-svc.exe");
    ThreadScope scope(installer.Process());
    svc::Outcome outcome = c.add ? svc::AddClassUpperFilter(svc::kDriverService)
                                 : svc::RemoveClassUpperFilter(svc::kDriverService);
    EXPECT_EQ(outcome.Ok(), c.ok) << c.what << ": " << outcome.message;
    EXPECT_EQ(outcome.changed, c.changed) << c.what << ": " << outcome.message;
    EXPECT_THAT(outcome.message, HasSubstr(c.message));
    auto after = Filters();
    EXPECT_EQ(Shown(after), Shown(c.after)) << c.what;
}

const fx::Value kOthers = {REG_MULTI_SZ, List({u"UsbA", u"UsbB"})};
const fx::Value kWithOurs = {REG_MULTI_SZ, List({u"UsbA", u"olmar_dev_ctrl", u"UsbB"})};

INSTANTIATE_TEST_SUITE_P(
    Table, SvcClassFilter,
    ::testing::Values(
        FilterCase{"absent value, add", true, std::nullopt, true, true,
                   fx::Value{REG_MULTI_SZ, List({u"olmar_dev_ctrl"})}, "added"},
        FilterCase{"others present, add at the end", true, kOthers, true, true,
                   fx::Value{REG_MULTI_SZ, List({u"UsbA", u"UsbB", u"olmar_dev_ctrl"})}, "added"},
        FilterCase{"already there (other case), add", true,
                   fx::Value{REG_MULTI_SZ, List({u"UsbA", u"OLMAR_DEV_CTRL"})}, true, false,
                   fx::Value{REG_MULTI_SZ, List({u"UsbA", u"OLMAR_DEV_CTRL"})}, "already"},
        FilterCase{"list without its final terminators, add", true,
                   fx::Value{REG_MULTI_SZ, Bytes(u"UsbA")}, true, true,
                   fx::Value{REG_MULTI_SZ, List({u"UsbA", u"olmar_dev_ctrl"})}, "added"},
        FilterCase{"empty list, add", true, fx::Value{REG_MULTI_SZ, {}}, true, true,
                   fx::Value{REG_MULTI_SZ, List({u"olmar_dev_ctrl"})}, "added"},
        FilterCase{"wrong type, add", true, fx::Value{REG_SZ, Bytes(std::u16string(u"UsbA\0", 5))},
                   false, false, fx::Value{REG_SZ, Bytes(std::u16string(u"UsbA\0", 5))},
                   "not REG_MULTI_SZ"},
        FilterCase{"text after the end of the list, add", true,
                   fx::Value{REG_MULTI_SZ, Bytes(std::u16string(u"UsbA\0\0UsbB\0\0", 12))}, false,
                   false, fx::Value{REG_MULTI_SZ, Bytes(std::u16string(u"UsbA\0\0UsbB\0\0", 12))},
                   "not a well-formed list"},
        FilterCase{"odd length, add", true, fx::Value{REG_MULTI_SZ, {'U', 0, 0}}, false, false,
                   fx::Value{REG_MULTI_SZ, {'U', 0, 0}}, "not a well-formed list"},
        FilterCase{"between others, remove", false, kWithOurs, true, true, kOthers, "removed"},
        FilterCase{"the only one, remove", false,
                   fx::Value{REG_MULTI_SZ, List({u"olmar_dev_ctrl"})}, true, true, std::nullopt,
                   "removed"},
        FilterCase{"absent value, remove", false, std::nullopt, true, false, std::nullopt,
                   "is not an upper filter"},
        FilterCase{"not listed, remove", false, kOthers, true, false, kOthers,
                   "is not an upper filter"},
        FilterCase{"wrong type, remove", false, fx::Value{REG_BINARY, {1, 2, 3, 4}}, false, false,
                   fx::Value{REG_BINARY, {1, 2, 3, 4}}, "not REG_MULTI_SZ"}),
    [](const auto& info) {
        std::string name;
        for (char c : std::string(info.param.what)) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST_F(SvcInstall, AddingTwiceChangesNothingTheSecondTime)
{
    fx::SetValue(kUsbClass, "UpperFilters", REG_MULTI_SZ, List({u"UsbA"}));
    Program installer(Account::Administrator, "olmardc-svc.exe");
    ThreadScope scope(installer.Process());
    EXPECT_TRUE(svc::AddClassUpperFilter(svc::kDriverService).changed);
    auto once = Filters();
    svc::Outcome again = svc::AddClassUpperFilter(svc::kDriverService);
    EXPECT_TRUE(again.Ok());
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(Shown(Filters()), Shown(once));
}

TEST_F(SvcInstall, NoUsbClassKeyIsAClearFailure)
{
    Program installer(Account::Administrator, "olmardc-svc.exe");
    ThreadScope scope(installer.Process());
    svc::Outcome outcome = svc::AddClassUpperFilter(svc::kDriverService);
    EXPECT_FALSE(outcome.Ok());
    EXPECT_THAT(outcome.message, HasSubstr("opening the USB setup class's registry key failed"));
    EXPECT_FALSE(fx::KeyExists(kUsbClass)) << "the class key is not made up";
}

TEST_F(SvcInstall, InstallCreatesTheServiceAndAddsTheFilterOnce)
{
    InstallDriverPackage();
    fx::SetValue(kUsbClass, "UpperFilters", REG_MULTI_SZ, List({u"UsbA"}));
    Program installer(Account::Administrator, "olmardc-svc.exe");
    ThreadScope scope(installer.Process());
    svc::Outcome outcome = svc::Install(Options());
    ASSERT_TRUE(outcome.Ok()) << outcome.message;
    EXPECT_TRUE(outcome.changed);
    EXPECT_EQ(Shown(Filters()), Shown(fx::Value{REG_MULTI_SZ, List({u"UsbA", u"olmar_dev_ctrl"})}));
    const std::string key = kServices + "\\olmardc-svc";
    EXPECT_EQ(fx::GetValue(key, "Type").value_or(fx::Value{}).bytes,
              (std::vector<uint8_t>{0x10, 0, 0, 0}));
    EXPECT_EQ(fx::GetValue(key, "Start").value_or(fx::Value{}).bytes,
              (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(
        Shown(fx::GetValue(key, "ImagePath")),
        Shown(fx::Value{
            REG_EXPAND_SZ,
            Bytes(std::u16string(u"\"C:\\Program Files\\olmar\\olmardc-svc.exe\" service --rules "
                                 u"\"C:\\ProgramData\\olmar\\rules.json\" --log "
                                 u"\"C:\\ProgramData\\olmar\\olmardc-svc.log\"") +
                  u'\0')}));

    svc::Outcome again = svc::Install(Options());
    EXPECT_TRUE(again.Ok()) << again.message;
    EXPECT_FALSE(again.changed);
    EXPECT_THAT(again.message, HasSubstr("already installed"));
    EXPECT_EQ(Shown(Filters()), Shown(fx::Value{REG_MULTI_SZ, List({u"UsbA", u"olmar_dev_ctrl"})}));
}

TEST_F(SvcInstall, WithoutTheDriverPackageNothingIsChanged)
{
    fx::SetValue(kUsbClass, "UpperFilters", REG_MULTI_SZ, List({u"UsbA"}));
    Program installer(Account::Administrator, "olmardc-svc.exe");
    ThreadScope scope(installer.Process());
    svc::Outcome outcome = svc::Install(Options());
    EXPECT_FALSE(outcome.Ok());
    EXPECT_THAT(outcome.message, HasSubstr("install the driver package (olmardc.inf) first"));
    EXPECT_EQ(Shown(Filters()), Shown(fx::Value{REG_MULTI_SZ, List({u"UsbA"})}));
    EXPECT_FALSE(fx::KeyExists(kServices + "\\olmardc-svc"));
}

TEST_F(SvcInstall, AFilterListThatCannotBeEditedUndoesTheServiceCreated)
{
    InstallDriverPackage();
    fx::SetValue(kUsbClass, "UpperFilters", REG_SZ, Bytes(std::u16string(u"UsbA\0", 5)));
    Program installer(Account::Administrator, "olmardc-svc.exe");
    ThreadScope scope(installer.Process());
    svc::Outcome outcome = svc::Install(Options());
    EXPECT_FALSE(outcome.Ok());
    EXPECT_THAT(outcome.message, HasSubstr("removed again"));
    EXPECT_FALSE(fx::KeyExists(kServices + "\\olmardc-svc"));
    EXPECT_EQ(fx::GetValue(kUsbClass, "UpperFilters").value_or(fx::Value{}).type, DWORD(REG_SZ));
}

TEST_F(SvcInstall, AStandardUserChangesNothing)
{
    InstallDriverPackage();
    fx::SetValue(kUsbClass, "UpperFilters", REG_MULTI_SZ, List({u"UsbA"}));
    Program installer(Account::User, "olmardc-svc.exe");
    ThreadScope scope(installer.Process());
    svc::Outcome install = svc::Install(Options());
    EXPECT_EQ(install.error, DWORD(ERROR_ACCESS_DENIED)) << install.message;
    EXPECT_THAT(install.message, HasSubstr("run it as an administrator"));
    EXPECT_EQ(svc::AddClassUpperFilter(svc::kDriverService).error, DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Shown(Filters()), Shown(fx::Value{REG_MULTI_SZ, List({u"UsbA"})}));
    EXPECT_FALSE(fx::KeyExists(kServices + "\\olmardc-svc"));
}

TEST_F(SvcInstall, UninstallRemovesTheFilterAndTheServiceAndMayRunTwice)
{
    InstallDriverPackage();
    fx::SetValue(kUsbClass, "UpperFilters", REG_MULTI_SZ, List({u"UsbA", u"UsbB"}));
    Program installer(Account::Administrator, "olmardc-svc.exe");
    ThreadScope scope(installer.Process());
    ASSERT_TRUE(svc::Install(Options()).Ok());
    svc::Outcome removed = svc::Uninstall();
    EXPECT_TRUE(removed.Ok()) << removed.message;
    EXPECT_EQ(Shown(Filters()), Shown(fx::Value{REG_MULTI_SZ, List({u"UsbA", u"UsbB"})}));
    EXPECT_FALSE(fx::KeyExists(kServices + "\\olmardc-svc"));
    EXPECT_TRUE(fx::KeyExists(kServices + "\\olmar_dev_ctrl")) << "the driver package's own";

    svc::Outcome again = svc::Uninstall();
    EXPECT_TRUE(again.Ok()) << again.message;
    EXPECT_FALSE(again.changed);
    EXPECT_THAT(again.message, HasSubstr("not installed"));
}

TEST(SvcMultiString, ParsesAndWritesTheListFormat)
{
    auto list = svc::ParseMultiString(List({u"a", u"bc"}));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    EXPECT_EQ(svc::MultiStringBytes(*list), List({u"a", u"bc"}));
    EXPECT_EQ(svc::MultiStringBytes({}), (std::vector<BYTE>{0, 0}));
    EXPECT_TRUE(svc::ParseMultiString({0, 0})->empty());
}

// End to end: a machine whose USB class lists no filter; after the installer, Plug and Play
// puts the driver on the stack of a root hub it builds.
TEST(SvcInstallOnAMachine, ThePnpManagerLoadsTheFilterTheInstallerAdded)
{
    olmardc::svc::testing::StageDriverPackage();
    {
        Program installer(Account::Administrator, "olmardc-svc.exe");
        ThreadScope scope(installer.Process());
        svc::Outcome outcome =
            svc::Install({TEXT("C:\\olmar\\olmardc-svc.exe"), TEXT("C:\\olmar\\rules.json"), {}});
        ASSERT_TRUE(outcome.Ok()) << outcome.message;
    }
    std::vector<std::string> stack = olmardc::svc::testing::PlugControllerRootHubStack();
    EXPECT_THAT(stack, ::testing::Contains("olmar_dev_ctrl"))
        << "root hub stack: " << ::testing::PrintToString(stack);
    EXPECT_EQ(stack.empty() ? "" : stack.back(), "olmar_dev_ctrl") << "an upper filter is on top";
    olmardc::svc::testing::EndMachine();
}

TEST(SvcInstallOnAMachine, WithoutTheInstallerTheFilterIsNotLoaded)
{
    olmardc::svc::testing::StageDriverPackage();
    std::vector<std::string> stack = olmardc::svc::testing::PlugControllerRootHubStack();
    EXPECT_FALSE(stack.empty());
    EXPECT_THAT(stack, ::testing::Not(::testing::Contains("olmar_dev_ctrl")));
    olmardc::svc::testing::EndMachine();
}

}  // namespace
