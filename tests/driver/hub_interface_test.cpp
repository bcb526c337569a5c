// The hub interface device of each filtered hub on the simulated machine: its numbered name
// and link, its security, and its I/O controls as user-mode callers and kernel senders reach
// them.
#include <cstring>

#include "driver/machine_fixture.h"
#include "winsim/se.h"

namespace olmardc::testing {
namespace {

using ::testing::Contains;
using ::testing::Not;

// The two owner-only codes. Their access bits ask for write access (2 << 14), so only an
// open with write access gets them past the I/O manager.
constexpr ULONG kOwner815 = 0x0022A054;
// The digits in the name are the function number, held in bits 2 to 13 of the code: (0xA058 &
// 0x3FFC) >> 2 is 0x816. The two lowest bits are 0, so the transfer is buffered.
constexpr ULONG kOwner816 = 0x0022A058;
// Read access is what makes an open the owner, and write access is what lets the two codes above
// through, so using them takes both.
constexpr ACCESS_MASK kReadWrite = FILE_READ_DATA | FILE_WRITE_DATA;

// Widens char by char without decoding, which is right for ASCII only; the callers pass decimal
// digits.
std::u16string Wide(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

// A user-mode caller of one hub interface device: a process with a thread of its own and
// the handles it opened.
class Caller {
public:
    // Administrator is the default because the device's descriptor admits only LocalSystem and
    // administrators.
    explicit Caller(TokenKind token = TokenKind::Administrator) : process_(token) {}

    // Runs on the caller's own thread, so the open is checked against that process's token. The
    // handle belongs to that process too: Control and Close must go through the same Caller.
    NTSTATUS Open(int number, ACCESS_MASK access, HANDLE* handle)
    {
        return process_.Run([&](winsim::user::Thread& t) {
            return t.Open(u"\\\\.\\OlmarDcUsb" + Wide(std::to_string(number)), access, handle);
        });
    }
    // The size of the output vector is the output length the driver is told, so a test picks the
    // length by sizing the vector. The vector is not shrunk afterwards; bytes tells how much of it
    // was answered.
    NTSTATUS Control(HANDLE handle, ULONG code, const std::vector<uint8_t>& input,
                     std::vector<uint8_t>* output, ULONG* bytes)
    {
        return process_.Run([&](winsim::user::Thread& t) {
            return t.DeviceIoControl(handle, code, input.data(), ULONG(input.size()),
                                     output->data(), ULONG(output->size()), bytes);
        });
    }
    NTSTATUS Close(HANDLE handle)
    {
        return process_.Run([&](winsim::user::Thread& t) { return t.CloseHandle(handle); });
    }

private:
    ServiceProcess process_;
};

// A NUL-terminated UTF-16 name at the start of a zeroed buffer of Size bytes.
std::vector<uint8_t> NameBuffer(const std::u16string& name, size_t size)
{
    std::vector<uint8_t> buffer(size, 0);
    // The copy stops at the buffer's end, so a name that fills the buffer is left without a
    // terminator. The 23 units of \DosDevices\OlmarDcUsb1 take 46 bytes, and the zeros after them
    // end the name.
    std::memcpy(buffer.data(), name.data(), std::min(size, name.size() * 2));
    return buffer;
}

// Takes the length from the byte count and does not stop at a NUL, so a terminator that the driver
// counted shows up in the comparison.
std::u16string TextOf(const std::vector<uint8_t>& buffer, ULONG bytes)
{
    return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), bytes / 2);
}

class HubInterfaceTest : public MachineDriverTest {
protected:
    // The hub interface device of the hub whose PDO is given, or null.
    static PDEVICE_OBJECT InterfaceOf(PDEVICE_OBJECT hubPdo)
    {
        // A hub whose add-device call failed has a PDO but no filter, so the filter is checked
        // before its extension is followed.
        PDEVICE_OBJECT filter = HubFilterOf(hubPdo);
        return filter != nullptr ? ExtensionOf(filter)->Context->HubRef->HubInterfaceDevice
                                 : nullptr;
    }
    // True only if both names resolve, and to the same device. A false answer may mean that just
    // one of them is gone, so a test that needs the device name gone has to resolve it separately.
    static bool Named(int number)
    {
        std::u16string n = Wide(std::to_string(number));
        auto device = winsim::ob::ResolveName(u"\\Device\\OlmarDcUsb" + n);
        auto link = winsim::ob::ResolveName(u"\\DosDevices\\OlmarDcUsb" + n);
        return NT_SUCCESS(device.status) && NT_SUCCESS(link.status) && device.device == link.device;
    }
    // The hub's first device-interface link as the PnP manager keeps it, with its NUL.
    static std::u16string HubLink(PDEVICE_OBJECT hubPdo)
    {
        // The system's interface class for USB hubs.
        static const GUID hubInterface = {
            0xf18a0e88, 0xc30c, 0x11d0, {0x88, 0x15, 0x00, 0xa0, 0xc9, 0x06, 0xbe, 0xd8}};
        PZZWSTR list = nullptr;
        EXPECT_EQ(IoGetDeviceInterfaces(&hubInterface, hubPdo, 0, &list), STATUS_SUCCESS);
        // The list is a run of NUL-terminated strings; this copies the first one, and has to do so
        // before the list is freed.
        std::u16string link(reinterpret_cast<const char16_t*>(list));
        ExFreePool(list);
        // The driver's answer counts the terminator, so with it included size() * 2 is the exact
        // byte count the tests expect.
        return link + u'\0';
    }
    // A kernel sender's request: built with IoBuildDeviceIoControlRequest, no file object.
    static NTSTATUS KernelControl(PDEVICE_OBJECT device, ULONG code, ULONG_PTR* information)
    {
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
        std::vector<uint8_t> buffer(512, 0);
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // The I/O manager frees this request when it completes, so the code must not free it or
        // touch it after the call.
        PIRP irp = IoBuildDeviceIoControlRequest(code, device, buffer.data(), 512, buffer.data(),
                                                 512, FALSE, &event, &iosb);
        NTSTATUS status = IoCallDriver(device, irp);
        // The event, the status block and the buffer live in this frame, so the function may not
        // return while the request is pending. The final status is then in the block, not in the
        // return value.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        *information = iosb.Information;
        return status;
    }
};

TEST_F(HubInterfaceTest, HubsAreNumberedFromOneAndANumberIsNeverReusedBeforeTheWrap)
{
    AddController();
    // Set before the plugs whose "Creating device" text is looked for at the end.
    Var<LONG>("CurrentLogLevel") = LogDebug;
    Plug("xhci0/1", Hub4());
    EXPECT_TRUE(Named(1)) << "the root hub";
    EXPECT_TRUE(Named(2)) << "the external hub";
    EXPECT_EQ(
        ExtensionOf(HubFilterOf(usb::PortAt("xhci0/1").pdo))->Context->HubRef->HubInterfaceNumber,
        2);
    Unplug("xhci0/1");
    EXPECT_FALSE(Named(2));
    // Named(2) would also be false if only the link had gone, so the device name is checked on its
    // own.
    EXPECT_FALSE(NT_SUCCESS(winsim::ob::ResolveName(u"\\Device\\OlmarDcUsb2").status));
    Plug("xhci0/1", Hub4());
    EXPECT_TRUE(Named(3));
    EXPECT_FALSE(Named(2));

    // The number is the counter truncated to 16 bits: 65535 (the longest name), then 0.
    Var<LONG>("HubInterfaceCount") = 65534;
    // The counter is raised before it is used: from 65534 this hub gets 65535, and the next one
    // gets 65536, which is 0x10000 and leaves 0 in the low 16 bits.
    Plug("xhci0/2", Hub4());
    Plug("xhci0/3", Hub4());
    EXPECT_TRUE(Named(65535));
    EXPECT_TRUE(Named(0));
    EXPECT_EQ(InterfaceOf(usb::PortAt("xhci0/3").pdo),
              winsim::ob::ResolveName(u"\\Device\\OlmarDcUsb0").device);
    EXPECT_THAT(Texts(), Contains("Creating device \\Device\\OlmarDcUsb65535 "
                                  "(\\DosDevices\\OlmarDcUsb65535)\n"));
}

TEST_F(HubInterfaceTest, TheDeviceIsSecureNamedDirectIoAndHoldsItsHubFilter)
{
    AddController();
    PDEVICE_OBJECT device = InterfaceOf(RootHub());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->DeviceType, ULONG(FILE_DEVICE_UNKNOWN));
    // With this flag the I/O manager also applies the device's descriptor to opens of a path below
    // its name, which would otherwise be left to the driver.
    EXPECT_NE(device->Characteristics & FILE_DEVICE_SECURE_OPEN, 0u);
    EXPECT_NE(device->Flags & DO_DIRECT_IO, 0u);
    // Opens are refused while this flag is set, and for a device created after DriverEntry it is
    // the driver that has to clear it.
    EXPECT_EQ(device->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(winsim::se::DeviceSecurity(device), "D:P(A;;GA;;;SY)(A;;GA;;;BA)");
    DeviceExtension* extension = ExtensionOf(device);
    EXPECT_EQ(extension->Signature, OLMARDC_SIGNATURE_HUB_INTERFACE);
    EXPECT_EQ(extension->Self, device);
    // Nothing lies below this device, so its requests end in this driver; the hub is reached
    // through HubFilterDevice.
    EXPECT_EQ(extension->LowerDevice, nullptr);
    EXPECT_EQ(extension->HubFilterDevice, HubFilterOf(RootHub()));
    // The address of the hub filter's own lock, not a second lock, so it is valid only as long as
    // the filter's extension.
    EXPECT_EQ(extension->ParentRemoveLock, &ExtensionOf(HubFilterOf(RootHub()))->RemoveLock);
    EXPECT_EQ(extension->OwnerFileObject, nullptr);

    Caller user(TokenKind::User);
    HANDLE handle = nullptr;
    EXPECT_EQ(user.Open(1, FILE_READ_DATA, &handle), STATUS_ACCESS_DENIED);
    EXPECT_EQ(user.Open(1, FILE_WRITE_DATA, &handle), STATUS_ACCESS_DENIED);
    Caller admin;
    ASSERT_EQ(admin.Open(1, FILE_READ_DATA, &handle), STATUS_SUCCESS);
    EXPECT_EQ(admin.Close(handle), STATUS_SUCCESS);
}

TEST_F(HubInterfaceTest, CreationFailuresFailTheHubAndStillUseUpTheirNumber)
{
    AddController();
    struct Case {
        const char* routine;
        NTSTATUS status;
        const char* message;
    };
    const Case cases[] = {
        {"IoCreateDeviceSecure", STATUS_INSUFFICIENT_RESOURCES, "IoCreateDevice failed c000009a\n"},
        {"IoCreateSymbolicLink", STATUS_OBJECT_NAME_COLLISION,
         "IoCreateSymbolicLink failed 0xC0000035\n"},
    };
    int port = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.routine);
        winsim::faults::FailRoutine(c.routine, c.status, 1);
        // The path uses port before it is raised: the first row plugs into xhci0/1 and leaves port
        // at 2, which is also the number its failed attempt used up, the root hub having taken 1.
        // Named(port) below relies on the two staying in step.
        std::string path = "xhci0/" + std::to_string(port++);
        usb::Plug(path, Hub4());
        // Enumeration has to settle before the fault is cleared, or the add-device call might run
        // without it.
        pnp::WaitForQuiet();
        winsim::faults::ClearRoutineFaults();
        EXPECT_THAT(Texts(), Contains(c.message));
        PDEVICE_OBJECT pdo = usb::PortAt(path).pdo;
        ASSERT_NE(pdo, nullptr);
        EXPECT_EQ(HubFilterOf(pdo), nullptr) << "the add-device call must fail";
        EXPECT_FALSE(Named(port)) << "nothing is left of the failed device";
    }
    // Numbers 2 and 3 went to the failed attempts.
    Plug("xhci0/3", Hub4());
    EXPECT_TRUE(Named(4));
}

