// The driver's debug-level lines for requests no scenario sends (relation types other than
// bus relations, the hub interface's link request), pinned by exact text and event on the
// simulated machine: the texts are part of the driver's ETW contract.
#include <cstdio>

#include "driver/machine_fixture.h"

namespace olmardc::testing {
namespace {

using ::testing::Contains;
using ::testing::Not;

class LogLinesTest : public MachineDriverTest {
protected:
    void SetUp() override
    {
        MachineDriverTest::SetUp();
        winsim::registry::SetDword(kConfigKey, "KernelLogLevel", 0);
        AddController();
    }

    // The messages logged from index From on.
    std::vector<Message> MessagesFrom(size_t from) const
    {
        std::vector<Message> all = Messages();
        return std::vector<Message>(all.begin() + std::min(from, all.size()), all.end());
    }
};

TEST_F(LogLinesTest, EachRelationTypeOtherThanBusRelationsHasItsLine)
{
    PDEVICE_OBJECT filter = HubFilterOf(RootHub());
    ASSERT_NE(filter, nullptr);
    struct Case {
        ULONG type;
        const char* line;
    } cases[] = {
        {EjectionRelations, "PnP, IRP_MN_QUERY_DEVICE_RELATIONS: EjectionRelations"},
        {PowerRelations, "PnP, IRP_MN_QUERY_DEVICE_RELATIONS: PowerRelations"},
        {RemovalRelations, "PnP, IRP_MN_QUERY_DEVICE_RELATIONS: RemovalRelations"},
        {TargetDeviceRelation, "PnP, IRP_MN_QUERY_DEVICE_RELATIONS: TargetDeviceRelation"},
        {5, "PnP, IRP_MN_QUERY_DEVICE_RELATIONS: SingleBusRelations"},
        {6, "PnP, IRP_MN_QUERY_DEVICE_RELATIONS: TransportRelations"},
        {7, "PnP, IRP_MN_QUERY_DEVICE_RELATIONS: Unknown query relation type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        size_t before = Messages().size();
        auto [status, information] =
            SendPnpIrp(filter, IRP_MN_QUERY_DEVICE_RELATIONS, 0, [&](PIO_STACK_LOCATION next) {
                next->Parameters.QueryDeviceRelations.Type =
                    static_cast<DEVICE_RELATION_TYPE>(c.type);
            });
        if (NT_SUCCESS(status) && information != 0) {
            auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
            for (ULONG i = 0; i < relations->Count; ++i) {
                ObDereferenceObject(relations->Objects[i]);
            }
            ExFreePool(relations);
        }
        EXPECT_THAT(MessagesFrom(before), Contains(Message{"OlmarDebugLog", c.line}));
        EXPECT_THAT(MessagesFrom(before),
                    Not(Contains(Message{"OlmarDebugLog",
                                         "PnP, IRP_MN_QUERY_DEVICE_RELATIONS: BusRelations"})));
    }
}

TEST_F(LogLinesTest, TheHubLinkRequestLogsItsNameAndTheBytesCopied)
{
    PDEVICE_OBJECT hubInterface =
        ExtensionOf(HubFilterOf(RootHub()))->Context->HubRef->HubInterfaceDevice;
    ASSERT_NE(hubInterface, nullptr);
    size_t before = Messages().size();
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    std::vector<uint8_t> buffer(512, 0);
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp =
        IoBuildDeviceIoControlRequest(IOCTL_OLMARUSB_GET_HUB_SYMLINK, hubInterface, buffer.data(),
                                      512, buffer.data(), 512, FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    NTSTATUS status = IoCallDriver(hubInterface, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_GT(iosb.Information, 0u);
    char copied[64];
    std::snprintf(copied, sizeof copied, "Successfully copied data: %llu",
                  static_cast<unsigned long long>(iosb.Information));
    EXPECT_THAT(MessagesFrom(before),
                Contains(Message{"OlmarDebugLog", "IOCTL_OLMARUSB_GET_HUB_SYMLINK"}));
    EXPECT_THAT(MessagesFrom(before), Contains(Message{"OlmarDebugLog", copied}));
}

}  // namespace
}  // namespace olmardc::testing
