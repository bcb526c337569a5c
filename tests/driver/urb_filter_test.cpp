// The child filter's URB pass-through on the simulated machine: the pipes and configuration
// a selection leaves in the endpoint table, URBs that pass untouched, and the refusal rule
// of a restricted device.
//
// The child filter device here is made by the test in front of a real device's PDO, with
// its records hung from the root hub filter as the child list hangs them: the child list
// that makes child filters is built in its own change. A recording device (UrbTap) sits
// between the filter and the PDO, so "passed" means the bus saw the URB.
#include <cstring>
#include <set>
#include <thread>

#include "driver/machine_fixture.h"
#include "enforce/enforcement.h"

namespace olmardc::testing {
namespace {

using ::testing::Contains;
using ::testing::Not;

// The operation codes that change stored data, as the refusal rule names them.
const std::set<int> kScsiWrites = {0x0A, 0x2A, 0xAA, 0x8A, 0x2E, 0xAE, 0x8E, 0x41, 0x93,
                                   0x42, 0x04, 0x15, 0x55, 0x3B, 0x3F, 0xEA, 0x89, 0x53,
                                   0x07, 0xB5, 0x5F, 0x8D, 0x19, 0x10, 0xA1, 0x85, 0x7F};
const std::set<int> kMtpWrites = {0x100B, 0x100C, 0x100D, 0x100F, 0x1012, 0x1016,
                                  0x1019, 0x101A, 0x9804, 0x9806, 0x9808, 0x9811,
                                  0x9812, 0x95C2, 0x95C3, 0x95C4, 0x95C5};

std::vector<uint8_t> Cbw(uint8_t operation)
{
    std::vector<uint8_t> cbw(31, 0);
    const uint8_t head[] = {'U', 'S', 'B', 'C', 1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 10};
    std::memcpy(cbw.data(), head, sizeof(head));
    cbw[15] = operation;
    return cbw;
}

std::vector<uint8_t> CommandIu(uint8_t operation)
{
    std::vector<uint8_t> iu(32, 0);
    iu[0] = 0x01;
    iu[16] = operation;
    return iu;
}

std::vector<uint8_t> MtpCommand(uint16_t code, uint16_t type = 1)
{
    std::vector<uint8_t> c = {
        12, 0, 0, 0, uint8_t(type), uint8_t(type >> 8), uint8_t(code), uint8_t(code >> 8),
        1,  0, 0, 0};
    return c;
}

// One interface block of a selection, as the stack fills it: Pipes pipes with handles
// from FirstHandle up.
struct InterfaceBlock {
    std::vector<uint8_t> bytes;
    InterfaceBlock(uint8_t cls, uint8_t subclass, uint8_t protocol,
                   std::vector<std::pair<uint8_t, ULONG_PTR>> pipes, ULONG type = UsbdPipeTypeBulk)
        : bytes(24 + 24 * std::max<size_t>(pipes.size(), 1), 0)
    {
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(bytes.data());
        info->Length = USHORT(24 + 24 * std::max<size_t>(pipes.size(), 1));
        info->Class = cls;
        info->SubClass = subclass;
        info->Protocol = protocol;
        info->NumberOfPipes = ULONG(pipes.size());
        for (size_t i = 0; i < pipes.size(); ++i) {
            info->Pipes[i].EndpointAddress = pipes[i].first;
            info->Pipes[i].PipeType = USBD_PIPE_TYPE(type);
            info->Pipes[i].MaximumPacketSize = 512;
            info->Pipes[i].PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(pipes[i].second);
        }
    }
};

class UrbFilterTest : public MachineDriverTest {
protected:
    void SetUp() override
    {
        MachineDriverTest::SetUp();
        AddController();
        Var<LONG>("CurrentLogLevel") = LogDebug;
    }

    void TearDown() override
    {
        for (PDEVICE_OBJECT device : filters_) {
            Fn<void(DeviceExtension*)>("OlmarDcFreeFilterContext")(ExtensionOf(device));
            IoDeleteDevice(device);
        }
        filters_.clear();
        taps_.clear();
        MachineDriverTest::TearDown();
    }

