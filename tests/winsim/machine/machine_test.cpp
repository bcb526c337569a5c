// The PnP manager and the USB bus together: devices plugged into a machine enumerate, start,
// leave and come back as Windows shows them.
#include <gmock/gmock.h>
#include <usbioctl.h>

#include "winsim/clock.h"
#include "winsim/io.h"
#include "winsim/machine.h"
#include "winsim/pool.h"
#include "winsim/usb/models.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace pnp = winsim::pnp;
namespace usb = winsim::usb;

using winsim::testing::FlashDrive;
using winsim::testing::Keyboard;
using winsim::testing::Phone;

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        winsim::machine::Reset();
        winsim::machine::InstallUsbDrivers();
        winsim::machine::AddController({"xhci0", 3, 4, {}, 0x8086, 0xA12F, 0x31});
    }
    void TearDown() override { winsim::machine::Reset(); }

    static void Plug(const std::string& port, usb::Model model)
    {
        usb::Plug(port, std::move(model));
        pnp::WaitForQuiet();
    }
    static pnp::DevnodeInfo At(const std::string& port)
    {
        PDEVICE_OBJECT pdo = usb::PortAt(port).pdo;
        auto node = pdo ? pnp::FindByPdo(pdo) : std::nullopt;
        EXPECT_TRUE(node.has_value()) << "no devnode at port " << port << "\n" << pnp::DumpTree();
        return node.value_or(pnp::DevnodeInfo{});
    }
};

// The machine's end finds what anyone left allocated while it ran, and names whom each block
// is charged to and where it was allocated; what was allocated before the machine was built
// is not its to free.
TEST_F(MachineTest, PoolLeftAtTheMachinesEndIsABugCheckNamingEachBlock)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Plug("xhci0/1", FlashDrive());
    EXPECT_DEATH(
        {
            ExAllocatePoolWithTag(PagedPool, 40, winsim::pool::Tag("Kept"));
            winsim::machine::Reset();
        },
        "STOP 0x000000C4 \\(DRIVER_VERIFIER_DETECTED_VIOLATION\\).*\n"
        "\\*\\*\\* rule: pool leaked at machine end: 1 block\\(s\\) still allocated.*\n"
        "\\*\\*\\*   leaked block 40 bytes, tag 'Kept', charged to the kernel, allocated at "
        "winsim_tests!.*PoolLeftAtTheMachinesEnd");

    winsim::machine::Reset();
    void* before = ExAllocatePoolWithTag(PagedPool, 40, winsim::pool::Tag("Prev"));
    winsim::machine::InstallUsbDrivers();
    winsim::machine::AddController({"xhci1", 3, 4, {}, 0x8086, 0xA12F, 0x31});
    Plug("xhci1/1", FlashDrive());
    winsim::machine::Reset();  // no bug check: the block is older than the machine
    ExFreePoolWithTag(before, winsim::pool::Tag("Prev"));
}

TEST_F(MachineTest, DevicesEnumerateWithWindowsIdsAndStart)
{
    Plug("xhci0/1", FlashDrive());
    Plug("xhci0/2", winsim::testing::Hub4());
    Plug("xhci0/2/1", Phone());
    Plug("xhci0/3", Keyboard());

    auto root = pnp::FindByPdo(usb::RootHubPdo("xhci0"));
    ASSERT_TRUE(root) << pnp::DumpTree();
    EXPECT_THAT(root->hardwareIds,
                ElementsAre("USB\\ROOT_HUB30&VID8086&PIDA12F&REV0031",
                            "USB\\ROOT_HUB30&VID8086&PIDA12F", "USB\\ROOT_HUB30"));
    EXPECT_EQ(root->state, pnp::DevnodeState::Started);

    struct Expected {
        const char* port;
        const char* instancePath;
        std::vector<std::string> hardwareIds, compatibleIds;
        const char* service;
    } expected[] = {
        {"xhci0/1",
         "USB\\VID_0781&PID_5567\\4C530001",
         {"USB\\VID_0781&PID_5567&REV_0100", "USB\\VID_0781&PID_5567"},
         {"USB\\Class_08&SubClass_06&Prot_50", "USB\\Class_08&SubClass_06", "USB\\Class_08"},
         "USBSTOR"},
        {"xhci0/2",
         nullptr,
         {"USB\\VID_05E3&PID_0610&REV_9223", "USB\\VID_05E3&PID_0610"},
         {"USB\\Class_09&SubClass_00&Prot_01", "USB\\Class_09&SubClass_00", "USB\\Class_09"},
         "USBHUB3"},
        {"xhci0/3",
         nullptr,
         {"USB\\VID_046D&PID_C31C&REV_6400", "USB\\VID_046D&PID_C31C"},
         {"USB\\Class_03&SubClass_01&Prot_01", "USB\\Class_03&SubClass_01", "USB\\Class_03"},
         "HidUsb"},
    };
    for (const auto& e : expected) {
        pnp::DevnodeInfo node = At(e.port);
        SCOPED_TRACE(e.port);
        if (e.instancePath != nullptr) {
            EXPECT_EQ(node.instancePath, e.instancePath)
                << "a valid serial number is the instance ID";
        }
        EXPECT_THAT(node.hardwareIds, ElementsAreArray(e.hardwareIds));
        EXPECT_THAT(node.compatibleIds, ElementsAreArray(e.compatibleIds));
        EXPECT_EQ(node.state, pnp::DevnodeState::Started) << pnp::DumpTree();
        EXPECT_EQ(node.service, e.service);
    }
    pnp::DevnodeInfo phone = At("xhci0/2/1");
    EXPECT_EQ(phone.parent, At("xhci0/2").instancePath) << "the phone sits behind the hub";
    EXPECT_EQ(phone.deviceId, "USB\\VID_18D1&PID_4EE2");
}

