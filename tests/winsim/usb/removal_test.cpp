// A device unplugged while a handle to it is open: its stack gets IRP_MN_SURPRISE_REMOVAL
// at once and IRP_MN_REMOVE_DEVICE only once the handle is closed; meanwhile new opens fail
// and requests on the open handle still reach the stack, whose drivers fail them.
#include <gtest/gtest.h>
#include <ntddk.h>

#include "models.h"
#include "usb_fixture.h"
#include "winsim/io.h"
#include "winsim/user.h"

namespace winsim::testing {
namespace {

// Unplugs devices while a handle to them is open, and compares the devnode states before and after
// the handle is closed. SetUp plugs a flash drive and gives its PDO a DOS name, because a device
// is opened here by name. The first test opens the stick from a simulated user process and follows
// one stack; the second opens a keyboard behind a hub from kernel mode and follows parent and
// child. After closing, both call pnp::WaitForQuiet before they look at the final state.
class UsbRemoval : public UsbTest {
protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        AddController({"xhci0", 3, 2, {}, 0, 0, 0});
        pdo = Plug("xhci0/1", FlashDrive());
        ASSERT_NE(pdo, nullptr);
        // A DOS name for the stick's PDO, as a disk's volume would have one.
        LinkName(u"\\DosDevices\\TestStick", Name(pdo), true);
    }

    void TearDown() override
    {
        // The reverse of SetUp: the link was made after the base set-up, so it goes before the
        // base tear-down.
        LinkName(u"\\DosDevices\\TestStick", u"", false);
        UsbTest::TearDown();
    }

    // The PDO's own name, \Device\USBPDO-n, as the PnP manager reports it.
    static std::u16string Name(PDEVICE_OBJECT device)
    {
        // Zeroed first, so a failed call that leaves the buffer alone gives an empty name and not
        // stray characters.
        WCHAR buffer[64] = {};
        ULONG length = 0;
        EXPECT_EQ(IoGetDeviceProperty(device, DevicePropertyPhysicalDeviceObjectName,
                                      sizeof(buffer), buffer, &length),
                  STATUS_SUCCESS);
        return reinterpret_cast<const char16_t*>(buffer);
    }

    // The strings are taken by value because UNICODE_STRING wants a writable pointer, and the
    // copies live until the call is over. The target is ignored when a link is deleted.
    static void LinkName(std::u16string link, std::u16string target, bool create)
    {
        // Lengths count bytes and leave out the terminating null: the 21 characters of
        // \DosDevices\TestStick give 42.
        UNICODE_STRING name{USHORT(link.size() * 2), USHORT(link.size() * 2),
                            reinterpret_cast<PWCH>(link.data())};
        if (!create) {
            // The status is not checked, so TearDown adds no failure of its own when SetUp stopped
            // before making the link.
            IoDeleteSymbolicLink(&name);
            return;
        }
        UNICODE_STRING device{USHORT(target.size() * 2), USHORT(target.size() * 2),
                              reinterpret_cast<PWCH>(target.data())};
        // A failure here returns from LinkName only; the caller carries on.
        ASSERT_EQ(IoCreateSymbolicLink(&name, &device), STATUS_SUCCESS);
    }

    PDEVICE_OBJECT pdo = nullptr;
};

TEST_F(UsbRemoval, RemoveWaitsForTheLastHandleWhileNewOpensFailAndTheStackFailsRequests)
{
    // Taken while the device is present: after the unplug the devnode is looked up by its instance
    // path and not by its port.
    std::string instancePath = At("xhci0/1").instancePath;
    user::Process service(user::TokenKind::LocalSystem, "reader.exe");
    user::Thread thread(service);
    HANDLE handle = nullptr;
    ASSERT_EQ(thread.Open(u"\\\\.\\TestStick", GENERIC_READ, &handle), STATUS_SUCCESS);
    std::vector<uint8_t> block(512);
    ULONG read = 0;
    ASSERT_EQ(thread.Read(handle, block.data(), ULONG(block.size()), &read), STATUS_SUCCESS)
        << "the storage driver on top of the stack reads";
    EXPECT_EQ(read, 512u);

    // Keeps the device object's memory valid for the io::IsDeleted checks, the second of which
    // comes after the hub has deleted it.
    ObReferenceObject(pdo);
    Unplug("xhci0/1");
    auto node = pnp::Find(instancePath);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->state, pnp::DevnodeState::SurpriseRemoved)
        << "IRP_MN_REMOVE_DEVICE waits for the open handle\n"
        << pnp::DumpTree();
    EXPECT_FALSE(io::IsDeleted(pdo));

    EXPECT_EQ(thread.Read(handle, block.data(), ULONG(block.size()), &read),
              STATUS_DEVICE_NOT_READY)
        << "a request on the open handle reaches the storage driver, which fails it";
    HANDLE second = nullptr;
    EXPECT_EQ(thread.Open(u"\\\\.\\TestStick", GENERIC_READ, &second), STATUS_NO_SUCH_DEVICE)
        << "no new open of a surprise-removed stack";
    EXPECT_EQ(second, nullptr);

    ASSERT_EQ(thread.CloseHandle(handle), STATUS_SUCCESS);
    // Closing the handle lets the held-back removal go on; its result can be checked once the PnP
    // work has settled.
    pnp::WaitForQuiet();
    EXPECT_EQ(pnp::Find(instancePath)->state, pnp::DevnodeState::Removed) << pnp::DumpTree();
    EXPECT_TRUE(io::IsDeleted(pdo)) << "the hub deleted the PDO at IRP_MN_REMOVE_DEVICE";
    // The failed second open must not have left a handle behind either.
    EXPECT_EQ(service.HandleCount(), 0u);
    ObDereferenceObject(pdo);
}

// A hub whose child keeps a handle open waits with it: children are removed before their
// parent.
TEST_F(UsbRemoval, AParentWaitsForItsChildsHandle)
{
    // The hub has to come first, since the keyboard's path leads through its port 1.
    Plug("xhci0/2", Hub4());
    PDEVICE_OBJECT keyboard = Plug("xhci0/2/1", Keyboard());
    LinkName(u"\\DosDevices\\TestKeyboard", Name(keyboard), true);
    std::string hub = At("xhci0/2").instancePath;
    std::string child = At("xhci0/2/1").instancePath;
    HANDLE handle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    std::u16string text = u"\\DosDevices\\TestKeyboard";
    UNICODE_STRING name{USHORT(text.size() * 2), USHORT(text.size() * 2),
                        reinterpret_cast<PWCH>(text.data())};
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(ZwOpenFile(&handle, GENERIC_READ, &attributes, &iosb, 0, 0), STATUS_SUCCESS);

    // Only the hub is unplugged. The keyboard goes with it, and the handle on the keyboard holds
    // back both removals.
    Unplug("xhci0/2");
    EXPECT_EQ(pnp::Find(child)->state, pnp::DevnodeState::SurpriseRemoved);
    EXPECT_EQ(pnp::Find(hub)->state, pnp::DevnodeState::SurpriseRemoved)
        << "the hub's removal waits behind its child's";
    ASSERT_EQ(ZwClose(handle), STATUS_SUCCESS);
    pnp::WaitForQuiet();
    EXPECT_EQ(pnp::Find(child)->state, pnp::DevnodeState::Removed);
    EXPECT_EQ(pnp::Find(hub)->state, pnp::DevnodeState::Removed);
    // TearDown deletes the stick's link only, so this test removes its own.
    LinkName(u"\\DosDevices\\TestKeyboard", u"", false);
}

}  // namespace
}  // namespace winsim::testing
