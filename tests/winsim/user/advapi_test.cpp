// The registry, setup-class and service-manager functions against their documented results
// and errors, from processes of the simulated machine with each account.
#include <gtest/gtest.h>

#include <windows.h>
#include <setupapi.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "winsim/user/advapi_fixture.h"
#include "winsim/win32_host.h"
#include "winsim/win32_services.h"

namespace {

using winsim::testing::advapi::Account;
using winsim::testing::advapi::Program;
using winsim::win32::ThreadScope;
namespace fx = winsim::testing::advapi;

const std::string kConfig = "\\Registry\\Machine\\SOFTWARE\\Corvane\\olmar\\config";
const std::string kServices = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services";
const std::string kUsbClass = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                              "{36fc9e60-c465-11cf-8056-444553540000}";
constexpr GUID kUsbClassGuid = {
    0x36fc9e60, 0xc465, 0x11cf, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

std::vector<uint8_t> Utf16Bytes(const std::u16string& text)
{
    std::vector<uint8_t> bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

class Advapi : public ::testing::Test {
protected:
    void SetUp() override { fx::FreshMachine(); }
    void TearDown() override { fx::FreshMachine(); }

    HKEY Open(const char16_t* path, REGSAM access)
    {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access, &key), ERROR_SUCCESS);
        return key;
    }
};

class AdvapiAsAdmin : public Advapi {
protected:
    Program program_{Account::Administrator, "admin.exe"};
    ThreadScope scope_{program_.Process()};
};

class AdvapiAsUser : public Advapi {
protected:
    Program program_{Account::User, "user.exe"};
    ThreadScope scope_{program_.Process()};
};

TEST_F(AdvapiAsAdmin, QueryValueSizesAndCopiesAsDocumented)
{
    fx::SetValue(kConfig, "Name", REG_SZ, Utf16Bytes(std::u16string(u"olmar\0", 6)));
    HKEY key = Open(u"SOFTWARE\\Corvane\\olmar\\config", KEY_QUERY_VALUE);

    // No buffer: the size, with the terminator as it is stored.
    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(size, 12u);
    // Too small: ERROR_MORE_DATA and the size needed.
    BYTE small[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 12u);
    // Large enough: the data and its size.
    BYTE buffer[32] = {};
    size = sizeof buffer;
    EXPECT_EQ(RegQueryValueExW(key, u"name", nullptr, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(std::memcmp(buffer, u"olmar", 12), 0);
    // Data without a size to hold it, or a reserved argument: refused.
    EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, buffer, nullptr),
              ERROR_INVALID_PARAMETER);
    DWORD reserved = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"Name", &reserved, &type, nullptr, &size),
              ERROR_INVALID_PARAMETER);
    // Neither: whether it exists.
    EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(AdvapiAsAdmin, StringsComeBackAsStoredWithoutATerminatorAdded)
{
    fx::SetValue(kConfig, "Bare", REG_SZ, Utf16Bytes(u"abc"));
    HKEY key = Open(u"SOFTWARE\\Corvane\\olmar\\config", KEY_READ);
    BYTE buffer[16];
    std::memset(buffer, 0x55, sizeof buffer);
    DWORD size = sizeof buffer;
    ASSERT_EQ(RegQueryValueExW(key, u"Bare", nullptr, nullptr, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(buffer[6], 0x55) << "nothing is written past the stored data";
    RegCloseKey(key);
}

TEST_F(AdvapiAsAdmin, SetCreateAndDeleteValues)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane\\olmar\\new", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
    const BYTE list[] = {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0};
    EXPECT_EQ(RegSetValueExW(key, u"List", 0, REG_MULTI_SZ, list, sizeof list), ERROR_SUCCESS);
    auto stored = fx::GetValue("\\Registry\\Machine\\SOFTWARE\\Corvane\\olmar\\new", "List");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->type, DWORD(REG_MULTI_SZ));
    EXPECT_EQ(stored->bytes, std::vector<uint8_t>(list, list + sizeof list));
    EXPECT_EQ(RegSetValueExW(key, u"List", 1, REG_MULTI_SZ, list, sizeof list),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegDeleteValueW(key, u"LIST"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, u"List"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);

    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane\\olmar\\new", 0, nullptr, 0,
                              KEY_READ, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
    RegCloseKey(key);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nowhere", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
}

TEST_F(AdvapiAsAdmin, AHandleDoesOnlyWhatItWasOpenedFor)
{
    fx::SetDword(kConfig, "KernelLogLevel", 1);
    HKEY writeOnly = Open(u"SOFTWARE\\Corvane\\olmar\\config", KEY_SET_VALUE);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(writeOnly, u"KernelLogLevel", nullptr, nullptr, nullptr, &size),
              ERROR_ACCESS_DENIED);
    RegCloseKey(writeOnly);
    HKEY readOnly = Open(u"SOFTWARE\\Corvane\\olmar\\config", KEY_READ);
    DWORD level = 3;
    EXPECT_EQ(RegSetValueExW(readOnly, u"KernelLogLevel", 0, REG_DWORD,
                             reinterpret_cast<BYTE*>(&level), sizeof level),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(readOnly, u"KernelLogLevel"), ERROR_ACCESS_DENIED);
    RegCloseKey(readOnly);
    auto level1 = fx::GetValue(kConfig, "KernelLogLevel");
    ASSERT_TRUE(level1) << "the value was deleted through a read-only handle";
    EXPECT_EQ(level1->bytes, (std::vector<uint8_t>{1, 0, 0, 0}));
}