TEST_F(MachineTest, UnpluggingAHubRemovesItsSubtree)
{
    Plug("xhci0/2", winsim::testing::Hub4());
    Plug("xhci0/2/1", Phone());
    std::string hub = At("xhci0/2").instancePath;
    std::string phone = At("xhci0/2/1").instancePath;
    usb::Unplug("xhci0/2");
    pnp::WaitForQuiet();
    EXPECT_EQ(pnp::Find(hub)->state, pnp::DevnodeState::Removed);
    EXPECT_EQ(pnp::Find(phone)->state, pnp::DevnodeState::Removed);
    // The child went first: it was removed while its parent's devnode was still present.
    auto devnodes = pnp::Devnodes();
    auto hubAt = std::find_if(devnodes.begin(), devnodes.end(),
                              [&](const auto& d) { return d.instancePath == hub; });
    ASSERT_NE(hubAt, devnodes.end());
    EXPECT_TRUE(hubAt->children.empty());
}

TEST_F(MachineTest, ACycledPortBringsTheDeviceBackAsANewPdo)
{
    Plug("xhci0/1", FlashDrive());
    PDEVICE_OBJECT before = usb::PortAt("xhci0/1").pdo;
    ObReferenceObject(before);  // keeps its memory from being reused by the new PDO
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(before);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_CYCLE_PORT, top, nullptr, 0,
                                             nullptr, 0, TRUE, &event, &iosb);
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    ObDereferenceObject(top);
    EXPECT_EQ(status, STATUS_SUCCESS);
    pnp::WaitForQuiet();
    PDEVICE_OBJECT after = usb::PortAt("xhci0/1").pdo;
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    EXPECT_TRUE(winsim::io::IsDeleted(before)) << "the hub deleted the old PDO";
    ObDereferenceObject(before);
    pnp::DevnodeInfo node = At("xhci0/1");
    EXPECT_EQ(node.state, pnp::DevnodeState::Started);
    EXPECT_EQ(node.instancePath, "USB\\VID_0781&PID_5567\\4C530001");
}

TEST_F(MachineTest, DataWrittenThroughTheStorageDriverReadsBack)
{
    usb::Model stick = FlashDrive();
    Plug("xhci0/1", stick);
    std::vector<uint8_t> data(1024);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i * 7);
    }
    PDEVICE_OBJECT pdo = usb::PortAt("xhci0/1").pdo;
    ASSERT_EQ(usb::WriteBlocks(pdo, 5, data), STATUS_SUCCESS);
    std::vector<uint8_t> back;
    ASSERT_EQ(usb::ReadBlocks(pdo, 5, 2, back), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
    EXPECT_EQ(stick->disk->Read(5, 2), data) << "the disk itself holds the data";
}