    // A child filter device in front of Pdo (through a tap), whose entry is Entry.
    PDEVICE_OBJECT ChildFilter(PDEVICE_OBJECT pdo, ChildEntry* entry)
    {
        taps_.push_back(std::make_unique<UrbTap>(pdo));
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(DriverObject(), OLMARDC_DEVICE_EXTENSION_SIZE, nullptr,
                                 FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_SUCCESS);
        DeviceExtension* extension = ExtensionOf(device);
        extension->Signature = OLMARDC_SIGNATURE_CHILD_FILTER;
        extension->Self = device;
        extension->DriverObject = DriverObject();
        extension->LowerDevice = taps_.back()->Device();
        IoInitializeRemoveLock(&extension->RemoveLock, 0, 0, 0);
        EXPECT_EQ(Fn<NTSTATUS(DeviceExtension*, DeviceExtension*)>("OlmarDcCreateFilterContext")(
                      extension, ExtensionOf(HubFilterOf(RootHub()))),
                  STATUS_SUCCESS);
        if (entry != nullptr) {
            Fn<void(ChildEntry*, PDEVICE_OBJECT)>("OlmarDcLinkChildFilter")(entry, device);
        }
        device->StackSize = CCHAR(taps_.back()->Device()->StackSize + 1);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        filters_.push_back(device);
        return device;
    }
    UrbTap& Tap() { return *taps_.back(); }
    static FilterContext* ContextOf(PDEVICE_OBJECT filter) { return ExtensionOf(filter)->Context; }

    static NTSTATUS Send(PDEVICE_OBJECT target, PVOID urb,
                         ULONG code = IOCTL_INTERNAL_USB_SUBMIT_URB)
    {
        return SubmitUrb(target, urb, code);
    }

    // Selects the device's first configuration through Target; the pipe handles it got.
    std::vector<USBD_PIPE_HANDLE>
    SelectConfiguration(PDEVICE_OBJECT pdo, PDEVICE_OBJECT target,
                        std::vector<uint8_t>* descriptorBytes = nullptr)
    {
        PUSB_CONFIGURATION_DESCRIPTOR descriptor = nullptr;
        ULONG length = 0;
        EXPECT_EQ(Fn<decltype(::OlmarDcGetConfigurationDescriptor)>(
                      "OlmarDcGetConfigurationDescriptor")(pdo, 0, &descriptor, &length),
                  STATUS_SUCCESS);
        if (descriptorBytes != nullptr) {
            auto* bytes = reinterpret_cast<uint8_t*>(descriptor);
            descriptorBytes->assign(bytes, bytes + length);
        }
        USBD_INTERFACE_LIST_ENTRY list[2] = {
            {USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, 0, 0, -1, -1, -1),
             nullptr},
            {nullptr, nullptr}};
        PURB select = USBD_CreateConfigurationRequestEx(descriptor, list);
        EXPECT_EQ(Send(target, select), STATUS_SUCCESS);
        std::vector<USBD_PIPE_HANDLE> pipes;
        for (ULONG i = 0; i < list[0].Interface->NumberOfPipes; ++i) {
            pipes.push_back(list[0].Interface->Pipes[i].PipeHandle);
        }
        lastSelectLength_ = select->UrbHeader.Length;
        configurationHandle_ = select->UrbSelectConfiguration.ConfigurationHandle;
        ExFreePool(select);
        ExFreePoolWithTag(descriptor, 0);
        return pipes;
    }

    // The table's entries, by handle.
    static std::vector<EndpointEntry> Entries(FilterContext* context)
    {
        std::vector<EndpointEntry> out;
        for (ULONG i = 0;; ++i) {
            auto* e = static_cast<EndpointEntry*>(
                RtlGetElementGenericTable(&context->Endpoints->Table, i));
            if (e == nullptr) {
                break;
            }
            out.push_back(*e);
        }
        return out;
    }

    // A bulk transfer of Bytes on Pipe, through a pointer or an MDL.
    struct Transfer {
        URB urb{};
        std::vector<uint8_t> bytes;
        MDL mdl{};
        Transfer(USBD_PIPE_HANDLE pipe, std::vector<uint8_t> data, bool useMdl = false,
                 ULONG flags = USBD_TRANSFER_DIRECTION_OUT)
            : bytes(std::move(data))
        {
            auto& t = urb.UrbBulkOrInterruptTransfer;
            t.Hdr.Length = sizeof(t);
            t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
            t.PipeHandle = pipe;
            t.TransferFlags = flags;
            t.TransferBufferLength = ULONG(bytes.size());
            if (useMdl) {
                mdl.Size = sizeof(MDL);
                mdl.StartVa = bytes.data();  // not yet mapped: the filter has it mapped
                mdl.ByteCount = ULONG(bytes.size());
                t.TransferBufferMDL = &mdl;
            } else {
                t.TransferBuffer = bytes.data();
            }
        }
    };