TEST_F(AdvapiAsUser, AStandardUserReadsTheMachineHiveButCannotWriteIt)
{
    fx::SetDword(kConfig, "KernelLogLevel", 1);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane\\olmar\\config", 0,
                            KEY_SET_VALUE, &key),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane\\mine", 0, nullptr, 0,
                              KEY_READ, nullptr, &key, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_FALSE(fx::KeyExists("\\Registry\\Machine\\SOFTWARE\\Corvane\\mine"));
    key = Open(u"SOFTWARE\\Corvane\\olmar\\config", KEY_READ);
    DWORD level = 0, size = sizeof level;
    EXPECT_EQ(RegQueryValueExW(key, u"KernelLogLevel", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(&level), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(level, 1u);
    RegCloseKey(key);
}

TEST_F(AdvapiAsAdmin, ClassKeyOpensWhereWindowsKeepsIt)
{
    fx::SetMultiString(kUsbClass, "UpperFilters", {"other"});
    HKEY key =
        SetupDiOpenClassRegKeyExW(&kUsbClassGuid, KEY_READ, DIOCR_INSTALLER, nullptr, nullptr);
    ASSERT_NE(key, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"UpperFilters", nullptr, &type, nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_MULTI_SZ));
    EXPECT_EQ(size, 14u);  // "other\0\0"
    RegCloseKey(key);

    // No class key: not created, and the error says so.
    constexpr GUID kNoClass = {0x12345678, 0x1, 0x2, {0, 1, 2, 3, 4, 5, 6, 7}};
    SetLastError(0);
    EXPECT_EQ(SetupDiOpenClassRegKeyExW(&kNoClass, KEY_READ, DIOCR_INSTALLER, nullptr, nullptr),
              reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_CLASS));
    EXPECT_FALSE(fx::KeyExists("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                               "{12345678-0001-0002-0001-020304050607}"));
    EXPECT_EQ(SetupDiOpenClassRegKeyExW(&kUsbClassGuid, KEY_READ, 4, nullptr, nullptr),
              reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FLAGS));
}

