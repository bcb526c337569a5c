// File objects: opening a device (IRP_MJ_CREATE), handles, IRP_MJ_CLEANUP at the last
// handle and IRP_MJ_CLOSE at the last reference; ZwOpenFile and IoGetDeviceObjectPointer.
#include "io/file.h"

#include <cstring>

#include "ob/namespace.h"
#include "pnp/handles.h"
#include "ps/process.h"
#include "se/security.h"
#include "tsan.h"
#include "winsim/pool.h"

namespace winsim::io {
namespace {

constexpr ULONG kFileNameTag = pool::Tag("WFnm");

void DestroyFile(ObjectHeader* header)
{
    delete static_cast<FileInfo*>(header->host);
    header->host = nullptr;
}

// Sends IRP_MJ_CLOSE (when the create had succeeded), lets go of the device and frees
// the file object. PASSIVE_LEVEL.
void CloseFile(ObjectHeader* header)
{
    auto* file = static_cast<PFILE_OBJECT>(BodyOf(header));
    PDEVICE_OBJECT device = file->DeviceObject;
    if (static_cast<FileInfo*>(header->host)->opened) {
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
        auto request = std::make_shared<Request>();
        if (PIRP irp = BuildFileIrp(file, top, IRP_MJ_CLOSE, KernelMode, request)) {
            irp->Flags = IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
            SendFileIrpAndWait(top, irp, request);
        }
        DereferenceObject(top);
    }
    if (file->FileName.Buffer != nullptr) {
        pool::Free(file->FileName.Buffer, kFileNameTag, nullptr);
    }
    pnp::FileClosed(device);
    PDRIVER_OBJECT driver = device->DriverObject;
    bool unreferenced = InterlockedDecrement(&device->ReferenceCount) == 0;
    DereferenceObject(device);
    DeleteObject(header);
    if (unreferenced) {
        DeviceUnreferenced(driver);  // after our last touch of the device and its pool
    }
}

// The last reference is gone. A completion routine, a lock holder or a DPC can drop it, so
// the close runs on the system worker unless the thread is free to send it now.
void FileLastReference(ObjectHeader* header)
{
    if (KeGetCurrentIrql() == PASSIVE_LEVEL && !KeAreApcsDisabled()) {
        CloseFile(header);
    } else {
        QueueSystemWork([header] { CloseFile(header); });
    }
}

void Cleanup(PFILE_OBJECT file)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
    auto request = std::make_shared<Request>();
    if (PIRP irp = BuildFileIrp(file, top, IRP_MJ_CLEANUP, KernelMode, request)) {
        irp->Flags = IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
        SendFileIrpAndWait(top, irp, request);
    }
    DereferenceObject(top);
}

// Creates the file object for an open of Device (referenced by the caller) and takes a
// reference of its own on the device. Null when out of memory.
PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, const ob::Lookup& lookup, ACCESS_MASK granted)
{
    void* body = AllocateObject(IO_TYPE_FILE, sizeof(FILE_OBJECT), DestroyFile, nullptr);
    if (body == nullptr) {
        return nullptr;
    }
    auto* file = static_cast<PFILE_OBJECT>(body);
    ObjectHeader* header = HeaderOf(file);
    header->host = new FileInfo{{0}, false, granted, lookup.path + lookup.remainder};
    if (!lookup.remainder.empty()) {
        size_t bytes = lookup.remainder.size() * sizeof(WCHAR);
        auto* name = static_cast<PWCH>(
            pool::Allocate(PagedPool, bytes + sizeof(WCHAR), kFileNameTag, nullptr));
        if (name == nullptr) {
            DeleteObject(header);
            return nullptr;
        }
        std::memcpy(name, lookup.remainder.data(), bytes);
        name[lookup.remainder.size()] = 0;
        file->FileName = UNICODE_STRING{USHORT(bytes), USHORT(bytes + sizeof(WCHAR)), name};
    }
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    file->ReadAccess = (granted & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
    file->WriteAccess = (granted & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    file->DeleteAccess = (granted & DELETE) != 0;
    KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    ReferenceObject(device);
    InterlockedIncrement(&device->ReferenceCount);
    pnp::FileOpened(device);
    header->lastReference = FileLastReference;
    return file;
}

// The device part of an open: what the I/O manager checks before any IRP is built.
NTSTATUS CheckDevice(PDEVICE_OBJECT device, const OpenParameters& p, const ob::Lookup& lookup,
                     ACCESS_MASK* granted)
{
    // A device being deleted, not initialised yet, of a driver being unloaded, or in a stack
    // the PnP manager surprise-removed takes no new opens.
    ULONG flags;
    {
        // Windows reads the flag unsynchronised with the driver that clears it: an open that
        // comes first is refused, which is the answer either way.
        tsan::Hidden hidden;
        flags = device->Flags;
    }
    if (InfoOf(device).deleted || (flags & DO_DEVICE_INITIALIZING) ||
        UnloadPending(device->DriverObject) ||
        (device->DeviceObjectExtension->ExtensionFlags & pnp::kDoeRemovePending)) {
        return STATUS_NO_SUCH_DEVICE;
    }
    const auto& mapping = se::FileGenericMapping();
    // Opens below the device's name ("\Device\X\y") are the driver's to check unless the
    // device asks the I/O manager to apply its descriptor to them too.
    bool checked =
        (p.mode == UserMode || (p.attributes & OBJ_FORCE_ACCESS_CHECK)) &&
        (lookup.remainder.empty() || (device->Characteristics & FILE_DEVICE_SECURE_OPEN));
    if (checked) {
        NTSTATUS status =
            se::AccessCheck(InfoOf(device).security.get(), ps::CurrentProcess().Token(),
                            p.desiredAccess, mapping, granted);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    } else {
        ACCESS_MASK desired = se::MapGenericMask(p.desiredAccess, mapping);
        *granted = (desired & MAXIMUM_ALLOWED) ? mapping.GenericAll : desired;
    }
    if ((flags & DO_EXCLUSIVE) && device->ReferenceCount != 0) {
        return STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

}  // namespace

FileInfo& FileInfoOf(PFILE_OBJECT file)
{
    return *static_cast<FileInfo*>(HeaderOf(file)->host);
}

FileHandle::FileHandle(PFILE_OBJECT file) : file_(file)
{
    ++FileInfoOf(file).handles;
}

FileHandle::~FileHandle()
{
    DereferenceObject(file_);
}

std::string FileHandle::Name() const
{
    return ob::Narrow(FileInfoOf(file_).name);
}

void FileHandle::HandleClosed()
{
    if (--FileInfoOf(file_).handles == 0) {
        Cleanup(file_);
    }
}

NTSTATUS OpenFile(const OpenParameters& p, PFILE_OBJECT* fileOut, ACCESS_MASK* grantedOut)
{
    ob::Lookup lookup;
    NTSTATUS status = ob::LookupName(p.name, true, &lookup);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (lookup.device == nullptr) {
        return STATUS_OBJECT_TYPE_MISMATCH;  // a directory, or a link to nowhere useful
    }
    PDEVICE_OBJECT device = lookup.device;  // referenced by the lookup
    ACCESS_MASK granted = 0;
    status = CheckDevice(device, p, lookup, &granted);
    PFILE_OBJECT file = nullptr;
    if (NT_SUCCESS(status)) {
        file = CreateFileObject(device, lookup, granted);
        status = file != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    DereferenceObject(device);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = granted;
    security.FullCreateOptions = p.options;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
    auto request = std::make_shared<Request>();
    PIRP irp = BuildFileIrp(file, top, IRP_MJ_CREATE, p.mode, request);
    if (irp == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->Parameters.Create.SecurityContext = &security;
        next->Parameters.Create.Options = (FILE_OPEN << 24) | (p.options & 0x00FFFFFF);
        next->Parameters.Create.ShareAccess = USHORT(p.shareAccess);
        status = SendFileIrpAndWait(top, irp, request);
    }
    DereferenceObject(top);
    if (!NT_SUCCESS(status)) {
        DereferenceObject(file);  // not opened: deleted without IRP_MJ_CLOSE
        return status;
    }
    FileInfoOf(file).opened = true;
    *fileOut = file;
    *grantedOut = granted;
    return status;
}

NTSTATUS InsertFileHandle(PFILE_OBJECT file, ACCESS_MASK granted, bool kernelHandle, HANDLE* handle)
{
    *handle = ob::TableForNewHandle(kernelHandle)
                  .Insert(std::make_shared<FileHandle>(file), granted, kernelHandle);
    // A failed insert dropped the FileHandle, and with it the reference, at once; its
    // handle count never reached the table, so nothing is sent but the close.
    return *handle != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

}  // namespace winsim::io

using namespace winsim::io;

NTKERNELAPI NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                ULONG ShareAccess, ULONG OpenOptions)
{
    winsim::ob::RequirePassiveLevel("ZwOpenFile", WINSIM_CALLER());
    if (auto fault = winsim::faults::ShouldFail("ZwOpenFile", WINSIM_CALLER())) {
        return *fault;
    }
    if (FileHandle == nullptr || ObjectAttributes == nullptr || IoStatusBlock == nullptr ||
        ObjectAttributes->Length != sizeof(OBJECT_ATTRIBUTES) ||
        ObjectAttributes->ObjectName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ObjectAttributes->RootDirectory != nullptr) {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;  // relative opens are not modelled
    }
    *FileHandle = nullptr;
    const UNICODE_STRING& name = *ObjectAttributes->ObjectName;
    OpenParameters p{std::u16string_view(reinterpret_cast<const char16_t*>(name.Buffer),
                                         name.Length / sizeof(WCHAR)),
                     DesiredAccess,
                     KernelMode,
                     ObjectAttributes->Attributes,
                     ShareAccess,
                     OpenOptions};
    PFILE_OBJECT file = nullptr;
    ACCESS_MASK granted = 0;
    NTSTATUS status = OpenFile(p, &file, &granted);
    if (NT_SUCCESS(status)) {
        status = InsertFileHandle(
            file, granted, (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE) != 0, FileHandle);
    }
    IoStatusBlock->Status = status;
    IoStatusBlock->Information = NT_SUCCESS(status) ? FILE_OPENED : 0;
    return status;
}

NTKERNELAPI NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                              PFILE_OBJECT* FileObject,
                                              PDEVICE_OBJECT* DeviceObject)
{
    winsim::ob::RequirePassiveLevel("IoGetDeviceObjectPointer", WINSIM_CALLER());
    if (auto fault = winsim::faults::ShouldFail("IoGetDeviceObjectPointer", WINSIM_CALLER())) {
        return *fault;
    }
    if (ObjectName == nullptr || FileObject == nullptr || DeviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // As on Windows: an open through a kernel handle, closed again at once (the driver
    // sees IRP_MJ_CLEANUP now and IRP_MJ_CLOSE when the file object is dereferenced).
    OpenParameters p{std::u16string_view(reinterpret_cast<const char16_t*>(ObjectName->Buffer),
                                         ObjectName->Length / sizeof(WCHAR)),
                     DesiredAccess,
                     KernelMode,
                     OBJ_KERNEL_HANDLE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE,
                     FILE_NON_DIRECTORY_FILE};
    PFILE_OBJECT file = nullptr;
    ACCESS_MASK granted = 0;
    NTSTATUS status = OpenFile(p, &file, &granted);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Cleanup(file);
    *FileObject = file;
    *DeviceObject = IoGetAttachedDevice(file->DeviceObject);
    return STATUS_SUCCESS;
}