    BOOLEAN Inspect0(FilterContext* context, Transfer& transfer)
    {
        return Fn<decltype(::OlmarDcInspectUrb)>("OlmarDcInspectUrb")(nullptr, &transfer.urb, 0,
                                                                      context);
    }
    void Record(FilterContext* context, const std::vector<uint8_t>& blocks)
    {
        Fn<decltype(::OlmarDcRecordInterfaces)>("OlmarDcRecordInterfaces")(
            context,
            reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(const_cast<uint8_t*>(blocks.data())),
            USHORT(blocks.size()));
    }

    static size_t DescriptorCopies()
    {
        size_t copies = 0;
        for (const auto& block : winsim::pool::Outstanding()) {
            copies += block.tag == winsim::pool::Tag("DESC");
        }
        return copies;
    }

    size_t Count(const std::string& text) const
    {
        auto texts = Texts();
        return size_t(std::count(texts.begin(), texts.end(), text));
    }

    std::vector<std::unique_ptr<UrbTap>> taps_;
    std::vector<PDEVICE_OBJECT> filters_;
    USHORT lastSelectLength_ = 0;
    USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
};

TEST_F(UrbFilterTest, ASelectionRecordsItsPipesAndTheConfigurationAndAnotherUpdatesThem)
{
    PDEVICE_OBJECT pdo = Plug("xhci0/1", FlashDrive());
    TestEntry entry(nullptr, pdo);
    PDEVICE_OBJECT filter = ChildFilter(pdo, &entry.entry);
    FilterContext* context = ContextOf(filter);
    std::vector<uint8_t> descriptor;
    std::vector<USBD_PIPE_HANDLE> pipes = SelectConfiguration(pdo, filter, &descriptor);
    ASSERT_EQ(pipes.size(), 2u);

    EXPECT_THAT(Texts(), Contains("URB_FUNCTION_SELECT_CONFIGURATION"));
    EXPECT_THAT(Texts(),
                Contains("Header Len: " + std::to_string(lastSelectLength_) +
                         " Interfaces_len: " + std::to_string(lastSelectLength_ - 40) + "\n"));
    EXPECT_THAT(Texts(), Contains("Interface 0 Len: 72 Class: 08 Subclass: 06Protocol: 50 Number "
                                  "of Pipes: 2\n"));
    std::vector<EndpointEntry> entries = Entries(context);
    ASSERT_EQ(entries.size(), 2u);
    std::set<std::pair<ULONGLONG, int>> seen;
    for (const EndpointEntry& e : entries) {
        seen.insert({e.PipeHandle, e.EndpointAddress});
        EXPECT_EQ(e.PipeType, ULONG(UsbdPipeTypeBulk));
        EXPECT_EQ(e.DeviceAddress, 255) << "recorded before the address is known";
        EXPECT_EQ(e.Function, PIPE_FUNCTION_BULK_ONLY);
        EXPECT_EQ(e.InterfaceClass, 0x08);
    }
    EXPECT_EQ(seen, (std::set<std::pair<ULONGLONG, int>>{{ULONGLONG(pipes[0]), 0x81},
                                                         {ULONGLONG(pipes[1]), 0x02}}));
    ASSERT_NE(context->SavedConfigurationDescriptor, nullptr);
    EXPECT_EQ(winsim::pool::BlockContaining(context->SavedConfigurationDescriptor)->tag,
              winsim::pool::Tag("DESC"));
    EXPECT_EQ(
        std::memcmp(context->SavedConfigurationDescriptor, descriptor.data(), descriptor.size()),
        0);

    // The same alternate setting again, now that the address is known: the entries are
    // updated, one message per pipe.
    context->DeviceAddress = 7;
    session_.Clear();
    std::vector<uint8_t> select(32 + 72, 0);
    auto* urb = reinterpret_cast<struct _URB_SELECT_INTERFACE*>(select.data());
    urb->Hdr.Length = USHORT(select.size());
    urb->Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->ConfigurationHandle = configurationHandle_;
    urb->Interface.Length = 72;
    urb->Interface.InterfaceNumber = 0;
    urb->Interface.AlternateSetting = 0;
    ASSERT_EQ(Send(filter, urb), STATUS_SUCCESS);
    EXPECT_THAT(Texts(), Contains("URB_FUNCTION_SELECT_INTERFACE"));
    EXPECT_EQ(Count("Element already exists in table, updating entry"), 2u);
    entries = Entries(context);
    ASSERT_EQ(entries.size(), 2u);
    for (const EndpointEntry& e : entries) {
        EXPECT_EQ(e.DeviceAddress, 7);
    }
}

TEST_F(UrbFilterTest, AFailedSelectionIsRecordedAndAnUnconfigureDropsTheSavedCopy)
{
    PDEVICE_OBJECT pdo = Plug("xhci0/1", FlashDrive());
    TestEntry entry(nullptr, pdo);
    PDEVICE_OBJECT filter = ChildFilter(pdo, &entry.entry);
    FilterContext* context = ContextOf(filter);
    SelectConfiguration(pdo, filter);
    ASSERT_EQ(Entries(context).size(), 2u);

    // Alternate setting 5 does not exist: the stack fails it and leaves the URB's pipe
    // information as the sender filled it in.
    std::vector<uint8_t> select(32 + 48, 0);
    auto* urb = reinterpret_cast<struct _URB_SELECT_INTERFACE*>(select.data());
    urb->Hdr.Length = USHORT(select.size());
    urb->Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->Interface.Length = 48;
    urb->Interface.AlternateSetting = 5;
    urb->Interface.Class = 0x08;
    urb->Interface.Protocol = 0x50;
    urb->Interface.NumberOfPipes = 1;
    urb->Interface.Pipes[0].EndpointAddress = 0x03;
    urb->Interface.Pipes[0].PipeType = UsbdPipeTypeBulk;
    urb->Interface.Pipes[0].PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0xABC0);
    EXPECT_FALSE(NT_SUCCESS(Send(filter, urb)));
    std::vector<EndpointEntry> entries = Entries(context);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const EndpointEntry& e) {
        return e.PipeHandle == 0xABC0 && e.EndpointAddress == 0x03;
    }));

    session_.Clear();
    size_t copies = DescriptorCopies();  // the device's own child filter may keep one too
    URB unconfigure{};
    UsbBuildSelectConfigurationRequest(&unconfigure, sizeof(struct _URB_SELECT_CONFIGURATION),
                                       nullptr);
    EXPECT_EQ(Send(filter, &unconfigure), STATUS_SUCCESS);
    EXPECT_EQ(context->SavedConfigurationDescriptor, nullptr);
    EXPECT_EQ(DescriptorCopies(), copies - 1);
    EXPECT_EQ(Entries(context).size(), 3u) << "entries stay until the filter goes";
    for (const std::string& text : Texts()) {
        EXPECT_EQ(text.rfind("Interface ", 0), std::string::npos) << text;
    }
}