TEST_F(HubInterfaceTest, TheHubLinkFitsExactlyAndAnyOpenMayAskForIt)
{
    AddController();
    const std::u16string link = HubLink(RootHub());
    const ULONG size = ULONG(link.size() * 2);
    Caller caller;
    HANDLE handle = nullptr;
    ASSERT_EQ(caller.Open(1, FILE_WRITE_DATA, &handle), STATUS_SUCCESS)
        << "an open without read access";

    // Filled with a value other than zero, so the terminator at the end can only have come from
    // the driver.
    std::vector<uint8_t> exact(size, 0xCC);
    ULONG bytes = 99;
    EXPECT_EQ(caller.Control(handle, IOCTL_OLMARUSB_GET_HUB_SYMLINK, {}, &exact, &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(bytes, size);
    EXPECT_EQ(TextOf(exact, bytes), link);

    // One byte short of the full link: the request is refused outright, with no part of the link
    // counted as returned.
    std::vector<uint8_t> small(size - 1, 0);
    bytes = 99;
    EXPECT_EQ(caller.Control(handle, IOCTL_OLMARUSB_GET_HUB_SYMLINK, {}, &small, &bytes),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(bytes, 0u);
    EXPECT_THAT(Texts(), Contains("Too small buffer: " + std::to_string(size)));

    // The same handle owns nothing: the owner-only codes are refused.
    std::vector<uint8_t> out(512, 0);
    // The handle has write access, so the I/O manager lets the two owner codes pass and it is the
    // driver that refuses them. Both buffers have 512 bytes, which rules out a refusal over size.
    for (ULONG code : {ULONG(IOCTL_OLMARUSB_QUERY_SYMLINK), kOwner815, kOwner816}) {
        EXPECT_EQ(caller.Control(handle, code, NameBuffer(u"\\DosDevices\\OlmarDcUsb1", 512), &out,
                                 &bytes),
                  STATUS_ACCESS_DENIED)
            << std::hex << code;
    }
    EXPECT_EQ(caller.Close(handle), STATUS_SUCCESS);
}

TEST_F(HubInterfaceTest, TheFirstReadOpenOwnsUntilItsClose)
{
    AddController();
    Caller first, second;
    HANDLE owner = nullptr, other = nullptr;
    ASSERT_EQ(first.Open(1, kReadWrite, &owner), STATUS_SUCCESS);
    // While the device is owned, even an open that asks for no data access is turned away.
    EXPECT_EQ(second.Open(1, READ_CONTROL, &other), STATUS_ACCESS_DENIED);
    std::vector<uint8_t> out(16, 0xCC);
    ULONG bytes = 99;
    for (ULONG code : {kOwner815, kOwner816}) {
        EXPECT_EQ(first.Control(owner, code, {1, 2, 3}, &out, &bytes), STATUS_SUCCESS);
        EXPECT_EQ(bytes, 0u);
    }
    bytes = 99;
    // The access bits of this code are 0, so it reaches the driver whatever the handle's rights.
    // The message prints it in decimal: 0x222088 is 2236552.
    EXPECT_EQ(first.Control(owner, 0x00222088, {}, &out, &bytes), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_THAT(Texts(), Contains("This: IOCTL (2236552) is unsupported!\n"));
    EXPECT_EQ(first.Close(owner), STATUS_SUCCESS);
    ASSERT_EQ(second.Open(1, kReadWrite, &other), STATUS_SUCCESS) << "the claim ended";
    EXPECT_EQ(second.Control(other, kOwner815, {}, &out, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(second.Close(other), STATUS_SUCCESS);
}

TEST_F(HubInterfaceTest, AKernelSenderWithoutAFileObjectIsNeverTheOwner)
{
    AddController();
    PDEVICE_OBJECT device = InterfaceOf(RootHub());
    ULONG_PTR information = 99;
    // No owner yet: NULL must not match the missing file object.
    for (ULONG code : {kOwner815, kOwner816, ULONG(IOCTL_OLMARUSB_QUERY_SYMLINK)}) {
        EXPECT_EQ(KernelControl(device, code, &information), STATUS_ACCESS_DENIED)
            << std::hex << code;
        EXPECT_EQ(information, 0u);
    }
    EXPECT_EQ(KernelControl(device, IOCTL_OLMARUSB_GET_HUB_SYMLINK, &information), STATUS_SUCCESS);
    // The count is the link's own length, not the 512 bytes offered.
    EXPECT_EQ(information, HubLink(RootHub()).size() * 2);

    Caller caller;
    HANDLE owner = nullptr;
    ASSERT_EQ(caller.Open(1, FILE_READ_DATA, &owner), STATUS_SUCCESS);
    EXPECT_EQ(KernelControl(device, kOwner815, &information), STATUS_ACCESS_DENIED);
    EXPECT_EQ(caller.Close(owner), STATUS_SUCCESS);
}

TEST_F(HubInterfaceTest, TheOwnerHasLinksResolvedWithinItsInputAndRights)
{
    AddController();
    Plug("xhci0/1", Hub4());
    Caller admin;
    HANDLE owner = nullptr;
    // Number 2 is the external hub. Read access alone is enough to own the device and to send the
    // query below.
    ASSERT_EQ(admin.Open(2, FILE_READ_DATA, &owner), STATUS_SUCCESS);
    std::vector<uint8_t> out(512, 0xCC);
    ULONG bytes = 99;
    ASSERT_EQ(admin.Control(owner, IOCTL_OLMARUSB_QUERY_SYMLINK,
                            NameBuffer(u"\\DosDevices\\OlmarDcUsb1", 512), &out, &bytes),
              STATUS_SUCCESS);
    const std::u16string target = u"\\Device\\OlmarDcUsb1";
    EXPECT_EQ(bytes, target.size() * 2) << "no terminator counted";
    EXPECT_EQ(TextOf(out, bytes), target);

    struct Case {
        const char* what;
        std::vector<uint8_t> input;
        size_t outputSize;
        NTSTATUS status;
    };
    // Each pair of bytes makes the unit 0x4141, so none of the 256 units is a terminator.
    std::vector<uint8_t> unterminated(512, 'A');
    // Passes the terminator check, unlike the input above, and fails only when the name is opened,
    // because it does not begin with a backslash.
    std::vector<uint8_t> lastUnit(512, 'A');
    const std::u16string fill = u"\\DosDevices\\OlmarDcUsb1";
    lastUnit[510] = lastUnit[511] = 0;  // a name of 255 units, ended by the last unit
    const Case cases[] = {
        {"511-byte input", NameBuffer(fill, 511), 512, STATUS_BUFFER_TOO_SMALL},
        {"511-byte output", NameBuffer(fill, 512), 511, STATUS_BUFFER_TOO_SMALL},
        {"no terminator in the input", unterminated, 512, STATUS_INVALID_PARAMETER},
        {"terminator in the last unit", lastUnit, 512, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"a name nobody made", NameBuffer(u"\\DosDevices\\NoSuchLink", 512), 512,
         STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sized per row: 511 bytes is refused in either direction, while 512 was accepted by the
        // query above.
        std::vector<uint8_t> output(c.outputSize, 0xCC);
        bytes = 99;
        EXPECT_EQ(admin.Control(owner, IOCTL_OLMARUSB_QUERY_SYMLINK, c.input, &output, &bytes),
                  c.status);
        EXPECT_EQ(bytes, 0u);
    }
    EXPECT_THAT(Texts(), Contains("Error open symbolic link! 0xC0000034"));
    EXPECT_THAT(Texts(), Contains("Symbolic link name is not terminated 0xC000000D"));

    // The link is opened with the caller's rights: an administrator cannot read a link only
    // LocalSystem may, although the driver's own handle is a kernel handle.
    ASSERT_EQ(winsim::ob::CreateSecuredSymbolicLink(u"\\GLOBAL??\\SystemOnly", u"\\Device\\Secret",
                                                    u"D:P(A;;GA;;;SY)"),
              STATUS_SUCCESS);
    EXPECT_EQ(admin.Control(owner, IOCTL_OLMARUSB_QUERY_SYMLINK,
                            NameBuffer(u"\\DosDevices\\SystemOnly", 512), &out, &bytes),
              STATUS_ACCESS_DENIED);
    EXPECT_THAT(Texts(), Contains("Error open symbolic link! 0xC0000022"));
    // The claim has to end here, or the LocalSystem open below would be refused for ownership and
    // prove nothing about rights.
    EXPECT_EQ(admin.Close(owner), STATUS_SUCCESS);
    Caller system(TokenKind::LocalSystem);
    ASSERT_EQ(system.Open(2, FILE_READ_DATA, &owner), STATUS_SUCCESS);
    EXPECT_EQ(system.Control(owner, IOCTL_OLMARUSB_QUERY_SYMLINK,
                             NameBuffer(u"\\DosDevices\\SystemOnly", 512), &out, &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(TextOf(out, bytes), u"\\Device\\Secret");
    EXPECT_EQ(system.Close(owner), STATUS_SUCCESS);
    EXPECT_EQ(winsim::ob::DeleteSymbolicLink(u"\\GLOBAL??\\SystemOnly"), STATUS_SUCCESS);
    EXPECT_EQ(winsim::ob::OpenHandleCount(), 0u) << "the driver's link handles are closed";
}

TEST_F(HubInterfaceTest, AHubWithoutItsLinkAnswersNotFound)
{
    AddController();
    Plug("xhci0/1", Hub4());
    PDEVICE_OBJECT device = InterfaceOf(usb::PortAt("xhci0/1").pdo);
    ASSERT_NE(device, nullptr);
    // The lookup fails: the simulated hub driver always has its interface enabled.
    winsim::faults::FailRoutine("IoGetDeviceInterfaces", STATUS_INVALID_DEVICE_REQUEST);
    ULONG_PTR information = 99;
    // The caller sees STATUS_NOT_FOUND whatever made the lookup fail here; the original status,
    // 0xC0000010, appears only in the log.
    EXPECT_EQ(KernelControl(device, IOCTL_OLMARUSB_GET_HUB_SYMLINK, &information),
              STATUS_NOT_FOUND);
    EXPECT_EQ(information, 0u);
    EXPECT_THAT(Texts(), Contains("Failed to get device interfaces! 0xC0000010"));
}

TEST_F(HubInterfaceTest, UnplugWithAnOpenHandleDeletesTheDeviceAndRefusesLaterRequests)
{
    AddController();
    Plug("xhci0/1", Hub4());
    Caller caller;
    HANDLE handle = nullptr;
    ASSERT_EQ(caller.Open(2, FILE_READ_DATA, &handle), STATUS_SUCCESS);
    Unplug("xhci0/1");
    // The name goes at once although the handle is still open; the handle keeps only the device
    // object itself alive.
    EXPECT_FALSE(Named(2));
    std::vector<uint8_t> out(512, 0);
    ULONG bytes = 0;
    // This code needs no ownership and the buffer is ample, so the status comes from the removal
    // alone.
    EXPECT_EQ(caller.Control(handle, IOCTL_OLMARUSB_GET_HUB_SYMLINK, {}, &out, &bytes),
              STATUS_DELETE_PENDING);
    EXPECT_EQ(caller.Close(handle), STATUS_SUCCESS);
}

}  // namespace
}  // namespace olmardc::testing