TEST_F(MachineTest, NodeConnectionInformationNamesAddressAndHub)
{
    Plug("xhci0/1", FlashDrive());
    Plug("xhci0/2", winsim::testing::Hub4());
    PDEVICE_OBJECT hubStack = IoGetAttachedDeviceReference(usb::RootHubPdo("xhci0"));
    for (ULONG port : {1u, 2u}) {
        USB_NODE_CONNECTION_INFORMATION info{};
        info.ConnectionIndex = port;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION,
                                                 hubStack, &info, sizeof info, &info, sizeof info,
                                                 FALSE, &event, &iosb);
        NTSTATUS status = IoCallDriver(hubStack, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
        ASSERT_EQ(iosb.Status, STATUS_SUCCESS) << "port " << port;
        std::string path = "xhci0/" + std::to_string(port);
        // The record is packed: copy the fields out before comparing.
        USHORT address = info.DeviceAddress;
        BOOLEAN isHub = info.DeviceIsHub;
        USB_CONNECTION_STATUS connection = info.ConnectionStatus;
        EXPECT_EQ(address, usb::PortAt(path).address) << path;
        EXPECT_NE(address, 0);
        EXPECT_EQ(isHub, port == 2) << path;
        EXPECT_EQ(connection, DeviceConnected) << path;
    }
    ObDereferenceObject(hubStack);
}

TEST_F(MachineTest, NoDriverLeavesTheDeviceWithProblem28)
{
    usb::DeviceDef def;
    def.name = "vendor";
    def.vid = 0x1234;
    def.pid = 0x5678;
    def.configurations = {
        winsim::testing::Configuration({winsim::testing::Interface(0xFF, 0xFF, 0xFF)})};
    Plug("xhci0/4", usb::BuildModel(def));
    pnp::DevnodeInfo node = At("xhci0/4");
    EXPECT_EQ(node.state, pnp::DevnodeState::NoDriver);
    EXPECT_EQ(node.problem, pnp::kProblemFailedInstall);
}

TEST_F(MachineTest, ADeviceWhoseStartFailedLeavesWhenUnplugged)
{
    usb::Behaviour stalls;
    stalls.transfers = usb::Reply::Fail;  // enumerates, yet the storage driver's INQUIRY stalls
    Plug("xhci0/1", FlashDrive(stalls));
    PDEVICE_OBJECT pdo = usb::PortAt("xhci0/1").pdo;
    pnp::DevnodeInfo node = At("xhci0/1");
    ASSERT_EQ(node.state, pnp::DevnodeState::StartFailed);
    ObReferenceObject(pdo);
    // Removed once already, the PDO stays until the manager removes its devnode again.
    usb::Unplug("xhci0/1");
    pnp::WaitForQuiet();
    EXPECT_EQ(pnp::Find(node.instancePath)->state, pnp::DevnodeState::Removed);
    EXPECT_TRUE(winsim::io::IsDeleted(pdo));
    ObDereferenceObject(pdo);
}

// A drive that never answers a transfer (NAKs for ever) fails its start once the storage
// driver's command times out, on the virtual clock, instead of holding the PnP thread until
// it is unplugged.
TEST_F(MachineTest, AStorageDeviceThatNeverAnswersATransferFailsItsStartAfterTenSeconds)
{
    winsim::clock::UseVirtualClock();
    winsim::clock::SetAutoAdvance(true);
    usb::Behaviour silent;
    silent.transfers = usb::Reply::Never;
    auto before = winsim::clock::Now();
    Plug("xhci0/1", FlashDrive(silent));
    auto waited = winsim::clock::Now() - before;
    winsim::clock::SetAutoAdvance(false);
    winsim::clock::UseRealClock();
    EXPECT_EQ(At("xhci0/1").state, pnp::DevnodeState::StartFailed);
    // The command block times out; the reset recovery after it is answered.
    EXPECT_GE(waited, std::chrono::seconds(10));
    EXPECT_LT(waited, std::chrono::seconds(11));
    usb::Unplug("xhci0/1");
    pnp::WaitForQuiet();
}

using MachineDeathTest = MachineTest;

// Two devices whose bus reports one instance ID as unique stop the machine.
TEST_F(MachineDeathTest, TwoDevicesWithOneUniqueInstanceIdAreAFatalPnpError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            pnp::RootDevice root;
            root.hardwareIds = {"ROOT\\TWICE"};
            root.instanceId = "SAME";
            root.uniqueId = true;
            pnp::AddRootDevice(root);
            pnp::AddRootDevice(root);
            pnp::WaitForQuiet();
        },
        "PNP_DETECTED_FATAL_ERROR");
}

// The same model twice, one serial number: the hub driver gives the second its port.
TEST_F(MachineTest, TwoDevicesWithOneSerialNumberBothStart)
{
    Plug("xhci0/1", FlashDrive());
    Plug("xhci0/2", FlashDrive());
    pnp::DevnodeInfo first = At("xhci0/1"), second = At("xhci0/2");
    EXPECT_EQ(first.state, pnp::DevnodeState::Started);
    EXPECT_EQ(second.state, pnp::DevnodeState::Started);
    EXPECT_NE(first.instancePath, second.instancePath);
    EXPECT_EQ(second.instanceId, "2");
}

}  // namespace