TEST_F(UrbFilterTest, MalformedInterfaceDataEndsTheWalkKeepingWhatWasRecorded)
{
    PDEVICE_OBJECT pdo = Plug("xhci0/1", FlashDrive());
    TestEntry entry(nullptr, pdo);
    FilterContext* context = ContextOf(ChildFilter(pdo, &entry.entry));
    const InterfaceBlock good(0x08, 0x06, 0x50, {{0x81, 0x100}, {0x02, 0x200}});
    struct Case {
        const char* what;
        std::vector<uint8_t> tail;
        const char* message;  // nullptr: ends without one
    };
    std::vector<uint8_t> trailing(24, 0);
    trailing[0] = 24;  // an interface without pipes, cut to its header
    InterfaceBlock tooLong(0x03, 0, 0, {{0x83, 0x300}});
    reinterpret_cast<USBD_INTERFACE_INFORMATION*>(tooLong.bytes.data())->Length = 200;
    InterfaceBlock manyPipes(0x03, 0, 0, {{0x83, 0x300}, {0x84, 0x400}});
    reinterpret_cast<USBD_INTERFACE_INFORMATION*>(manyPipes.bytes.data())->NumberOfPipes = 5;
    InterfaceBlock zero(0x03, 0, 0, {{0x83, 0x300}});
    reinterpret_cast<USBD_INTERFACE_INFORMATION*>(zero.bytes.data())->Length = 0;
    const Case cases[] = {
        {"a trailing 24-byte block", trailing, "Remaining 24 bytes of interfaces not parsed.\n"},
        {"a block longer than the rest", tooLong.bytes,
         "Interface length: 200. Remaining bytes: 48. Parsing stopped.\n"},
        {"more pipes than bytes", manyPipes.bytes, "5 pipe information does not fit in 72 bytes."},
        {"a zero length", zero.bytes, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session_.Clear();
        std::vector<uint8_t> blocks = good.bytes;
        blocks.insert(blocks.end(), c.tail.begin(), c.tail.end());
        Record(context, blocks);
        std::vector<std::string> expected = {
            "Interface 0 Len: 72 Class: 08 Subclass: 06Protocol: 50 Number of Pipes: 2\n",
            "Pipe 0 MaxPacketSize: 512EndpointAddress: 129 PipeType: 2PipeHandle: "
            "0000000000000100\n",
            "Pipe 1 MaxPacketSize: 512EndpointAddress: 2 PipeType: 2PipeHandle: "
            "0000000000000200\n"};
        std::vector<std::string> texts = Texts();
        texts.erase(std::remove(texts.begin(), texts.end(),
                                "Element already exists in table, updating entry"),
                    texts.end());
        if (c.message != nullptr) {
            expected.push_back(c.message);
        }
        EXPECT_EQ(texts, expected);
        EXPECT_EQ(Entries(context).size(), 2u) << "the good block stays recorded, nothing else";
    }
}

TEST_F(UrbFilterTest, UrbsWithoutAUrbAndOtherInternalCodesPassUntouched)
{
    PDEVICE_OBJECT pdo = Plug("xhci0/1", FlashDrive());
    TestEntry entry(nullptr, pdo);
    entry.entry.Action = USB_ACTION_RESTRICT;
    PDEVICE_OBJECT filter = ChildFilter(pdo, &entry.entry);
    NTSTATUS direct = Send(pdo, nullptr);
    EXPECT_EQ(Send(filter, nullptr), direct) << "the bus's own answer comes back";
    EXPECT_EQ(Tap().Urbs().size(), 1u);
    const ULONG getPortStatus = 0x00220013;
    EXPECT_EQ(Send(filter, nullptr, getPortStatus), Send(pdo, nullptr, getPortStatus));
    EXPECT_THAT(Texts(), Contains("IOCTL_INTERNAL_USB_CODE=4"));
}

TEST_F(UrbFilterTest, ARestrictedStickHasWritesRefusedAndEverythingElsePassed)
{
    PDEVICE_OBJECT pdo = Plug("xhci0/1", FlashDrive());
    UsbDeviceInfo info{};
    info.DeviceType = DeviceTypeMassStorage;
    TestEntry entry(&info, pdo);
    PDEVICE_OBJECT filter = ChildFilter(pdo, &entry.entry);
    std::vector<USBD_PIPE_HANDLE> pipes = SelectConfiguration(pdo, filter);
    ASSERT_EQ(pipes.size(), 2u);
    USBD_PIPE_HANDLE out = pipes[1];
    USBD_PIPE_HANDLE unknown = reinterpret_cast<USBD_PIPE_HANDLE>(0xDEAD0);
    struct Case {
        const char* what;
        ULONG action;
        USBD_PIPE_HANDLE pipe;
        std::vector<uint8_t> bytes;
        bool mdl;
        ULONG flags;
        bool refused;
    };
    const Case cases[] = {
        {"WRITE(10)", USB_ACTION_RESTRICT, out, Cbw(0x2A), false, 0, true},
        {"WRITE(10) in an MDL", USB_ACTION_RESTRICT, out, Cbw(0x2A), true, 0, true},
        {"FORMAT UNIT", USB_ACTION_RESTRICT, out, Cbw(0x04), false, 0, true},
        {"READ(10)", USB_ACTION_RESTRICT, out, Cbw(0x28), false, 0, false},
        {"SYNCHRONIZE CACHE", USB_ACTION_RESTRICT, out, Cbw(0x35), true, 0, false},
        {"data, not a CBW", USB_ACTION_RESTRICT, out, std::vector<uint8_t>(512, 0x2A), false, 0,
         false},
        {"OUT on a pipe no selection showed",
         USB_ACTION_RESTRICT,
         unknown,
         {1, 2, 3},
         false,
         0,
         true},
        {"IN on a pipe no selection showed",
         USB_ACTION_RESTRICT,
         unknown,
         {1, 2, 3},
         false,
         USBD_TRANSFER_DIRECTION_IN,
         false},
        {"WRITE(10), allowed", USB_ACTION_ALLOW, out, Cbw(0x2A), false, 0, false},
        {"unknown pipe, allowed", USB_ACTION_ALLOW, unknown, {1, 2, 3}, false, 0, false},
        {"WRITE(10), blocked (the start is refused)", USB_ACTION_BLOCK, out, Cbw(0x2A), false, 0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        entry.entry.Action = c.action;
        Fn<void(const ChildEntry*)>("OlmarDcPublishChildAction")(&entry.entry);
        session_.Clear();
        size_t before = Tap().Urbs().size();
        Transfer transfer(c.pipe, c.bytes, c.mdl, c.flags);
        NTSTATUS status = Send(filter, &transfer.urb);
        EXPECT_EQ(Tap().Urbs().size() - before, c.refused ? 0u : 1u);
        if (c.refused) {
            EXPECT_EQ(status, STATUS_ACCESS_DENIED);
            EXPECT_THAT(Texts(), Contains("Deny write to USB device 0xC0000022"));
        } else {
            EXPECT_NE(status, STATUS_ACCESS_DENIED);
            EXPECT_THAT(Texts(), Not(Contains("Deny write to USB device 0xC0000022")));
        }
    }
}

TEST_F(UrbFilterTest, TheRuleKnowsEveryWritingCodeOfEachProtocolAndLeavesOtherInterfacesAlone)
{
    PDEVICE_OBJECT pdo = Plug("xhci0/1", FlashDrive());
    UsbDeviceInfo info{};
    info.DeviceType = DeviceTypeWpdStorage;
    TestEntry entry(&info, pdo);
    entry.entry.Action = USB_ACTION_RESTRICT;
    PDEVICE_OBJECT filter = ChildFilter(pdo, &entry.entry);
    FilterContext* context = ContextOf(filter);
    std::vector<uint8_t> blocks;
    for (const InterfaceBlock& b : {InterfaceBlock(0x08, 0x06, 0x50, {{0x81, 0x11}, {0x02, 0x10}}),
                                    InterfaceBlock(0x08, 0x06, 0x62, {{0x04, 0x20}}),
                                    InterfaceBlock(0x06, 0x01, 0x01, {{0x06, 0x30}}),
                                    InterfaceBlock(0xFF, 0xFF, 0x00, {{0x08, 0x40}}),
                                    InterfaceBlock(0x03, 0x00, 0x00, {{0x0A, 0x50}}),
                                    InterfaceBlock(0x01, 0x02, 0x00, {{0x0C, 0x60}}),
                                    InterfaceBlock(0x08, 0x04, 0x00, {{0x0E, 0x70}})}) {
        blocks.insert(blocks.end(), b.bytes.begin(), b.bytes.end());
    }
    Record(context, blocks);
    ASSERT_EQ(Entries(context).size(), 8u);
    auto pipe = [](ULONG_PTR h) { return reinterpret_cast<USBD_PIPE_HANDLE>(h); };
    for (int code = 0; code < 256; ++code) {
        bool writes = kScsiWrites.contains(code) || code >= 0xC0;
        Transfer bot(pipe(0x10), Cbw(uint8_t(code)));
        Transfer uas(pipe(0x20), CommandIu(uint8_t(code)), true);
        Transfer hid(pipe(0x50), Cbw(uint8_t(code)));
        EXPECT_EQ(bool(Inspect0(context, bot)), writes) << "CBW 0x" << std::hex << code;
        EXPECT_EQ(bool(Inspect0(context, uas)), writes) << "command IU 0x" << std::hex << code;
        EXPECT_FALSE(Inspect0(context, hid)) << "HID 0x" << std::hex << code;
    }
    for (int code = 0x1000; code < 0x9900; ++code) {
        if (code > 0x1030 && code < 0x9500) {
            code = 0x9500;
        }
        bool writes = kMtpWrites.contains(code);
        Transfer mtp(pipe(0x30), MtpCommand(uint16_t(code)));
        Transfer vendor(pipe(0x40), MtpCommand(uint16_t(code)), true);
        Transfer data(pipe(0x30), MtpCommand(uint16_t(code), 2));
        Transfer audio(pipe(0x60), MtpCommand(uint16_t(code)));
        EXPECT_EQ(bool(Inspect0(context, mtp)), writes) << "MTP 0x" << std::hex << code;
        EXPECT_EQ(bool(Inspect0(context, vendor)), writes) << "vendor MTP 0x" << std::hex << code;
        EXPECT_FALSE(Inspect0(context, data)) << "a data container 0x" << std::hex << code;
        EXPECT_FALSE(Inspect0(context, audio)) << "audio 0x" << std::hex << code;
    }
    // Reads are never refused, whatever they carry.
    Transfer in(pipe(0x11), Cbw(0x2A), false, USBD_TRANSFER_DIRECTION_IN);
    EXPECT_FALSE(Inspect0(context, in));
    // A storage protocol the rule cannot read sends nothing out; a short CBW is no CBW.
    Transfer ufi(pipe(0x70), Cbw(0x28));
    EXPECT_TRUE(Inspect0(context, ufi));
    std::vector<uint8_t> shortCbw = Cbw(0x2A);
    shortCbw.resize(30);
    Transfer cut(pipe(0x10), shortCbw);
    EXPECT_FALSE(Inspect0(context, cut));
    // An MDL that cannot be mapped is not let through unread.
    winsim::faults::FailRoutine("MmMapLockedPagesSpecifyCache", STATUS_INSUFFICIENT_RESOURCES);
    Transfer unmapped(pipe(0x10), Cbw(0x28), true);
    EXPECT_TRUE(Inspect0(context, unmapped));
    winsim::faults::ClearRoutineFaults();
    // A vendor interface of a device that is not an MTP device is not MTP.
    info.DeviceType = DeviceTypeOther;
    Fn<void(ChildEntry*, PDEVICE_OBJECT)>("OlmarDcLinkChildFilter")(&entry.entry, filter);
    Record(context, InterfaceBlock(0xFF, 0xFF, 0x00, {{0x08, 0x80}}).bytes);
    Transfer other(pipe(0x80), MtpCommand(0x100C));
    EXPECT_FALSE(Inspect0(context, other));
}

// Two selections completing at once on two processors: each frees only the copy its
// exchange took out, so no copy is freed twice and exactly one is left.
TEST_F(UrbFilterTest, SelectionsCompletingTogetherSwapTheSavedCopyWithoutADoubleFree)
{
    PDEVICE_OBJECT pdo = Plug("xhci0/1", FlashDrive());
    TestEntry entry(nullptr, pdo);
    FilterContext* context = ContextOf(ChildFilter(pdo, &entry.entry));
    Var<LONG>("CurrentLogLevel") = LogInfo;
    auto inspect = Fn<decltype(::OlmarDcInspectUrb)>("OlmarDcInspectUrb");
    std::vector<uint8_t> descriptor = {9, 2, 9, 0, 0, 1, 0, 0x80, 50};
    auto run = [&] {
        for (int i = 0; i < 2000; ++i) {
            URB urb{};
            UsbBuildSelectConfigurationRequest(
                &urb, 40, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor.data()));
            inspect(nullptr, &urb, 1, context);
        }
    };
    size_t copies = DescriptorCopies();  // the device's own child filter may keep one too
    std::thread a(run), b(run);
    a.join();
    b.join();
    EXPECT_EQ(DescriptorCopies(), copies + 1);
    ASSERT_NE(context->SavedConfigurationDescriptor, nullptr);
    EXPECT_EQ(std::memcmp(context->SavedConfigurationDescriptor, descriptor.data(), 9), 0);
}

}  // namespace
}  // namespace olmardc::testing
