// Requests on file objects: the IRPs the I/O system services build, the issuing thread's
// IRP list, and cancellation by CancelIo and at thread exit.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <vector>

#include "io/file.h"
#include "ke/dispatcher.h"
#include "ps/process.h"
#include "winsim/pool.h"

namespace winsim::io {
namespace {

constexpr ULONG kSystemBufferTag = pool::Tag("IBuf");
constexpr ULONG kMdlTag = pool::Tag("WMdl");

// Guards every thread's IrpList and the ThreadListEntry of the IRPs on them. A leaf lock:
// nothing is called under it. Windows keeps these lists safe by raising to APC_LEVEL;
// here completion runs on whichever thread completes, so a lock stands in, hidden from
// ThreadSanitizer (tsan.h) since one lock for every thread's list orders nothing on Windows.
std::mutex gThreadIrpLock;
std::condition_variable gThreadIrpsChanged;  // an IRP left a thread's list

_ETHREAD* Self()
{
    return CONTAINING_RECORD(ke::CurrentThread(), _ETHREAD, Tcb);
}

void QueueThreadIrp(PIRP irp)
{
    _ETHREAD* self = Self();
    tsan::HiddenLock lock(gThreadIrpLock);
    irp->Tail.Overlay.Thread = self;
    ke::InsertTail(&self->IrpList, &irp->ThreadListEntry);
}

void DequeueThreadIrp(PIRP irp)
{
    {
        tsan::HiddenLock lock(gThreadIrpLock);
        if (!ke::ListEmpty(&irp->ThreadListEntry)) {
            tsan::Release(&irp->Tail.Overlay.Thread->IrpList);  // for RundownThreadIo
        }
        ke::Unlink(&irp->ThreadListEntry);  // nothing to do if it was disassociated
    }
    gThreadIrpsChanged.notify_all();
}

// Thread's IRPs (those on File only, when given), each with a reference of ours so that it
// stays readable while we cancel it even if it completes meanwhile.
std::vector<PIRP> TakeThreadIrps(_ETHREAD* thread, PFILE_OBJECT file, const void* key = nullptr)
{
    std::vector<PIRP> irps;
    tsan::HiddenLock lock(gThreadIrpLock);
    for (PLIST_ENTRY entry = thread->IrpList.Flink; entry != &thread->IrpList;
         entry = entry->Flink) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, ThreadListEntry);
        if ((file == nullptr || irp->Tail.Overlay.OriginalFileObject == file) &&
            (key == nullptr || HeldIrpHeader(irp)->host->requestKey == key)) {
            AcquireIrp(HeldIrpHeader(irp));
            irps.push_back(irp);
        }
    }
    return irps;
}

void CancelAndRelease(const std::vector<PIRP>& irps)
{
    for (PIRP irp : irps) {
        IoCancelIrp(irp);
        ReleaseIrp(irp);
    }
}

std::string Describe(PIRP irp)
{
    if (irp->CurrentLocation > irp->StackCount) {
        return "an IRP not sent yet";
    }
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    char text[160];
    std::snprintf(text, sizeof text, "IRP %p (major 0x%02x", static_cast<void*>(irp),
                  location->MajorFunction);
    std::string out = text;
    if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        std::snprintf(text, sizeof text, ", code 0x%08x",
                      unsigned(location->Parameters.DeviceIoControl.IoControlCode));
        out += text;
    }
    out += ")";
    if (location->DeviceObject != nullptr) {
        const UNICODE_STRING& name = location->DeviceObject->DriverObject->DriverName;
        out += " held by ";
        for (size_t i = 0; i < name.Length / sizeof(WCHAR); ++i) {
            out += name.Buffer[i] < 0x80 ? char(name.Buffer[i]) : '?';
        }
    }
    return out;
}

// A buffer for the driver: zeroed, then Input copied in (METHOD_BUFFERED, buffered I/O).
PVOID AllocateSystemBuffer(ULONG length, const void* input, ULONG inputLength)
{
    void* buffer = pool::Allocate(NonPagedPoolNx, length, kSystemBufferTag, nullptr);
    if (buffer != nullptr) {
        std::memset(buffer, 0, length);
        if (input != nullptr && inputLength != 0) {
            std::memcpy(buffer, input, inputLength);
        }
    }
    return buffer;
}