TEST_F(AdvapiAsUser, AStandardUserCannotOpenTheClassKeyForWriting)
{
    fx::CreateKey(kUsbClass);
    EXPECT_EQ(SetupDiOpenClassRegKeyExW(&kUsbClassGuid, KEY_READ | KEY_SET_VALUE, DIOCR_INSTALLER,
                                        nullptr, nullptr),
              reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    HKEY key =
        SetupDiOpenClassRegKeyExW(&kUsbClassGuid, KEY_READ, DIOCR_INSTALLER, nullptr, nullptr);
    EXPECT_NE(key, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
    RegCloseKey(key);
}

// ---------------------------------------------------------------------------------------
// The service control manager.

SC_HANDLE CreateTestService(SC_HANDLE manager, const char16_t* name = u"TestSvc")
{
    return CreateServiceW(manager, name, u"Test service", SERVICE_ALL_ACCESS,
                          SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                          u"\"C:\\Program Files\\test.exe\" service", nullptr, nullptr, nullptr,
                          nullptr, nullptr);
}

TEST_F(AdvapiAsAdmin, CreateServiceWritesTheServiceKey)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();
    SC_HANDLE service = CreateTestService(manager);
    ASSERT_NE(service, nullptr) << GetLastError();
    const std::string key = kServices + "\\TestSvc";
    EXPECT_EQ(fx::GetValue(key, "Type").value_or(fx::Value{}).bytes,
              (std::vector<uint8_t>{0x10, 0, 0, 0}));
    EXPECT_EQ(fx::GetValue(key, "Start").value_or(fx::Value{}).bytes,
              (std::vector<uint8_t>{3, 0, 0, 0}));
    EXPECT_EQ(fx::GetValue(key, "ErrorControl").value_or(fx::Value{}).bytes,
              (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(fx::GetValue(key, "ImagePath").value_or(fx::Value{}).type, DWORD(REG_EXPAND_SZ));
    EXPECT_EQ(fx::GetValue(key, "ObjectName").value_or(fx::Value{}).bytes,
              Utf16Bytes(std::u16string(u"LocalSystem\0", 12)));
    SERVICE_DESCRIPTIONW description{const_cast<LPWSTR>(u"Does things")};
    EXPECT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description));
    EXPECT_EQ(fx::GetValue(key, "Description").value_or(fx::Value{}).bytes,
              Utf16Bytes(std::u16string(u"Does things\0", 12)));

    SetLastError(0);
    EXPECT_EQ(CreateTestService(manager), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_EXISTS));
    EXPECT_EQ(CreateTestService(manager, u"Other"), nullptr) << "the display name is taken";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DUPLICATE_SERVICE_NAME));
    EXPECT_EQ(OpenServiceW(manager, u"NoSuchService", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_STOPPED));
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_FALSE(CloseServiceHandle(service));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseServiceHandle(manager));
}

