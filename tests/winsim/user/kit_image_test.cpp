// The plain-C legacy driver (tests/images/kit_driver.c), built the way kit drivers are,
// loaded and driven from simulated user mode; and what the I/O manager does around such a
// driver's DriverEntry and unload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ntddk.h>

#include <optional>
#include <string>

#include "images/kit_driver.h"
#include "winsim/debug.h"
#include "winsim/io.h"
#include "winsim/loader.h"
#include "winsim/pool.h"
#include "winsim/user.h"
#include "winsim/user/device_fixture.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using winsim::user::Process;
using winsim::user::Thread;
using winsim::user::TokenKind;

const std::filesystem::path kImages = WINSIM_TEST_IMAGE_DIR;
constexpr std::u16string_view kKitName = u"\\\\.\\KitSample";

std::unique_ptr<winsim::ldr::Driver> LoadKitDriver()
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto driver = winsim::ldr::Driver::Load(kImages / "kit_driver.so", "kitsample", &status);
    EXPECT_TRUE(driver) << "DriverEntry status 0x" << std::hex << status;
    return driver;
}

TEST(KitImage, CreateControlCloseFromUserMode)
{
    winsim::debug::Clear();
    auto driver = LoadKitDriver();
    ASSERT_TRUE(driver);
    EXPECT_THAT(winsim::debug::Output(),
                Contains(HasSubstr("KitSample: DriverEntry for "
                                   "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\"
                                   "kitsample")))
        << "KdPrint is on in the kit's Debug configuration";
    {
        Process service(TokenKind::Administrator, "service.exe");
        Thread thread(service);
        HANDLE handle = nullptr;
        ASSERT_EQ(thread.Open(kKitName, GENERIC_READ | GENERIC_WRITE, &handle), STATUS_SUCCESS);
        const char input[] = "abcdef";
        char output[16] = {};
        ULONG bytes = 0;
        EXPECT_EQ(thread.DeviceIoControl(handle, IOCTL_KIT_REVERSE, input, 6, output, sizeof output,
                                         &bytes),
                  STATUS_SUCCESS);
        EXPECT_EQ(bytes, 6u);
        EXPECT_EQ(std::string(output, bytes), "fedcba");
        EXPECT_EQ(thread.DeviceIoControl(handle, IOCTL_KIT_REVERSE, input, 6, output, 3, &bytes),
                  STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(thread.DeviceIoControl(
                      handle,
                      CTL_CODE(FILE_DEVICE_UNKNOWN, 0x9FF, METHOD_BUFFERED, FILE_ANY_ACCESS),
                      nullptr, 0, nullptr, 0, &bytes),
                  STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(thread.CloseHandle(handle), STATUS_SUCCESS);
    }
    {
        Process user(TokenKind::User, "app.exe");
        Thread thread(user);
        HANDLE handle = nullptr;
        EXPECT_EQ(thread.Open(kKitName, GENERIC_READ, &handle), STATUS_ACCESS_DENIED)
            << "the device's SDDL admits only LocalSystem and administrators";
    }
    EXPECT_TRUE(driver->Unload());
    EXPECT_FALSE(driver->Loaded());
    EXPECT_EQ(winsim::io::FindDevice(u"\\Device\\KitSample"), nullptr);
    EXPECT_TRUE(winsim::pool::OutstandingFor("kit_driver.so").empty());
}

// The I/O manager clears DO_DEVICE_INITIALIZING on the devices a driver creates in
// DriverEntry once it returns (the kit driver never clears it itself); a device created
// any other way keeps it until its driver clears it, and cannot be opened before.
TEST(KitImage, DevicesMadeInDriverEntryAreReadyWhenItReturns)
{
    auto driver = LoadKitDriver();
    ASSERT_TRUE(driver);
    PDEVICE_OBJECT device = winsim::io::FindDevice(u"\\Device\\KitSample");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Flags & DO_DEVICE_INITIALIZING, 0u);

    winsim::io::DriverHolder later("kitlater");
    PDEVICE_OBJECT made = nullptr;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\KitLater");
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\KitLater");
    ASSERT_EQ(IoCreateDevice(later.Object(), 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &made),
              STATUS_SUCCESS);
    ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
    EXPECT_NE(made->Flags & DO_DEVICE_INITIALIZING, 0u);
    {
        Process service(TokenKind::LocalSystem, "service.exe");
        Thread thread(service);
        HANDLE handle = nullptr;
        EXPECT_EQ(thread.Open(u"\\\\.\\KitLater", GENERIC_READ, &handle), STATUS_NO_SUCH_DEVICE);
        ASSERT_EQ(thread.Open(kKitName, GENERIC_READ, &handle), STATUS_SUCCESS);
        EXPECT_EQ(thread.CloseHandle(handle), STATUS_SUCCESS);
    }
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(made);
    EXPECT_TRUE(driver->Unload());
}

// An unload asked for while the driver's device is open waits for the last reference: the
// device refuses new opens meanwhile, and the unload routine runs (in a system thread) once
// the open handle, or the request that outlives it, is gone.
TEST(KitImage, UnloadWaitsUntilTheDevicesLastReferenceGoes)
{
    enum class LastReference { None, Handle, HeldRequest };
    struct Case {
        const char* name;
        LastReference last;
    } cases[] = {
        {"nothing open", LastReference::None},
        {"an open handle", LastReference::Handle},
        {"a request held past its handle, cancelled at thread exit", LastReference::HeldRequest},
    };
    for (const Case& c : cases) {
        auto driver = LoadKitDriver();
        ASSERT_TRUE(driver);
        auto* unloads = driver->Variable<LONG>("KitUnloadCount");
        Process service(TokenKind::LocalSystem, "service.exe");
        std::optional<winsim::user::Request> held;
        {
            Thread thread(service);
            HANDLE handle = nullptr;
            if (c.last != LastReference::None) {
                ASSERT_EQ(thread.Open(kKitName, GENERIC_READ, &handle), STATUS_SUCCESS);
            }
            if (c.last == LastReference::HeldRequest) {
                held = thread.DeviceIoControlAsync(handle, IOCTL_KIT_HOLD, nullptr, 0, nullptr, 0);
                EXPECT_EQ(held->Returned(), STATUS_PENDING) << c.name;
                EXPECT_EQ(thread.CloseHandle(handle), STATUS_SUCCESS) << c.name;
            }
            EXPECT_TRUE(driver->Unload()) << c.name;
            if (c.last == LastReference::None) {
                EXPECT_FALSE(driver->Loaded()) << c.name << ": unloaded at once";
                continue;
            }
            EXPECT_TRUE(driver->Loaded()) << c.name;
            EXPECT_EQ(*unloads, 0) << c.name << ": the unload routine waits";
            HANDLE another = nullptr;
            EXPECT_EQ(thread.Open(kKitName, GENERIC_READ, &another), STATUS_NO_SUCH_DEVICE)
                << c.name << ": no new opens while the unload waits";
            if (c.last == LastReference::Handle) {
                EXPECT_EQ(thread.CloseHandle(handle), STATUS_SUCCESS);
            }
        }  // thread exit cancels the held request
        if (held) {
            EXPECT_EQ(held->Status(), STATUS_CANCELLED) << c.name;
        }
        winsim::io::WaitForSystemWorker();
        EXPECT_FALSE(driver->Loaded()) << c.name;
        EXPECT_TRUE(winsim::pool::OutstandingFor("kit_driver.so").empty()) << c.name;
    }
}

}  // namespace
