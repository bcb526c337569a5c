// The storage function driver over the Bulk-Only mass-storage model: blocks written
// through the device's stack land on the model's disk and read back.
#include <gtest/gtest.h>
#include <ntddk.h>

#include "models.h"
#include "usb_fixture.h"

namespace winsim::testing {
namespace {

// Moves blocks through a device's stack with usb::WriteBlocks and usb::ReadBlocks and compares
// them with what the model's disk holds. UsbStorage keeps the model in stick, so a test can read
// the disk without going through the stack, or plug the same medium into another port. The
// UsbStorageStack tests add their own controller and device, and cover stacks where block I/O has
// to fail: one without the storage driver and one without a disk.
class UsbStorage : public UsbTest {
protected:
    void SetUp() override
    {
        UsbTest::SetUp();
        AddController({"xhci0", 3, 2, {}, 0, 0, 0});
        pdo = Plug("xhci0/1", stick);
        ASSERT_NE(pdo, nullptr);
        // A fatal failure in SetUp skips the test body, so the tests can count on a started stack.
        ASSERT_EQ(At("xhci0/1").state, pnp::DevnodeState::Started) << pnp::DumpTree();
    }

    usb::Model stick = FlashDrive();
    PDEVICE_OBJECT pdo = nullptr;
};

TEST_F(UsbStorage, WrittenBlocksReachTheDiskAndReadBack)
{
    std::vector<uint8_t> data(3 * 512);
    for (size_t i = 0; i < data.size(); ++i) {
        // The bytes run 1, 8, 15 and so on modulo 256, so data shifted by fewer than 256 bytes
        // would not compare equal.
        data[i] = uint8_t(i * 7 + 1);
    }
    ASSERT_EQ(usb::WriteBlocks(pdo, 100, data), STATUS_SUCCESS);
    EXPECT_EQ(stick->disk->Read(100, 3), data) << "the disk holds what was written";
    EXPECT_EQ(stick->disk->Read(99, 1), std::vector<uint8_t>(512, 0)) << "neighbours untouched";

    std::vector<uint8_t> back;
    ASSERT_EQ(usb::ReadBlocks(pdo, 100, 3, back), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
}

TEST_F(UsbStorage, LargeTransfersAreSplitIntoSeveralCommands)
{
    // 300 blocks are 153,600 bytes, which takes three commands of at most 64 KB.
    std::vector<uint8_t> data(300 * 512, 0x5A);  // more than one 64 KB command
    ASSERT_EQ(usb::WriteBlocks(pdo, 1000, data), STATUS_SUCCESS);
    std::vector<uint8_t> back;
    ASSERT_EQ(usb::ReadBlocks(pdo, 1000, 300, back), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
}

TEST_F(UsbStorage, PartialBlocksArePaddedAndOutOfRangeIsRefused)
{
    // The four bytes go to the start of block 0, and zeros make up the other 508.
    ASSERT_EQ(usb::WriteBlocks(pdo, 0, {0xde, 0xad, 0xbe, 0xef}), STATUS_SUCCESS);
    std::vector<uint8_t> expected(512, 0);
    expected[0] = 0xde;
    expected[1] = 0xad;
    expected[2] = 0xbe;
    expected[3] = 0xef;
    EXPECT_EQ(stick->disk->Read(0, 1), expected);
    std::vector<uint8_t> back;
    // Block 2047 exists but 2048 does not. The request is refused as a whole, so not even the
    // valid first block comes back.
    EXPECT_EQ(usb::ReadBlocks(pdo, 2047, 2, back), STATUS_INVALID_PARAMETER) << "a 2048-block disk";
    EXPECT_TRUE(back.empty());
}

TEST_F(UsbStorage, TheDiskKeepsItsContentsAcrossAReplug)
{
    ASSERT_EQ(usb::WriteBlocks(pdo, 5, std::vector<uint8_t>(512, 0x77)), STATUS_SUCCESS);
    // This ends the PDO, while stick still holds the model and its disk.
    Unplug("xhci0/1");
    std::vector<uint8_t> back;
    // Another port gives a new PDO, so the contents must have come with the model.
    ASSERT_EQ(usb::ReadBlocks(Plug("xhci0/2", stick), 5, 1, back), STATUS_SUCCESS);
    EXPECT_EQ(back, std::vector<uint8_t>(512, 0x77));
}

using UsbStorageStack = UsbTest;

TEST_F(UsbStorageStack, BlockIoNeedsTheStorageDriverInTheStack)
{
    AddController({"xhci0", 3, 1, {}, 0, 0, 0});
    std::vector<uint8_t> back;
    EXPECT_EQ(usb::ReadBlocks(Plug("xhci0/1", Keyboard()), 0, 1, back),
              STATUS_INVALID_DEVICE_REQUEST);
}

// A mass-storage function without a disk behind it is a reader with no medium in it: the
// storage driver starts on it and its reads fail for want of a medium.
TEST_F(UsbStorageStack, AStorageDeviceWithoutADiskStartsAsAnEmptyReader)
{
    AddController({"xhci0", 3, 1, {}, 0, 0, 0});
    // def.storage is left untouched, which is what makes this a reader with no disk.
    usb::DeviceDef def;
    def.vid = 0x058F;
    def.pid = 0x6366;
    def.product = "Card Reader";
    def.serial = "058F63666485";
    def.configurations = {Configuration({Interface(
        0x08, 0x06, 0x50,
        {{0x81, usb::TransferType::Bulk, 512, 0}, {0x02, usb::TransferType::Bulk, 512, 0}})})};
    PDEVICE_OBJECT pdo = Plug("xhci0/1", usb::BuildModel(def));
    EXPECT_EQ(At("xhci0/1").state, pnp::DevnodeState::Started) << pnp::DumpTree();
    EXPECT_EQ(At("xhci0/1").service, "USBSTOR");
    std::vector<uint8_t> back;
    EXPECT_EQ(usb::ReadBlocks(pdo, 0, 1, back), STATUS_NO_MEDIA_IN_DEVICE);
    EXPECT_EQ(usb::WriteBlocks(pdo, 0, std::vector<uint8_t>(512, 1)), STATUS_NO_MEDIA_IN_DEVICE);
}

}  // namespace
}  // namespace winsim::testing