// Direct I/O: an MDL whose system address is the caller's buffer itself.
PMDL DescribeBuffer(PVOID buffer, ULONG length)
{
    auto* mdl = static_cast<PMDL>(pool::Allocate(NonPagedPoolNx, sizeof(MDL), kMdlTag, nullptr));
    if (mdl != nullptr) {
        std::memset(mdl, 0, sizeof(MDL));
        mdl->Size = sizeof(MDL);
        mdl->MdlFlags = MDL_MAPPED_TO_SYSTEM_VA;
        mdl->StartVa = mdl->MappedSystemVa = buffer;
        mdl->ByteCount = length;
    }
    return mdl;
}

// The buffers an IRP is given; freed here unless handed to an IRP.
struct Buffers {
    PVOID system = nullptr;
    PMDL mdl = nullptr;
    bool failed = false;

    ~Buffers()
    {
        if (system != nullptr) {
            pool::Free(system, kSystemBufferTag, nullptr);
        }
        if (mdl != nullptr) {
            pool::Free(mdl, kMdlTag, nullptr);
        }
    }
    // Hands the buffers to Irp: its completion frees them.
    void GiveTo(PIRP irp)
    {
        if (system != nullptr) {
            irp->AssociatedIrp.SystemBuffer = system;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            HeldIrpHeader(irp)->host->freeSystemBuffer = true;
        }
        irp->MdlAddress = mdl;
        system = nullptr;
        mdl = nullptr;
    }
};

// Drops the reference on Top taken for one request.
struct TopDevice {
    PDEVICE_OBJECT device;
    explicit TopDevice(PFILE_OBJECT file) : device(IoGetAttachedDeviceReference(file->DeviceObject))
    {
    }
    ~TopDevice() { DereferenceObject(device); }
};

}  // namespace

NTSTATUS Request::Wait()
{
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return iosb.Status;
}

NTSTATUS Request::WaitSynchronous()
{
    if (returned != STATUS_PENDING && !completed) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "returned 0x%08x; waiting for the completion",
                      unsigned(returned));
        verifier::Warn(verifier::DriverVerifierRule("I/O Verification 0x226",
                                                    "dispatch routine returned without "
                                                    "STATUS_PENDING before completing the IRP"),
                       detail, dispatch);
    }
    NTSTATUS final = Wait();
    return returned == STATUS_PENDING ? final : returned;
}

RequestPtr CompletedRequest(NTSTATUS status)
{
    auto request = std::make_shared<Request>();
    request->returned = status;
    request->iosb.Status = status;
    request->completed = true;
    KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
    return request;
}

PIRP BuildFileIrp(PFILE_OBJECT file, PDEVICE_OBJECT top, UCHAR majorFunction, KPROCESSOR_MODE mode,
                  const RequestPtr& request)
{
    PIRP irp = AllocateIrp(top->StackSize, IrpOrigin::User, nullptr);
    if (irp == nullptr) {
        return nullptr;
    }
    irp->RequestorMode = mode;
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = majorFunction;
    next->FileObject = file;
    bool references = majorFunction != IRP_MJ_CLOSE;
    if (references) {
        ReferenceObject(file);
    }
    // Runs once completion reaches the top, on the completing thread: what the I/O
    // manager's completion APC does in the issuing thread on Windows.
    HeldIrpHeader(irp)->host->requestKey = request->key;
    HeldIrpHeader(irp)->host->finish = [request, file, references](PIRP done) {
        request->iosb = done->IoStatus;
        request->completed = true;
        KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
        if (request->completion) {
            request->completion(*request);
        }
        // Last: leaving the thread's list is what a cancelling or exiting thread waits for,
        // so the request is complete for it by then (a thread's rundown waits for this too,
        // so the thread is still there).
        DequeueThreadIrp(done);
        if (references) {
            DereferenceObject(file);
        }
    };
    return irp;
}

