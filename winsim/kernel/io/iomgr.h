// Internal records of the simulated I/O manager.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common.h"
#include "spin_mutex.h"

namespace winsim::se {
struct Descriptor;
}

namespace winsim::io {

// Every object the I/O manager hands out (device and file objects) is preceded in memory
// by this header, as real objects are by their object header: it carries the reference
// count and how to destroy the object when the count drops to zero.
struct ObjectHeader {
    static constexpr ULONG kMagic = 0x4A424F57;  // "WOBJ"
    ULONG magic;
    CSHORT type;  // IO_TYPE_DEVICE, IO_TYPE_FILE
    std::atomic<LONG_PTR> references;
    void (*destroy)(ObjectHeader* header);
    // When set, called instead of deleting the object once the last reference is gone; it
    // deletes the object itself (DeleteObject), possibly later (file objects send
    // IRP_MJ_CLOSE first, and not from inside a lock or above PASSIVE_LEVEL).
    void (*lastReference)(ObjectHeader* header);
    void* host;  // C++ state of the object, owned by the header
    // When set (by the destroy routine), called with FreedContext once the object's memory is
    // back in the pool, so that whoever it tells sees no block of the object left.
    void (*freed)(void* context);
    void* freedContext;
};

// Allocates an object body of Size bytes (zeroed) behind a header, charged to Caller.
void* AllocateObject(CSHORT type, size_t size, void (*destroy)(ObjectHeader*), const void* caller);
ObjectHeader* HeaderOf(const void* object,
                       const void* caller = nullptr);  // bug-checks on anything else
void* BodyOf(ObjectHeader* header);
void ReferenceObject(const void* object, const void* caller = nullptr);
void DereferenceObject(const void* object, const void* caller = nullptr);
// Runs the destroy routine and frees the object's memory.
void DeleteObject(ObjectHeader* header);

// Host state of a device object.
struct DeviceInfo {
    std::u16string name;  // "\Device\X", or empty
    bool deleted = false;
    // Applied by IoCreateDeviceSecure before the device is handed out; null admits everybody.
    std::shared_ptr<const se::Descriptor> security;
    bool heldForUpper = false;  // deleted while a device was attached above it (see IoDeleteDevice)
    bool counted = false;       // among its driver's live devices (LiveDeviceCount)
};
DeviceInfo& InfoOf(PDEVICE_OBJECT device);
// IoCreateDevice on behalf of Caller (charged its pool); IoCreateDeviceSecure shares it.
NTSTATUS CreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize,
                      PUNICODE_STRING deviceName, DEVICE_TYPE deviceType,
                      ULONG deviceCharacteristics, BOOLEAN exclusive, PDEVICE_OBJECT* deviceObject,
                      const void* caller);
PDEVICE_OBJECT FindNamedDevice(const std::u16string& name);  // not referenced

// What the I/O manager does when a DriverEntry succeeds: the devices the driver created
// in it are ready, so their DO_DEVICE_INITIALIZING flag goes (AddDevice clears its own);
// dispatch entries the driver left NULL get the invalid-request routine, and the object is
// marked initialized (and legacy when the driver gave no AddDevice routine).
void FinishDriverInitialization(PDRIVER_OBJECT driver);
// Device objects of Driver whose memory is still there (created, and not yet freed once
// deleted and let go of by everything that referenced it).
size_t LiveDeviceCount(PDRIVER_OBJECT driver);
// Whether a device object of Driver is still referenced by an open (a file object, which
// every request in progress on it holds too).
bool DriverDevicesReferenced(PDRIVER_OBJECT driver);

// Unloading a driver whose devices are still referenced waits for the references: until
// then its devices refuse new opens, and once the last one goes Unload runs on the system
// worker. Returns false, registering nothing, when nothing is referenced (the caller
// unloads at once).
bool DeferUnloadWhileReferenced(PDRIVER_OBJECT driver, std::function<void()> unload);
bool UnloadPending(PDRIVER_OBJECT driver);
// A file object let go of one of Driver's devices (its ReferenceCount dropped to zero):
// starts a waiting unload of Driver when none of its devices is referenced any more.
void DeviceUnreferenced(PDRIVER_OBJECT driver);

// Where an IRP came from decides what happens when its completion runs to the end.
enum class IrpOrigin { Driver, Threaded, User };
enum class IrpState : int { Allocated, InDriver, Completing, Completed, Freed };

struct IrpHost {
    IrpOrigin origin = IrpOrigin::Driver;
    // METHOD_BUFFERED and buffered reads: the caller's output buffer the system buffer is
    // copied back to when the request completes.
    PVOID outputBuffer = nullptr;
    ULONG outputLength = 0;
    bool freeSystemBuffer = false;
    const void* requestKey = nullptr;  // a user request's Request::Key
    // Called once when completion runs to the end (threaded and user IRPs).
    std::function<void(PIRP)> finish;
    // Bookkeeping by stack location (bit = location number) for the checks made when a
    // dispatch routine returns and when completion passes its location: which dispatch
    // routines returned STATUS_PENDING, which locations completion found marked pending,
    // which it has passed and with what IoStatus.Status, and which were left unmarked by
    // the completion routine below them although PendingReturned was set. A routine may
    // return before or after the completion passes its location, so both sides check
    // under this lock. A dispatch starts its location's record afresh. Hidden from
    // ThreadSanitizer (tsan.h): on Windows nothing orders a dispatch routine's return
    // against the IRP's completion, and a driver that touches an IRP it passed on races.
    SpinMutex pendingLock;
    uint64_t returnedPending = 0;
    uint64_t markedPending = 0;
    uint64_t passed = 0;
    uint64_t pendingDropped = 0;
    NTSTATUS statusPassed[64] = {};
    const void* pendingDroppedBy[64] = {};  // the completion routine that dropped it
};

// Precedes every IRP in memory (IRP, then its stack locations, follow it).
struct IrpHeader {
    static constexpr ULONG kMagic = 0x50524957;  // "WIRP"
    ULONG magic;
    // Owner's reference plus one per IoCallDriver in progress. Taken relaxed and dropped
    // with release, the last drop acquiring: only the free is ordered after every holder,
    // not a completion after the dispatch routine that passed the IRP on (AcquireIrp).
    std::atomic<int> references;
    std::atomic<IrpState> state;
    IrpHost* host;
};

// The header of an IRP a driver handed in: checked to be a live IRP (bug check if not).
IrpHeader* IrpHeaderOf(PIRP irp, const void* caller);
// The header of an IRP the I/O manager holds a reference to itself (one it just built, or
// one it is completing or releasing): no check, it cannot have been freed.
IrpHeader* HeldIrpHeader(PIRP irp);
void AcquireIrp(IrpHeader* header);  // one more reference
// Allocates an IRP with StackSize locations, charged to Caller.
PIRP AllocateIrp(CCHAR stackSize, IrpOrigin origin, const void* caller);
void ReleaseIrp(PIRP irp);  // drops one reference; frees the IRP at zero

// IoCallDriver and IoCompleteRequest, for requests the I/O manager builds itself.
NTSTATUS CallDriver(PDEVICE_OBJECT device, PIRP irp, const void* caller);
void CompleteRequest(PIRP irp, const void* caller);

// The default dispatch routine: completes the request with STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT device, PIRP irp);

// Device objects whose extension holds a remove lock with holds still outstanding.
void CheckRemoveLocksReleased(PDEVICE_OBJECT device, size_t extensionSize, const void* caller);
// Forgets the remove locks of an extension whose memory goes (the device's last reference).
void ForgetRemoveLocks(const void* extension, size_t extensionSize);

}  // namespace winsim::io
