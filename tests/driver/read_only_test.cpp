// Read-only enforcement end to end on the simulated machine: the service restricts a
// device, the driver puts its child filter above it, the function driver starts and runs
// over the real URB path, and only what would change stored data is refused.
#include <atomic>
#include <numeric>
#include <thread>

#include "driver/policy_fixture.h"

namespace olmardc::testing {
namespace {

using ::testing::Contains;

constexpr uint16_t kStickVendor = 0x0781;

// A stick whose disk starts with a recognisable pattern.
usb::Model PatternStick()
{
    usb::DeviceDef def = Device(0, 0, 0, {Configuration({Interface(0x08, 0x06, 0x50)})});
    def.vid = kStickVendor;
    def.pid = 0x5567;
    def.manufacturer = "Acme";
    def.product = "Stick";
    def.serial = "RO0001";
    std::vector<uint8_t> image(8 * 512);
    std::iota(image.begin(), image.end(), uint8_t(7));
    def.storage = usb::StorageDef{64, 512, image};
    return usb::BuildModel(def);
}

class ReadOnlyTest : public PolicyDriverTest {
protected:
    void SetUp() override
    {
        PolicyDriverTest::SetUp();
        AddController();
        StartService();
        SetStamp(1);
        Var<LONG>("CurrentLogLevel") = LogDebug;
    }

