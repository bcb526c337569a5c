// Hub topology queries on the simulated machine: port counts, the search for a child's
// port, and the hub's device-interface link.
#include "driver/machine_fixture.h"

namespace olmardc::testing {
namespace {

using ::testing::Contains;

class HubTopologyTest : public MachineDriverTest {
protected:
    // The base class has to set up the machine before a controller can be added to it.
    void SetUp() override
    {
        MachineDriverTest::SetUp();
        AddController();
    }
// Defines a member with the driver routine's own name that looks the routine up by that name and
// returns its address. Tests therefore write two pairs of parentheses: the first fetches the
// routine, the second calls it. Taking the type from the global declaration keeps the signature in
// step with the header.
#define OLMARDC_ROUTINE(name)                                                                      \
    decltype(&::name) name()                                                                       \
    {                                                                                              \
        return Fn<decltype(::name)>(#name);                                                        \
    }
    OLMARDC_ROUTINE(OlmarDcGetHubPortCount)
    OLMARDC_ROUTINE(OlmarDcFindChildPort)
    OLMARDC_ROUTINE(OlmarDcGetHubSymbolicLink)
#undef OLMARDC_ROUTINE
};

// A composite parent's node: it answers IOCTL_USB_GET_NODE_INFORMATION as Windows' generic
// parent driver does, with its interface count. A fake, for the machine's composite parent
// does not answer hub queries.
NTSTATUS CompositeNodeDispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    ULONG_PTR information = 0;
    // The output length is checked before the buffer is touched, since the code below writes a
    // whole USB_NODE_INFORMATION.
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_USB_GET_NODE_INFORMATION &&
        stack->Parameters.DeviceIoControl.OutputBufferLength >= sizeof(USB_NODE_INFORMATION)) {
        auto* node = static_cast<PUSB_NODE_INFORMATION>(irp->AssociatedIrp.SystemBuffer);
        // The whole structure is reported as returned, so the bytes outside the one field set
        // below must be defined too.
        RtlZeroMemory(node, sizeof(*node));
        // Selects the union member: the count is read as interfaces here and as ports for a hub.
        node->NodeType = UsbMIParent;
        node->u.MiParentInformation.NumberOfInterfaces = 3;
        status = STATUS_SUCCESS;
        information = sizeof(USB_NODE_INFORMATION);
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    // The request may be gone once it is completed, so the status is returned from the local copy.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

TEST_F(HubTopologyTest, PortCountsOfHubsAndCompositeParents)
{
    PDEVICE_OBJECT hub = Plug("xhci0/1", Hub4());
    winsim::io::DriverHolder driver("compositenode");
    // Every request type goes to the one routine, which fails whatever is not the node query.
    for (PDRIVER_DISPATCH& routine : driver.Object()->MajorFunction) {
        routine = CompositeNodeDispatch;
    }
    PDEVICE_OBJECT composite = nullptr;
    ASSERT_EQ(
        IoCreateDevice(driver.Object(), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &composite),
        STATUS_SUCCESS);
    composite->Flags &= ~DO_DEVICE_INITIALIZING;
    struct Case {
        const char* what;
        PDEVICE_OBJECT device;
        ULONG count;
    } cases[] = {
        {"root hub, 4 ports", RootHub(), 4},
        {"external hub's filter stack", ExtensionOf(HubFilterOf(hub))->LowerDevice, 4},
        {"composite parent with 3 interfaces", composite, 3},
    };
    for (const Case& c : cases) {
        ULONG count = 0;
        EXPECT_EQ(OlmarDcGetHubPortCount()(c.device, &count), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
    }
    // A device that is no hub refuses the query.
    PDEVICE_OBJECT keyboard = Plug("xhci0/2", Keyboard());
    ULONG count = 0;
    EXPECT_FALSE(NT_SUCCESS(OlmarDcGetHubPortCount()(keyboard, &count)));
    EXPECT_THAT(Texts(),
                Contains(::testing::HasSubstr("IOCTL_USB_GET_NODE_INFORMATION failed 0x")));
    // Deleted by hand while its driver object still exists, since the holder lets go of that
    // object at the end of the scope.
    IoDeleteDevice(composite);
}

// Every port is searched, the last one included; a PDO that is on none of them is not found.
TEST_F(HubTopologyTest, TheSearchForAChildsPortCoversEveryPort)
{
    PDEVICE_OBJECT hub = Plug("xhci0/1", Hub4());
    PDEVICE_OBJECT last = Plug("xhci0/1/4", Keyboard());
    PDEVICE_OBJECT elsewhere = Plug("xhci0/3", Keyboard());
    PDEVICE_OBJECT lower = ExtensionOf(HubFilterOf(hub))->LowerDevice;
    ULONG port = 0;
    // Port 4 is the last of this hub, so a search that stopped one port early would fail here.
    EXPECT_EQ(OlmarDcFindChildPort()(lower, last, &port), STATUS_SUCCESS);
    EXPECT_EQ(port, 4u);
    port = 0;
    EXPECT_EQ(OlmarDcFindChildPort()(lower, elsewhere, &port), STATUS_NOT_FOUND);
    EXPECT_EQ(port, 0u);
    // The same PDO is found from the root hub, on port 3, which shows that the failure above was
    // due to the hub asked and not to the PDO.
    EXPECT_EQ(OlmarDcFindChildPort()(RootHub(), elsewhere, &port), STATUS_SUCCESS);
    EXPECT_EQ(port, 3u);
}

TEST_F(HubTopologyTest, TheHubsSymbolicLinkIsItsEnabledInterface)
{
    PDEVICE_OBJECT hub = Plug("xhci0/1", Hub4());
    auto node = winsim::pnp::FindByPdo(hub);
    ASSERT_TRUE(node);
    // Guards the call to front() below, which is undefined on an empty list.
    ASSERT_FALSE(node->interfaces.empty());
    PWSTR links = OlmarDcGetHubSymbolicLink()(HubFilterOf(hub));
    ASSERT_NE(links, nullptr);
    // The returned list belongs to the caller; building the string from the pointer takes its
    // first entry only, up to the first NUL.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(links)), node->interfaces.front());
    ExFreePool(links);
}

}  // namespace
}  // namespace olmardc::testing