TEST_F(AdvapiAsAdmin, DeletedServiceGoesWithItsLastHandle)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = CreateTestService(manager);
    SC_HANDLE second = OpenServiceW(manager, u"testsvc", DELETE | SERVICE_QUERY_STATUS);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(DeleteService(service));
    EXPECT_FALSE(DeleteService(second));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
    EXPECT_EQ(CreateTestService(manager), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
    CloseServiceHandle(service);
    EXPECT_TRUE(fx::KeyExists(kServices + "\\TestSvc")) << "a handle is still open";
    CloseServiceHandle(second);
    EXPECT_FALSE(fx::KeyExists(kServices + "\\TestSvc"));
    EXPECT_EQ(OpenServiceW(manager, u"TestSvc", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    CloseServiceHandle(manager);
}

TEST_F(AdvapiAsAdmin, ServicesAnInfAddedAreInTheDatabase)
{
    fx::SetDword(kServices + "\\olmar_dev_ctrl", "Type", SERVICE_KERNEL_DRIVER);
    fx::CreateKey(kServices + "\\NotAService");  // a key without a Type value
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE driver = OpenServiceW(manager, u"olmar_dev_ctrl", SERVICE_QUERY_STATUS);
    ASSERT_NE(driver, nullptr);
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(driver, &status));
    EXPECT_EQ(status.dwServiceType, DWORD(SERVICE_KERNEL_DRIVER));
    EXPECT_EQ(OpenServiceW(manager, u"NotAService", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    CloseServiceHandle(driver);
    CloseServiceHandle(manager);
}

TEST_F(AdvapiAsUser, AStandardUserConnectsAndQueriesButChangesNothing)
{
    fx::SetDword(kServices + "\\TestSvc", "Type", SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(CreateTestService(manager, u"Mine"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(OpenServiceW(manager, u"TestSvc", DELETE), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(OpenServiceW(manager, u"TestSvc", SERVICE_STOP), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    SC_HANDLE service = OpenServiceW(manager, u"TestSvc", SERVICE_QUERY_STATUS);
    EXPECT_NE(service, nullptr);
    EXPECT_FALSE(DeleteService(service));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

TEST_F(AdvapiAsAdmin, ADispatcherWithoutAStartFailsAsFromAConsole)
{
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"TestSvc"),
                                     [](DWORD, LPWSTR*) { ADD_FAILURE() << "ServiceMain ran"; }},
                                    {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
}

// A service written as the documentation's sample is: report start-pending, running with
// the controls it accepts, then on stop stop-pending and stopped.
struct TestService {
    static inline SERVICE_STATUS_HANDLE handle = nullptr;
    static inline HANDLE stop = nullptr;
    static inline std::vector<DWORD> controls;
    static inline std::u16string name;

    static void Report(DWORD state, DWORD accepted)
    {
        SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, state, accepted, NO_ERROR, 0, 0, 0};
        SetServiceStatus(handle, &s);
    }
    static DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID)
    {
        controls.push_back(control);
        if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
            Report(SERVICE_STOP_PENDING, 0);
            SetEvent(stop);
        }
        return NO_ERROR;
    }
    static void WINAPI Main(DWORD argc, LPWSTR* argv)
    {
        name = argc > 0 ? argv[0] : u"";
        handle = RegisterServiceCtrlHandlerExW(u"TestSvc", Handler, nullptr);
        stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        Report(SERVICE_START_PENDING, 0);
        Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
        WaitForSingleObject(stop, INFINITE);
        CloseHandle(stop);
        Report(SERVICE_STOPPED, 0);
    }
};

class AdvapiService : public AdvapiAsAdmin {
protected:
    void SetUp() override
    {
        AdvapiAsAdmin::SetUp();
        TestService::controls.clear();
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        service_ = CreateTestService(manager_);
        ASSERT_TRUE(StartServiceW(service_, 0, nullptr));
        // The service's process: its dispatcher serves it until it stops.
        serviceThread_ = std::thread([this] {
            dispatcherResult_ = winsim::win32::RunOnThread(serviceProcess_.Process(), [] {
                SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"TestSvc"), TestService::Main},
                                                {nullptr, nullptr}};
                return StartServiceCtrlDispatcherW(table) ? 0u : GetLastError();
            });
        });
        WaitForState(SERVICE_RUNNING);
    }
    void TearDown() override
    {
        if (serviceThread_.joinable()) {
            serviceThread_.join();
        }
        CloseServiceHandle(service_);
        CloseServiceHandle(manager_);
        AdvapiAsAdmin::TearDown();
    }
    void WaitForState(DWORD state)
    {
        SERVICE_STATUS status{};
        for (int i = 0; i < 5000; ++i) {
            QueryServiceStatus(service_, &status);
            if (status.dwCurrentState == state) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FAIL() << "the service never reached state " << state << " (now " << status.dwCurrentState
               << ")";
    }
    std::vector<DWORD> States()
    {
        std::vector<DWORD> states;
        for (const auto& s : winsim::win32::ReportedStatuses("TestSvc")) {
            states.push_back(s.state);
        }
        return states;
    }

    Program serviceProcess_{Account::LocalSystem, "test.exe"};
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
    std::thread serviceThread_;
    uint32_t dispatcherResult_ = 0xFFFFFFFF;
};

TEST_F(AdvapiService, StopGoesToTheHandlerAndTheDispatcherReturnsOnceStopped)
{
    EXPECT_EQ(TestService::name, u"TestSvc");
    SERVICE_STATUS status{};
    EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_PAUSE, &status));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SERVICE_CONTROL)) << "pause is not accepted";
    EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_SHUTDOWN, &status));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << "shutdown is the system's";
    EXPECT_FALSE(StartServiceW(service_, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_ALREADY_RUNNING));

    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
    // The handler reported stop-pending; the service may have stopped since.
    EXPECT_TRUE(status.dwCurrentState == SERVICE_STOP_PENDING ||
                status.dwCurrentState == SERVICE_STOPPED)
        << status.dwCurrentState;
    serviceThread_.join();
    EXPECT_EQ(dispatcherResult_, 0u);
    EXPECT_EQ(TestService::controls, (std::vector<DWORD>{SERVICE_CONTROL_STOP}));
    EXPECT_EQ(States(),
              (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_START_PENDING, SERVICE_RUNNING,
                                  SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_NOT_ACTIVE));
}

TEST_F(AdvapiService, SystemShutdownReachesAServiceThatAcceptsIt)
{
    EXPECT_EQ(winsim::win32::ShutDownServices(), 1u);
    serviceThread_.join();
    EXPECT_EQ(TestService::controls, (std::vector<DWORD>{SERVICE_CONTROL_SHUTDOWN}));
    EXPECT_EQ(States().back(), DWORD(SERVICE_STOPPED));
}

}  // namespace