    // Plugs the stick decided as Action; its PDO, started under the driver's child filter.
    PDEVICE_OBJECT PlugStick(uint32_t action, usb::Model model)
    {
        Decide(kStickVendor, action);
        PDEVICE_OBJECT pdo = Plug("xhci0/1", std::move(model));
        EXPECT_NE(ChildFilterOf(pdo), nullptr) << "no child filter above the stick";
        auto node = pnp::FindByPdo(pdo);
        EXPECT_TRUE(node && node->state == pnp::DevnodeState::Started) << pnp::DumpTree();
        return pdo;
    }
};

TEST_F(ReadOnlyTest, ARestrictedStickMountsAndReadsButNoWriteReachesItsDisk)
{
    usb::Model model = PatternStick();
    std::vector<uint8_t> before = model->disk->Read(0, 64);
    PDEVICE_OBJECT pdo = PlugStick(USB_ACTION_RESTRICT, model);
    EXPECT_EQ(ChildFilterOf(pdo) != nullptr
                  ? ExtensionOf(ChildFilterOf(pdo))->Context->Entry->Action
                  : 0u,
              ULONG(USB_ACTION_RESTRICT));

    std::vector<uint8_t> data;
    ASSERT_EQ(usb::ReadBlocks(pdo, 0, 8, data), STATUS_SUCCESS);
    EXPECT_EQ(data, std::vector<uint8_t>(before.begin(), before.begin() + 8 * 512));

    std::vector<uint8_t> other(4 * 512, 0xEE);
    for (uint64_t lba : {0u, 3u, 63u}) {
        EXPECT_FALSE(NT_SUCCESS(usb::WriteBlocks(pdo, lba, std::vector<uint8_t>(512, 0xEE))))
            << "block " << lba;
    }
    EXPECT_FALSE(NT_SUCCESS(usb::WriteBlocks(pdo, 8, other)));
    EXPECT_THAT(Texts(), Contains("Deny write to USB device 0xC0000022"));
    EXPECT_EQ(model->disk->Read(0, 64), before) << "the disk changed";

    // Reads still work after the refusals.
    ASSERT_EQ(usb::ReadBlocks(pdo, 4, 2, data), STATUS_SUCCESS);
    EXPECT_EQ(data, std::vector<uint8_t>(before.begin() + 4 * 512, before.begin() + 6 * 512));
}

TEST_F(ReadOnlyTest, AnAllowedStickReadsAndWritesByteForByte)
{
    usb::Model model = PatternStick();
    PDEVICE_OBJECT pdo = PlugStick(USB_ACTION_ALLOW, model);
    std::vector<uint8_t> written(3 * 512);
    std::iota(written.begin(), written.end(), uint8_t(91));
    ASSERT_EQ(usb::WriteBlocks(pdo, 5, written), STATUS_SUCCESS);
    std::vector<uint8_t> data;
    ASSERT_EQ(usb::ReadBlocks(pdo, 5, 3, data), STATUS_SUCCESS);
    EXPECT_EQ(data, written);
    EXPECT_EQ(model->disk->Read(5, 3), written);
    EXPECT_THAT(Texts(), ::testing::Not(Contains("Deny write to USB device 0xC0000022")));
}

// MODE SENSE(6) through the device's child filter, as a storage class driver asks before it
// mounts: a restricted stick says write-protected, an allowed one says what the device says.
TEST_F(ReadOnlyTest, ARestrictedStickAnswersModeSenseWriteProtected)
{
    for (uint32_t action : {USB_ACTION_RESTRICT, USB_ACTION_ALLOW}) {
        SCOPED_TRACE(action == USB_ACTION_RESTRICT ? "restricted" : "allowed");
        PDEVICE_OBJECT pdo = PlugStick(action, PatternStick());
        PDEVICE_OBJECT filter = ChildFilterOf(pdo);
        ASSERT_NE(filter, nullptr);
        USBD_PIPE_HANDLE in = nullptr, out = nullptr;
        FilterContext* context = ExtensionOf(filter)->Context;
        for (ULONG i = 0;; ++i) {
            auto* e = static_cast<EndpointEntry*>(
                RtlGetElementGenericTable(&context->Endpoints->Table, i));
            if (e == nullptr) {
                break;
            }
            (e->EndpointAddress & 0x80 ? in : out) =
                reinterpret_cast<USBD_PIPE_HANDLE>(e->PipeHandle);
        }
        ASSERT_NE(in, nullptr);
        ASSERT_NE(out, nullptr);
        auto transfer = [&](USBD_PIPE_HANDLE pipe, std::vector<uint8_t>& bytes, ULONG flags) {
            URB urb{};
            UsbBuildInterruptOrBulkTransferRequest(
                &urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, bytes.data(), nullptr,
                ULONG(bytes.size()), flags, nullptr);
            NTSTATUS status = SubmitUrb(filter, &urb);
            bytes.resize(urb.UrbBulkOrInterruptTransfer.TransferBufferLength);
            return status;
        };
        std::vector<uint8_t> cbw = {'U', 'S',  'B', 'C', 9,    0, 0,    0, 4, 0, 0,
                                    0,   0x80, 0,   6,   0x1A, 0, 0x3F, 0, 4, 0};
        cbw.resize(31);
        std::vector<uint8_t> data(4, 0xCC), csw(13, 0);
        ASSERT_EQ(transfer(out, cbw, USBD_TRANSFER_DIRECTION_OUT), STATUS_SUCCESS);
        ASSERT_EQ(transfer(in, data, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK),
                  STATUS_SUCCESS);
        ASSERT_EQ(transfer(in, csw, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK),
                  STATUS_SUCCESS);
        ASSERT_EQ(data.size(), 4u);
        EXPECT_EQ(data[2], action == USB_ACTION_RESTRICT ? 0x80 : 0x00);
        EXPECT_EQ(csw[12], 0) << "the command itself succeeded";
        EXPECT_EQ(context->PendingModeSense, 0);
        Unplug("xhci0/1");
    }
}

// A policy change asks about the restricted stick again while its function driver keeps
// reading and writing: until the answer comes the last one stands, so no write gets through
// while the service takes its time, and the unchanged answer leaves the stick as it was.
TEST_F(ReadOnlyTest, TrafficDuringAPolicyChangeNeverWritesARestrictedStick)
{
    usb::Model model = PatternStick();
    std::vector<uint8_t> before = model->disk->Read(0, 64);
    PDEVICE_OBJECT pdo = PlugStick(USB_ACTION_RESTRICT, model);
    size_t requeries = CountOf(SVC_REQUEST_REQUERY);

    std::atomic<bool> changed{false};
    std::atomic<int> written{0}, readFailures{0};
    std::thread traffic([&] {
        std::vector<uint8_t> data;
        for (int i = 0; i < 200 && !changed; ++i) {
            if (NT_SUCCESS(usb::WriteBlocks(pdo, 2, std::vector<uint8_t>(512, 0xEE)))) {
                ++written;
            }
            if (!NT_SUCCESS(usb::ReadBlocks(pdo, 0, 4, data))) {
                ++readFailures;
            }
        }
    });
    HoldAnswers(true);
    std::thread policy([&] { SetStamp(2); });
    bool asked = WaitForSeen(SVC_REQUEST_REQUERY, requeries + 1);
    if (asked) {
        // The query is out and unanswered: a write now meets the last answer.
        EXPECT_FALSE(NT_SUCCESS(usb::WriteBlocks(pdo, 5, std::vector<uint8_t>(512, 0xEE))));
    }
    HoldAnswers(false);
    policy.join();
    changed = true;
    traffic.join();
    ASSERT_TRUE(asked) << "the stick was not asked about again";

    EXPECT_EQ(written, 0) << "a write reached the restricted stick";
    EXPECT_EQ(readFailures, 0);
    EXPECT_EQ(model->disk->Read(0, 64), before) << "the disk changed";
    PDEVICE_OBJECT filter = ChildFilterOf(pdo);
    ASSERT_NE(filter, nullptr) << "the stick was re-enumerated though its answer stayed";
    EXPECT_EQ(ExtensionOf(filter)->Context->Entry->AnsweredStamp, 2u);
}

}  // namespace
}  // namespace olmardc::testing