NTSTATUS SendFileIrp(PDEVICE_OBJECT top, PIRP irp, const RequestPtr& request)
{
    request->dispatch = reinterpret_cast<const void*>(
        top->DriverObject->MajorFunction[IoGetNextIrpStackLocation(irp)->MajorFunction]);
    QueueThreadIrp(irp);
    request->returned = CallDriver(top, irp, nullptr);
    return request->returned;
}

NTSTATUS SendFileIrpAndWait(PDEVICE_OBJECT top, PIRP irp, const RequestPtr& request)
{
    SendFileIrp(top, irp, request);
    return request->WaitSynchronous();
}

RequestPtr DeviceIoControlFile(PFILE_OBJECT file, ULONG code, PVOID input, ULONG inputLength,
                               PVOID output, ULONG outputLength, KPROCESSOR_MODE mode,
                               ACCESS_MASK granted, RequestPtr request)
{
    if ((input == nullptr && inputLength != 0) || (output == nullptr && outputLength != 0)) {
        return CompletedRequest(STATUS_ACCESS_VIOLATION);
    }
    ULONG method = METHOD_FROM_CTL_CODE(code);
    Buffers buffers;
    if (method == METHOD_BUFFERED) {
        ULONG length = std::max(inputLength, outputLength);
        if (length != 0) {
            buffers.system = AllocateSystemBuffer(length, input, inputLength);
            buffers.failed = buffers.system == nullptr;
        }
    } else if (method != METHOD_NEITHER) {
        // Direct: the input is buffered, the output buffer described by an MDL.
        if (inputLength != 0) {
            buffers.system = AllocateSystemBuffer(inputLength, input, inputLength);
            buffers.failed = buffers.system == nullptr;
        }
        if (outputLength != 0) {
            buffers.mdl = DescribeBuffer(output, outputLength);
            buffers.failed |= buffers.mdl == nullptr;
        }
    }
    TopDevice top(file);
    if (request == nullptr) {
        request = std::make_shared<Request>();
    }
    PIRP irp = buffers.failed
                   ? nullptr
                   : BuildFileIrp(file, top.device, IRP_MJ_DEVICE_CONTROL, mode, request);
    if (irp == nullptr) {
        return CompletedRequest(STATUS_INSUFFICIENT_RESOURCES);
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    // For IoValidateDeviceIoControlAccess: the handle's rights, not just what the code asks.
    next->Flags = UCHAR(((granted & FILE_READ_DATA) ? SL_READ_ACCESS_GRANTED : 0) |
                        ((granted & FILE_WRITE_DATA) ? SL_WRITE_ACCESS_GRANTED : 0));
    next->Parameters.DeviceIoControl.Type3InputBuffer = method == METHOD_NEITHER ? input : nullptr;
    irp->UserBuffer = output;
    buffers.GiveTo(irp);
    if (method == METHOD_BUFFERED && outputLength != 0) {
        IrpHost& host = *HeldIrpHeader(irp)->host;
        host.outputBuffer = output;
        host.outputLength = outputLength;
        irp->Flags |= IRP_INPUT_OPERATION;
    }
    SendFileIrp(top.device, irp, request);
    return request;
}

RequestPtr ReadWriteFile(PFILE_OBJECT file, UCHAR majorFunction, PVOID buffer, ULONG length,
                         KPROCESSOR_MODE mode)
{
    if (buffer == nullptr && length != 0) {
        return CompletedRequest(STATUS_ACCESS_VIOLATION);
    }
    bool read = majorFunction == IRP_MJ_READ;
    TopDevice top(file);
    Buffers buffers;
    if ((top.device->Flags & DO_BUFFERED_IO) && length != 0) {
        buffers.system = AllocateSystemBuffer(length, read ? nullptr : buffer, length);
        buffers.failed = buffers.system == nullptr;
    } else if ((top.device->Flags & DO_DIRECT_IO) && length != 0) {
        buffers.mdl = DescribeBuffer(buffer, length);
        buffers.failed = buffers.mdl == nullptr;
    }
    auto request = std::make_shared<Request>();
    PIRP irp =
        buffers.failed ? nullptr : BuildFileIrp(file, top.device, majorFunction, mode, request);
    if (irp == nullptr) {
        return CompletedRequest(STATUS_INSUFFICIENT_RESOURCES);
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Read.Length = length;  // Write has the same layout
    irp->UserBuffer = buffer;
    irp->Flags |= read ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
    if (read && buffers.system != nullptr) {
        IrpHost& host = *HeldIrpHeader(irp)->host;
        host.outputBuffer = buffer;
        host.outputLength = length;
        irp->Flags |= IRP_INPUT_OPERATION;
    }
    buffers.GiveTo(irp);
    SendFileIrp(top.device, irp, request);
    return request;
}

void CancelFileIo(PFILE_OBJECT file, std::chrono::milliseconds limit)
{
    _ETHREAD* self = Self();
    std::vector<PIRP> irps = TakeThreadIrps(self, file);
    for (PIRP irp : irps) {
        IoCancelIrp(irp);
    }
    // Our references keep each IRP readable while we look at its thread-list link; the
    // caller issues nothing meanwhile, so only the cancelled requests are waited for.
    auto completed = [&irps] {
        return std::all_of(irps.begin(), irps.end(),
                           [](PIRP irp) { return ke::ListEmpty(&irp->ThreadListEntry); });
    };
    std::string detail;
    {
        tsan::HiddenLock lock(gThreadIrpLock);
        if (!gThreadIrpsChanged.wait_for(lock.Host(), limit, completed)) {
            for (PIRP irp : irps) {
                if (!ke::ListEmpty(&irp->ThreadListEntry)) {
                    detail += (detail.empty() ? "" : "; ") + Describe(irp);
                }
            }
        } else {
            tsan::Acquire(&self->IrpList);  // the completions happened before our return
        }
    }
    for (PIRP irp : irps) {
        ReleaseIrp(irp);
    }
    if (!detail.empty()) {
        char limitText[64];
        std::snprintf(limitText, sizeof limitText, " still pending %lld ms after cancellation",
                      static_cast<long long>(limit.count()));
        verifier::Warn("cancelled IRP not completed at CancelIo (the caller would wait on "
                       "Windows; it goes on without it)",
                       detail + limitText);
    }
}

size_t CancelProcessFileIo(ps::Process& process, PFILE_OBJECT file, const void* key)
{
    std::vector<PIRP> irps;
    {
        // Held while the lists are read, so that none of the threads can leave meanwhile.
        std::lock_guard threads(process.ThreadLock());
        for (PETHREAD thread : process.Threads()) {
            std::vector<PIRP> more = TakeThreadIrps(thread, file, key);
            irps.insert(irps.end(), more.begin(), more.end());
        }
    }
    CancelAndRelease(irps);
    return irps.size();
}

bool RundownThreadIo(PETHREAD thread, std::chrono::milliseconds limit)
{
    CancelAndRelease(TakeThreadIrps(thread, nullptr));
    tsan::HiddenLock lock(gThreadIrpLock);
    if (gThreadIrpsChanged.wait_for(lock.Host(), limit,
                                    [thread] { return ke::ListEmpty(&thread->IrpList); })) {
        // Thread exit comes after the completions it waited for, as their APCs ran in it.
        tsan::Acquire(&thread->IrpList);
        return true;
    }
    std::string detail;
    while (!ke::ListEmpty(&thread->IrpList)) {
        PIRP irp = CONTAINING_RECORD(thread->IrpList.Flink, IRP, ThreadListEntry);
        detail += (detail.empty() ? "" : "; ") + Describe(irp);
        ke::Unlink(&irp->ThreadListEntry);
        irp->Tail.Overlay.Thread = nullptr;
    }
    lock.unlock();
    char limitText[64];
    std::snprintf(limitText, sizeof limitText, " still pending %lld ms after cancellation",
                  static_cast<long long>(limit.count()));
    verifier::Warn("cancelled IRP not completed at thread exit (the thread would hang on "
                   "Windows; the IRP is disassociated from it)",
                   detail + limitText);
    return false;
}

}  // namespace winsim::io
