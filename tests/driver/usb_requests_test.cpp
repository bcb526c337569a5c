// The blocking requests the driver sends down a USB device's stack: cycle port, the stack's
// PDO, and descriptor reads through a URB.
#include <chrono>

#include "driver/usb_fixture.h"
#include "winsim/clock.h"
#include "winsim/faults.h"
#include "winsim/io/stack_fixture.h"
#include "winsim/ke/agent.h"

namespace olmardc::testing {
namespace {

using winsim::testing::DeviceStack;

// Each test starts with the driver already loaded beside a machine whose ports are still empty.
// The order matters: the base SetUp builds the simulated machine first, then Load must succeed or
// the test stops there.
class UsbRequestsTest : public UsbDriverTest {
protected:
    void SetUp() override
    {
        UsbDriverTest::SetUp();
        ASSERT_EQ(Load(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // Cleared before the base teardown, so that a fault left armed by a test that stopped
        // early cannot hit the machine reset or a later test.
        winsim::faults::ClearRoutineFaults();
        UsbDriverTest::TearDown();
    }
};

TEST_F(UsbRequestsTest, ThePdoIsFoundFromAnyDeviceOfTheStack)
{
    PDEVICE_OBJECT pdo = Plug("xhci0/1", FlashDrive());
    // This call takes a reference on the top device, which the last line of the test gives back.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    ASSERT_NE(top, pdo) << "the storage driver's device sits above the PDO";
    // Starting from both ends of the stack shows that the answer does not depend on where the
    // query enters it.
    for (PDEVICE_OBJECT from : {top, pdo}) {
        PDEVICE_OBJECT found = nullptr;
        ASSERT_EQ(OlmarDcGetDevicePdo()(from, &found), STATUS_SUCCESS);
        EXPECT_EQ(found, pdo);
        // The routine hands out its result with a reference, so a caller must release it after
        // every success.
        ObDereferenceObject(found);
    }
    ObDereferenceObject(top);
}

TEST_F(UsbRequestsTest, ADescriptorIsReadThroughAGetDescriptorUrb)
{
    usb::Model model = FlashDrive();
    UrbTap tap(Plug("xhci0/1", model));
    UCHAR buffer[64] = {};
    ULONG returned = 0;
    // The request is aimed at the tap's device, not at the PDO, because the tap sits outside the
    // stack and records only what is sent to it directly.
    ASSERT_EQ(OlmarDcGetDescriptor()(tap.Device(), buffer, sizeof buffer,
                                     USB_STRING_DESCRIPTOR_TYPE, 2, 0x0409, &returned),
              STATUS_SUCCESS);
    // "Stick": the 2-byte header and five code units.
    EXPECT_EQ(returned, 12u) << "fewer bytes than asked is a success with the smaller count";
    // Byte 0 is the descriptor's own length, 2 + 5 * 2 = 12. Byte 1 is its type, so the UTF-16
    // text begins at byte 2.
    EXPECT_EQ(buffer[0], 12);
    EXPECT_EQ(buffer[2], 'S');
    auto urbs = tap.Urbs();
    ASSERT_EQ(urbs.size(), 1u);
    const SeenUrb& urb = urbs[0];
    // The header's Length covers the whole control descriptor request, which is 136 bytes with
    // 64-bit pointers.
    EXPECT_EQ(urb.length, 136);
    EXPECT_EQ(urb.function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    EXPECT_EQ(urb.type, USB_STRING_DESCRIPTOR_TYPE);
    EXPECT_EQ(urb.index, 2);
    EXPECT_EQ(urb.language, 0x0409);
    EXPECT_EQ(urb.bufferLength, sizeof buffer);
    EXPECT_TRUE(urb.buffer);
    EXPECT_FALSE(urb.mdl);
    EXPECT_FALSE(urb.link);
}

TEST_F(UsbRequestsTest, AFailedReadReturnsTheStackStatusAndWritesNoLength)
{
    usb::Behaviour stalls;
    stalls.deviceDescriptor = usb::Reply::Fail;
    // The drive enumerates with healthy answers first, since the test needs a PDO to send to; the
    // failing device descriptor applies only from then on.
    PDEVICE_OBJECT pdo = PlugChanging("xhci0/1", FlashDrive(), FlashDrive(stalls));
    UCHAR buffer[18] = {};
    // A value no read here could produce, so finding it unchanged afterwards proves that the
    // output was not written.
    ULONG returned = 0xDEAD;
    EXPECT_EQ(OlmarDcGetDescriptor()(pdo, buffer, sizeof buffer, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                     &returned),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(returned, 0xDEADu);
    EXPECT_THAT(Messages(), ::testing::IsEmpty()) << "the request routines log nothing";
}

TEST_F(UsbRequestsTest, BadArgumentsAndMissingResourcesSendNothing)
{
    PDEVICE_OBJECT pdo = Plug("xhci0/1", FlashDrive());
    UrbTap tap(pdo);
    UCHAR buffer[18];
    ULONG returned = 0;
    auto read = [&](PDEVICE_OBJECT target, PVOID into) {
        return OlmarDcGetDescriptor()(target, into, sizeof buffer, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                      &returned);
    };
    EXPECT_EQ(read(nullptr, buffer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(read(tap.Device(), nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(OlmarDcResetUsbDevice()(nullptr), STATUS_INVALID_PARAMETER);

    // Fails the driver's own allocation for the URB, before there is anything to send.
    winsim::pool::FailNthAllocation(winsim::pool::Tag("A3kd"), 1);
    EXPECT_EQ(read(tap.Device(), buffer), STATUS_NO_MEMORY) << "no URB";

    // Here the URB has been allocated but no IRP can be built for it, so the routine has to free
    // the URB on its way out; the loop at the end checks that.
    winsim::faults::FailRoutine("IoBuildDeviceIoControlRequest", STATUS_UNSUCCESSFUL, 1);
    EXPECT_EQ(read(tap.Device(), buffer), STATUS_INSUFFICIENT_RESOURCES);
    winsim::faults::FailRoutine("IoBuildDeviceIoControlRequest", STATUS_UNSUCCESSFUL, 1);
    EXPECT_EQ(OlmarDcResetUsbDevice()(pdo), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(tap.Urbs().empty());
    // The tap records only submitted URBs, so its empty list says nothing about a cycle-port
    // request. The port is the evidence instead, and waiting first gives any cycle time to show up
    // as a different PDO.
    pnp::WaitForQuiet();
    EXPECT_EQ(usb::PortAt("xhci0/1").pdo, pdo) << "the port was not cycled";
    // The loaded driver may hold other pool blocks, so a leaked URB is recognised by its size.
    for (const auto& block : winsim::pool::OutstandingFor(driver_->ImageName())) {
        EXPECT_NE(block.size, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)) << "a URB was kept";
    }
}

TEST_F(UsbRequestsTest, ACycledPortBringsTheDeviceBackAsANewPdo)
{
    PDEVICE_OBJECT before = Plug("xhci0/1", FlashDrive());
    ObReferenceObject(before);  // keeps its memory from being reused by the new PDO
    EXPECT_EQ(OlmarDcResetUsbDevice()(before), STATUS_SUCCESS);
    // Removal and re-enumeration are the PnP manager's work, so the port is read only once that
    // has settled.
    pnp::WaitForQuiet();
    PDEVICE_OBJECT after = usb::PortAt("xhci0/1").pdo;
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    EXPECT_TRUE(winsim::io::IsDeleted(before)) << "the hub deleted the old PDO";
    ObDereferenceObject(before);
    auto node = pnp::FindByPdo(after);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->state, pnp::DevnodeState::Started);
    // The path is built from the vendor, product and serial number of FlashDrive, so the new PDO
    // still stands for the same device instance.
    EXPECT_EQ(node->instancePath, "USB\\VID_0781&PID_5567\\4C530001");
}

// The device never answers string requests (it names no strings, so nothing else asks for
// its language table): the read waits until the device leaves the bus, which fails the
// request on the test's thread.
TEST_F(UsbRequestsTest, ARequestTheDeviceKeepsIsWaitedForUntilItCompletes)
{
    usb::DeviceDef def = Device(0, 0, 0, {Configuration({Interface(0xFF, 0xFF, 0xFF)})});
    def.manufacturer.reset();
    def.product.reset();
    def.serial.reset();
    def.behaviour.stringDescriptor = usb::Reply::Never;
    PDEVICE_OBJECT pdo = Plug("xhci0/2", usb::BuildModel(def));
    // The unplug below removes the device while the read is still using its PDO; this reference
    // keeps the object valid until the end.
    ObReferenceObject(pdo);

    winsim::test::Agent agent;
    // Counted before the agent starts, so that one more blocked wait than this means the read has
    // reached its wait.
    size_t blocked = winsim::clock::BlockedWaits();
    ULONG returned = 0xDEAD;
    UCHAR buffer[32];
    auto read = agent.Start([&] {
        return OlmarDcGetDescriptor()(pdo, buffer, sizeof buffer, USB_STRING_DESCRIPTOR_TYPE, 0, 0,
                                      &returned);
    });
    winsim::clock::WaitUntilBlocked(blocked + 1);
    // A zero timeout only polls: the read must still be pending at this point.
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    Unplug("xhci0/2");
    EXPECT_EQ(read.get(), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(returned, 0xDEADu);
    ObDereferenceObject(pdo);
}

// Answers the bus never gives, from a hand-made lower device.
class FakeLowerDeviceTest : public UsbRequestsTest {
protected:
    // A test sets the dispatch of lower_[0] first, then passes that device to the driver as the
    // target.
    DeviceStack lower_{{"fake"}};
};

TEST_F(FakeLowerDeviceTest, ATargetRelationAnswerWithoutAnObjectIsRefused)
{
    // Declared outside the handler so that the address can still be compared after the driver has
    // returned.
    PVOID block = nullptr;
    struct Case {
        const char* name;
        bool allocate;  // answer with a block of count 0, else with none
    } cases[] = {{"no block", false}, {"count 0", true}};
    for (const auto& c : cases) {
        lower_[0].dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
            block = nullptr;
            if (c.allocate) {
                // For this query the answering driver allocates the relations block and the
                // requester frees it, even when it lists no objects.
                block = ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), 'lReT');
                static_cast<PDEVICE_RELATIONS>(block)->Count = 0;
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(block);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        };
        // A marker that is only compared, not dereferenced: a refused answer must leave the
        // caller's pointer as it was.
        PDEVICE_OBJECT pdo = reinterpret_cast<PDEVICE_OBJECT>(0x1234);
        EXPECT_EQ(OlmarDcGetDevicePdo()(lower_[0].device, &pdo), STATUS_UNSUCCESSFUL) << c.name;
        EXPECT_EQ(pdo, reinterpret_cast<PDEVICE_OBJECT>(0x1234)) << c.name;
        // Only addresses are compared, as the block should be freed by now. In the "no block" case
        // the pointer is null and matches nothing.
        for (const auto& outstanding : winsim::pool::Outstanding()) {
            EXPECT_NE(outstanding.address, block) << c.name << ": the empty block was kept";
        }
    }
}

TEST_F(FakeLowerDeviceTest, AnUnansweredTargetRelationQueryIsNotSupported)
{
    // A driver that does not handle the query completes it with the status it came with.
    lower_[0].dispatch = [](PDEVICE_OBJECT, PIRP irp) {
        // Read before completion, because the IRP may no longer exist afterwards.
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    };
    PDEVICE_OBJECT pdo = nullptr;
    // The status comes back untouched, so this result shows that the routine presets the IRP to
    // STATUS_NOT_SUPPORTED, as PnP requests require.
    EXPECT_EQ(OlmarDcGetDevicePdo()(lower_[0].device, &pdo), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(pdo, nullptr);
}

TEST_F(FakeLowerDeviceTest, AUsbdErrorUnderASuccessfulRequestCountsAsSuccess)
{
    lower_[0].dispatch = [](PDEVICE_OBJECT, PIRP irp) {
        auto* urb =
            static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
        // The URB and the IRP carry separate statuses. This one reports a stall while the IRP
        // succeeds, and the routine's result follows the IRP.
        urb->UrbHeader.Status = USBD_STATUS_STALL_PID;
        // On completion this field holds the bytes transferred, so the caller's count becomes 4
        // although 18 were asked for.
        urb->UrbControlDescriptorRequest.TransferBufferLength = 4;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    UCHAR buffer[18];
    ULONG returned = 0;
    EXPECT_EQ(OlmarDcGetDescriptor()(lower_[0].device, buffer, sizeof buffer,
                                     USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 4u);
}

}  // namespace
}  // namespace olmardc::testing
