#include <gtest/gtest.h>

#include <ntddk.h>

#include <cstring>
#include <map>

#include "winsim/io.h"
#include "winsim/ob.h"

namespace {

std::string Text(std::u16string_view s)
{
    return std::string(s.begin(), s.end());
}

UNICODE_STRING Counted(std::u16string_view text)
{
    auto bytes = USHORT(text.size() * sizeof(WCHAR));
    return UNICODE_STRING{bytes, bytes, const_cast<PWCH>(text.data())};
}

NTSTATUS CreateLink(std::u16string_view link, std::u16string_view target)
{
    UNICODE_STRING l = Counted(link), t = Counted(target);
    return IoCreateSymbolicLink(&l, &t);
}

NTSTATUS DeleteLink(std::u16string_view link)
{
    UNICODE_STRING l = Counted(link);
    return IoDeleteSymbolicLink(&l);
}

NTSTATUS OpenLink(std::u16string_view name, HANDLE* handle)
{
    UNICODE_STRING n = Counted(name);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &n, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwOpenSymbolicLinkObject(handle, SYMBOLIC_LINK_QUERY, &oa);
}

std::u16string QueryTarget(HANDLE handle)
{
    WCHAR buffer[64];
    UNICODE_STRING target{0, sizeof buffer, buffer};
    EXPECT_EQ(ZwQuerySymbolicLinkObject(handle, &target, nullptr), STATUS_SUCCESS);
    return std::u16string(reinterpret_cast<char16_t*>(buffer), target.Length / sizeof(WCHAR));
}

TEST(SymbolicLink, CreateCollideDelete)
{
    ASSERT_EQ(CreateLink(u"\\DosDevices\\ObLink", u"\\Device\\ObTarget"), STATUS_SUCCESS);
    EXPECT_EQ(CreateLink(u"\\DosDevices\\ObLink", u"\\Device\\Other"),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(CreateLink(u"\\??\\OBLINK", u"\\Device\\Other"), STATUS_OBJECT_NAME_COLLISION)
        << "the same name through \\?? and in another case";
    EXPECT_EQ(CreateLink(u"\\NoSuchDirectory\\ObLink", u"\\Device\\X"),
              STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(DeleteLink(u"\\DosDevices\\ObLink"), STATUS_SUCCESS);
    EXPECT_EQ(DeleteLink(u"\\DosDevices\\ObLink"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(DeleteLink(u"\\Device"), STATUS_OBJECT_TYPE_MISMATCH) << "a directory";
    EXPECT_EQ(CreateLink(u"\\DosDevices\\ObLink", u"\\Device\\Other"), STATUS_SUCCESS)
        << "the name is free again";
    EXPECT_EQ(DeleteLink(u"\\DosDevices\\ObLink"), STATUS_SUCCESS);
}

TEST(SymbolicLink, EveryDosDeviceSpellingNamesTheSameLink)
{
    ASSERT_EQ(CreateLink(u"\\DosDevices\\Global\\ObSpelled", u"\\Device\\ObSpelledTarget"),
              STATUS_SUCCESS);
    for (std::u16string_view name :
         {u"\\DosDevices\\ObSpelled", u"\\DosDevices\\Global\\ObSpelled", u"\\??\\ObSpelled",
          u"\\??\\Global\\obspelled", u"\\GLOBAL??\\ObSpelled", u"\\global??\\OBSPELLED"}) {
        HANDLE handle = nullptr;
        ASSERT_EQ(OpenLink(name, &handle), STATUS_SUCCESS) << Text(name);
        EXPECT_EQ(Text(QueryTarget(handle)), "\\Device\\ObSpelledTarget") << Text(name);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }
    EXPECT_EQ(DeleteLink(u"\\GLOBAL??\\ObSpelled"), STATUS_SUCCESS);
}

TEST(SymbolicLink, OpenFindsOnlyLinks)
{
    winsim::io::DriverHolder driver("obopen");
    PDEVICE_OBJECT device = nullptr;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\ObOpenDevice");
    ASSERT_EQ(IoCreateDevice(driver.Object(), 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    struct Case {
        std::u16string_view name;
        NTSTATUS status;
    } cases[] = {
        {u"\\Device\\ObOpenDevice", STATUS_OBJECT_TYPE_MISMATCH},
        {u"\\Device", STATUS_OBJECT_TYPE_MISMATCH},
        {u"\\??\\ObNoSuchLink", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\ObNoSuchDirectory\\X", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"Device", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\Device\\\\X", STATUS_OBJECT_NAME_INVALID},
    };
    for (const Case& c : cases) {
        HANDLE handle = reinterpret_cast<HANDLE>(0x1234);
        EXPECT_EQ(OpenLink(c.name, &handle), c.status) << Text(c.name);
        EXPECT_EQ(handle, nullptr) << Text(c.name);
    }
    IoDeleteDevice(device);
}

// The link keeps its target as its creator counted it. A query with a ReturnedLength
// pointer needs room for the creator's whole MaximumLength and copies it (a terminator
// only when the creator counted one); without the pointer it copies the text alone and
// never writes a terminator, however much room there is.
TEST(SymbolicLink, QueryHandsBackTheTargetAsItsCreatorCountedIt)
{
    const USHORT text = 9 * sizeof(WCHAR);  // "\Device\Q"
    struct Case {
        USHORT creatorMaximum;  // the creator's DeviceName.MaximumLength
        bool withReturned;      // a ReturnedLength pointer is passed
        USHORT bufferMaximum;   // the caller's LinkTarget.MaximumLength
        NTSTATUS status;
        ULONG returned;  // *ReturnedLength afterwards
        USHORT copied;   // bytes written: the text, then zeros up to here
    } cases[] = {
        {text + 2, true, 64, STATUS_SUCCESS, text + 2, text + 2},
        {text + 2, true, text + 2, STATUS_SUCCESS, text + 2, text + 2},
        {text + 2, true, text, STATUS_BUFFER_TOO_SMALL, text + 2, 0},
        {text + 2, false, text, STATUS_SUCCESS, 0, text},
        {text + 2, false, 64, STATUS_SUCCESS, 0, text},
        {text + 2, false, text - 2, STATUS_BUFFER_TOO_SMALL, 0, 0},
        {text, true, text, STATUS_SUCCESS, text, text},
        {text, true, 64, STATUS_SUCCESS, text, text},
        {text + 8, true, text + 2, STATUS_BUFFER_TOO_SMALL, text + 8, 0},
        {text + 8, true, 64, STATUS_SUCCESS, text + 8, text + 8},
        {text + 8, false, text, STATUS_SUCCESS, 0, text},
    };
    for (const Case& c : cases) {
        std::string shown = "creator MaximumLength " + std::to_string(c.creatorMaximum) +
                            (c.withReturned ? ", with" : ", without") + " ReturnedLength, buffer " +
                            std::to_string(c.bufferMaximum);
        WCHAR creatorBuffer[16];
        std::memset(creatorBuffer, 0x33, sizeof creatorBuffer);  // what lies past its text
        std::memcpy(creatorBuffer, u"\\Device\\Q", text);
        UNICODE_STRING link = Counted(u"\\DosDevices\\ObQuery");
        UNICODE_STRING target{text, c.creatorMaximum, creatorBuffer};
        ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS) << shown;
        HANDLE handle = nullptr;
        ASSERT_EQ(OpenLink(u"\\??\\ObQuery", &handle), STATUS_SUCCESS);

        UCHAR buffer[64];
        std::memset(buffer, 0x5A, sizeof buffer);
        UNICODE_STRING out{0x77, c.bufferMaximum, reinterpret_cast<PWCH>(buffer)};
        ULONG returned = 0;
        EXPECT_EQ(ZwQuerySymbolicLinkObject(handle, &out, c.withReturned ? &returned : nullptr),
                  c.status)
            << shown;
        EXPECT_EQ(returned, c.returned) << shown;
        EXPECT_EQ(out.Length, NT_SUCCESS(c.status) ? text : 0x77) << shown;
        if (c.copied != 0) {
            EXPECT_EQ(std::memcmp(buffer, u"\\Device\\Q", text), 0) << shown;
        }
        for (size_t i = std::min<size_t>(text, c.copied); i < sizeof buffer; ++i) {
            ASSERT_EQ(buffer[i], i < c.copied ? 0 : 0x5A) << shown << ": byte " << i;
        }
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        EXPECT_EQ(DeleteLink(u"\\DosDevices\\ObQuery"), STATUS_SUCCESS);
    }
    UNICODE_STRING bad{4, 2, const_cast<PWCH>(u"\\D")};
    UNICODE_STRING link = Counted(u"\\DosDevices\\ObQuery");
    EXPECT_EQ(IoCreateSymbolicLink(&link, &bad), STATUS_INVALID_PARAMETER)
        << "a target counted longer than its MaximumLength";
}

TEST(SymbolicLink, AnOpenHandleKeepsADeletedLinkQueryable)
{
    ASSERT_EQ(CreateLink(u"\\DosDevices\\ObKept", u"\\Device\\Kept"), STATUS_SUCCESS);
    HANDLE handle = nullptr;
    ASSERT_EQ(OpenLink(u"\\DosDevices\\ObKept", &handle), STATUS_SUCCESS);
    bool listed = false;
    for (const auto& open : winsim::ob::OpenHandles()) {
        if (open.handle == handle) {
            listed = true;
            EXPECT_EQ(open.type, "SymbolicLink");
            EXPECT_EQ(open.name, "\\GLOBAL??\\ObKept");
            EXPECT_TRUE(open.kernel);
        }
    }
    EXPECT_TRUE(listed) << "link handle " << handle << " not in the kernel's handle table";
    EXPECT_EQ(DeleteLink(u"\\DosDevices\\ObKept"), STATUS_SUCCESS);
    EXPECT_EQ(Text(QueryTarget(handle)), "\\Device\\Kept");
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(ZwQuerySymbolicLinkObject(handle, nullptr, nullptr), STATUS_INVALID_HANDLE);
}

TEST(Namespace, DeviceNamesAndLinksResolveToTheDevice)
{
    winsim::io::DriverHolder driver("obresolve");
    PDEVICE_OBJECT device = nullptr;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\ObResolved");
    ASSERT_EQ(IoCreateDevice(driver.Object(), 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    ASSERT_EQ(CreateLink(u"\\DosDevices\\ObResolvedLink", u"\\Device\\ObResolved"), STATUS_SUCCESS);
    for (const char16_t* spelled :
         {u"\\Device\\ObResolved", u"\\DEVICE\\obresolved", u"\\??\\ObResolvedLink",
          u"\\DosDevices\\Global\\ObResolvedLink"}) {
        auto resolved = winsim::ob::ResolveName(spelled);
        EXPECT_EQ(resolved.status, STATUS_SUCCESS) << Text(spelled);
        EXPECT_EQ(resolved.device, device) << Text(spelled);
        EXPECT_EQ(Text(resolved.path), "\\Device\\ObResolved") << Text(spelled);
        EXPECT_EQ(resolved.type, "Device");
        EXPECT_TRUE(resolved.remainder.empty());
    }
    auto below = winsim::ob::ResolveName(u"\\??\\ObResolvedLink\\sub\\file");
    EXPECT_EQ(below.device, device);
    EXPECT_EQ(Text(below.remainder), "\\sub\\file") << "the rest is the device's to parse";
    EXPECT_EQ(winsim::ob::ResolveName(u"\\??\\NoSuchName").status, STATUS_OBJECT_NAME_NOT_FOUND);

    PDEVICE_OBJECT clash = nullptr;
    UNICODE_STRING taken = RTL_CONSTANT_STRING(u"\\GLOBAL??\\ObResolvedLink");
    EXPECT_EQ(IoCreateDevice(driver.Object(), 0, &taken, FILE_DEVICE_UNKNOWN, 0, FALSE, &clash),
              STATUS_OBJECT_NAME_COLLISION)
        << "a device cannot take a link's name";
    UNICODE_STRING nowhere = RTL_CONSTANT_STRING(u"\\NoSuchDirectory\\Dev");
    EXPECT_EQ(IoCreateDevice(driver.Object(), 0, &nowhere, FILE_DEVICE_UNKNOWN, 0, FALSE, &clash),
              STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(driver.Object()->DeviceObject, device) << "failed creations leave no device";

    EXPECT_EQ(DeleteLink(u"\\DosDevices\\ObResolvedLink"), STATUS_SUCCESS);
    IoDeleteDevice(device);
    EXPECT_EQ(winsim::ob::ResolveName(u"\\Device\\ObResolved").status, STATUS_OBJECT_NAME_NOT_FOUND)
        << "IoDeleteDevice takes the name away";
}

TEST(Namespace, LinksToLinksResolveAndALoopEnds)
{
    ASSERT_EQ(CreateLink(u"\\??\\ObOuter", u"\\??\\ObInner"), STATUS_SUCCESS);
    ASSERT_EQ(CreateLink(u"\\??\\ObInner", u"\\Device"), STATUS_SUCCESS);
    auto resolved = winsim::ob::ResolveName(u"\\??\\ObOuter");
    EXPECT_EQ(resolved.status, STATUS_SUCCESS);
    EXPECT_EQ(resolved.type, "Directory");
    EXPECT_EQ(Text(resolved.path), "\\Device");
    ASSERT_EQ(CreateLink(u"\\??\\ObLoopA", u"\\??\\ObLoopB"), STATUS_SUCCESS);
    ASSERT_EQ(CreateLink(u"\\??\\ObLoopB", u"\\??\\ObLoopA\\x"), STATUS_SUCCESS);
    EXPECT_EQ(winsim::ob::ResolveName(u"\\??\\ObLoopA").status, STATUS_OBJECT_PATH_NOT_FOUND);
    ASSERT_EQ(CreateLink(u"\\??\\ObEmpty", u""), STATUS_SUCCESS);
    EXPECT_EQ(winsim::ob::ResolveName(u"\\??\\ObEmpty").status, STATUS_OBJECT_PATH_SYNTAX_BAD);
    for (auto name : {u"\\??\\ObOuter", u"\\??\\ObInner", u"\\??\\ObLoopA", u"\\??\\ObLoopB",
                      u"\\??\\ObEmpty"}) {
        EXPECT_EQ(DeleteLink(name), STATUS_SUCCESS) << Text(name);
    }
}

TEST(Namespace, TheListingShowsDirectoriesLinksAndDevices)
{
    winsim::io::DriverHolder driver("oblist");
    PDEVICE_OBJECT device = nullptr;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\ObListed");
    ASSERT_EQ(IoCreateDevice(driver.Object(), 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    ASSERT_EQ(CreateLink(u"\\DosDevices\\ObListed", u"\\Device\\ObListed"), STATUS_SUCCESS);
    std::map<std::string, std::pair<std::string, std::string>> listing;
    for (const auto& entry : winsim::ob::ListNamespace()) {
        listing[Text(entry.path)] = {entry.type, Text(entry.target)};
    }
    using Entry = std::pair<std::string, std::string>;
    EXPECT_EQ(listing["\\Device"], (Entry{"Directory", ""}));
    EXPECT_EQ(listing["\\GLOBAL??"], (Entry{"Directory", ""}));
    EXPECT_EQ(listing["\\??"], (Entry{"SymbolicLink", "\\GLOBAL??"}));
    EXPECT_EQ(listing["\\DosDevices"], (Entry{"SymbolicLink", "\\??"}));
    EXPECT_EQ(listing["\\GLOBAL??\\Global"], (Entry{"SymbolicLink", "\\GLOBAL??"}));
    EXPECT_EQ(listing["\\GLOBAL??\\ObListed"], (Entry{"SymbolicLink", "\\Device\\ObListed"}));
    EXPECT_EQ(listing["\\Device\\ObListed"], (Entry{"Device", "\\Driver\\oblist"}));
    DeleteLink(u"\\DosDevices\\ObListed");
    IoDeleteDevice(device);
}

}  // namespace
