// File objects and the requests the I/O manager builds for them: opens (IRP_MJ_CREATE),
// the last handle's IRP_MJ_CLEANUP, the last reference's IRP_MJ_CLOSE, and the I/O system
// services user mode calls (device I/O control, read, write, cancel).
//
// A file object's lifetime: OpenFile creates it with one reference and sends the create;
// each handle holds a reference (FileHandle), and so does every request in progress on
// it. The last handle closed sends IRP_MJ_CLEANUP; the last reference sends IRP_MJ_CLOSE
// and frees the object, at once when that happens at PASSIVE_LEVEL with APCs enabled,
// else on the system worker (a close must not run inside the completing driver's locks).
//
// Every request is queued on its issuing thread's IRP list (IRP.ThreadListEntry), which
// is how CancelIo finds the caller's requests and how thread exit finds what to cancel.
#pragma once

#include <chrono>
#include <functional>

#include "io/iomgr.h"
#include "ob/object.h"

namespace winsim::ps {
class Process;
}

namespace winsim::io {

// Host state of a file object; guarded by nothing: written before the object is shared.
struct FileInfo {
    std::atomic<LONG> handles{0};  // open handles; the last one's close sends IRP_MJ_CLEANUP
    bool opened = false;           // IRP_MJ_CREATE succeeded, so IRP_MJ_CLOSE is owed
    ACCESS_MASK granted = 0;       // access granted at the open
    std::u16string name;           // the device's name and the rest of the opened name
    bool synchronous = false;      // opened for synchronous I/O (Win32: no FILE_FLAG_OVERLAPPED)
};
FileInfo& FileInfoOf(PFILE_OBJECT file);

// What a handle to a file object refers to: holds one reference on the file object.
class FileHandle final : public ob::Object {
public:
    explicit FileHandle(PFILE_OBJECT file);  // takes over one of the caller's references
    ~FileHandle() override;
    std::string_view TypeName() const override { return "File"; }
    std::string Name() const override;
    void HandleClosed() override;
    PFILE_OBJECT File() const { return file_; }

private:
    PFILE_OBJECT file_;
};

// One request in progress: what its issuer waits on. Completion fills Iosb, then sets
// Completed and Done.
struct Request {
    KEVENT done;  // a notification event
    IO_STATUS_BLOCK iosb{};
    std::atomic<bool> completed{false};
    // What the service hands its caller, as Windows does: the dispatch routine's return
    // value, so STATUS_PENDING when the driver pended the request however soon it then
    // completed (an overlapped caller sees that); IoStatus.Status is only in Iosb. Written
    // by the issuing thread once the dispatch routine returned.
    NTSTATUS returned = STATUS_PENDING;
    const void* dispatch = nullptr;  // the top driver's dispatch routine, for reports
    // Set by the sender before the request goes out: what identifies it to a cancellation of
    // one request (the Win32 caller's OVERLAPPED), and what runs on the completing thread
    // once Iosb, Completed and Done are set, before the request leaves its thread's list.
    const void* key = nullptr;
    std::function<void(const Request&)> completion;

    Request() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
    // A kernel wait until completion; IoStatus.Status.
    NTSTATUS Wait();
    // What a synchronous caller gets: Returned, or IoStatus.Status when the driver pended
    // the request. It waits for completion either way (the caller's buffers must outlive
    // the request); a request returned without STATUS_PENDING yet not completed is
    // reported as Driver Verifier would.
    NTSTATUS WaitSynchronous();
};
using RequestPtr = std::shared_ptr<Request>;
RequestPtr CompletedRequest(NTSTATUS status);  // a request that failed before any IRP

struct OpenParameters {
    std::u16string_view name;  // absolute, in the object namespace
    ACCESS_MASK desiredAccess;
    KPROCESSOR_MODE mode;  // UserMode opens are always checked against the device's DACL
    ULONG attributes;      // OBJ_FORCE_ACCESS_CHECK checks a KernelMode open too
    ULONG shareAccess;
    ULONG options;
};
// Resolves the name to a device, checks access, creates the file object and sends
// IRP_MJ_CREATE to the top of the device's stack. On success *File carries one reference
// for the caller; on failure nothing is left behind (and no IRP_MJ_CLOSE is sent).
NTSTATUS OpenFile(const OpenParameters& parameters, PFILE_OBJECT* file, ACCESS_MASK* granted);
// Inserts a handle for File, taking over the caller's reference (dropped on failure).
NTSTATUS InsertFileHandle(PFILE_OBJECT file, ACCESS_MASK granted, bool kernelHandle,
                          HANDLE* handle);

// Builds an IRP for the top of File's stack (Top, referenced by the caller), origin User.
// It holds a reference on File until it completes, except IRP_MJ_CLOSE, which is sent
// once no reference is left. Null when out of memory.
PIRP BuildFileIrp(PFILE_OBJECT file, PDEVICE_OBJECT top, UCHAR majorFunction, KPROCESSOR_MODE mode,
                  const RequestPtr& request);
// Queues Irp on the calling thread's IRP list and sends it to Top; records the dispatch's
// status in Request (Returned) and returns it.
NTSTATUS SendFileIrp(PDEVICE_OBJECT top, PIRP irp, const RequestPtr& request);
// Sends Irp and waits for it: what a synchronous caller gets (Request::WaitSynchronous).
NTSTATUS SendFileIrpAndWait(PDEVICE_OBJECT top, PIRP irp, const RequestPtr& request);

// The I/O system services: build the IRP for the top of File's stack, send it, and hand
// back the request (already complete when the driver did not pend it). A device control
// records in its stack location what Granted (the sender's handle's access) allows.
// Request, when given, is the caller's record to fill (its Key and Completion set).
RequestPtr DeviceIoControlFile(PFILE_OBJECT file, ULONG code, PVOID input, ULONG inputLength,
                               PVOID output, ULONG outputLength, KPROCESSOR_MODE mode,
                               ACCESS_MASK granted, RequestPtr request = nullptr);
RequestPtr ReadWriteFile(PFILE_OBJECT file, UCHAR majorFunction, PVOID buffer, ULONG length,
                         KPROCESSOR_MODE mode);
// Cancels the calling thread's requests on File (NtCancelIoFile) and returns once they have
// completed, so the caller may then reuse their buffers; waits at most Limit (real time), then
// reports the requests still pending loudly and returns.
void CancelFileIo(PFILE_OBJECT file, std::chrono::milliseconds limit);
// Cancels the requests every thread of Process sent on File (NtCancelIoFileEx), or only
// those whose Request::Key is Key when given; does not wait for them. Returns how many it
// found still pending.
size_t CancelProcessFileIo(ps::Process& process, PFILE_OBJECT file, const void* key = nullptr);
// Thread rundown: cancels every request Thread still has pending and waits up to Limit
// (real time) for them to complete. Requests still pending then are reported loudly and
// disassociated from the thread (as the real I/O manager does after its own limit).
// Returns whether everything completed in time.
bool RundownThreadIo(PETHREAD thread, std::chrono::milliseconds limit);

// Runs Work on the system worker thread (started on first use).
void QueueSystemWork(std::function<void()> work);

}  // namespace winsim::io
