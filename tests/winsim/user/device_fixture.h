// A host-side test driver with one named device (\Device\<Name>, linked from
// \DosDevices\<Name>) that user-mode tests open. It records every request it sees and
// answers the I/O control codes below; pended requests wait in a cancel-safe queue.
#pragma once

#include <gtest/gtest.h>

#include <ntddk.h>
#include <wdmsec.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "winsim/io.h"

namespace winsim::testing {

// Copies the input to the output and returns its length.
inline constexpr ULONG kEcho =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Queued (cancel-safe) until the test completes it or it is cancelled.
inline constexpr ULONG kPend =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Fills the whole output with 'o' and says STATUS_BUFFER_OVERFLOW.
inline constexpr ULONG kOverflow =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Records the raw pointers it is given and succeeds.
inline constexpr ULONG kNeither =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_NEITHER, FILE_ANY_ACCESS);
// Needs a handle opened for writing.
inline constexpr ULONG kNeedsWrite =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_WRITE_ACCESS);
// Held without a cancel routine: cancellation cannot reach it.
inline constexpr ULONG kHold =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Handled by the test's own routine (TestDevice::scripted).
inline constexpr ULONG kScripted =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS);

// One request as the driver saw it at dispatch.
struct Seen {
    UCHAR major;
    ULONG code;  // I/O control code, or 0
    KPROCESSOR_MODE mode;
    PEPROCESS process;          // PsGetCurrentProcess in the dispatch routine
    ACCESS_MASK desiredAccess;  // IRP_MJ_CREATE: SecurityContext->DesiredAccess
    PFILE_OBJECT file;
    PVOID systemBuffer;
    PVOID userBuffer;
    PVOID type3Input;
    PMDL mdl;
    std::u16string fileName;  // IRP_MJ_CREATE: the file object's FileName
};

class TestDevice {
public:
    // Sddl null: a plain IoCreateDevice; else IoCreateDeviceSecure with it.
    explicit TestDevice(std::u16string name, const UNICODE_STRING* sddl = nullptr,
                        ULONG ioFlags = DO_BUFFERED_IO, BOOLEAN exclusive = FALSE)
        : driver_("usertest"), name_(std::move(name))
    {
        for (PDRIVER_DISPATCH& routine : driver_.Object()->MajorFunction) {
            routine = &TestDevice::Dispatch;
        }
        IoCsqInitializeEx(&csq_.csq, CsqInsert, CsqRemove, CsqPeek, CsqAcquire, CsqRelease,
                          CsqCompleteCanceled);
        std::u16string deviceName = u"\\Device\\" + name_;
        UNICODE_STRING dn = Counted(deviceName);
        NTSTATUS status =
            sddl == nullptr
                ? IoCreateDevice(driver_.Object(), sizeof(TestDevice*), &dn, FILE_DEVICE_UNKNOWN, 0,
                                 exclusive, &device_)
                : IoCreateDeviceSecure(driver_.Object(), sizeof(TestDevice*), &dn,
                                       FILE_DEVICE_UNKNOWN, 0, exclusive, sddl, nullptr, &device_);
        EXPECT_EQ(status, STATUS_SUCCESS) << "creating the test device";
        if (device_ == nullptr) {
            return;
        }
        *static_cast<TestDevice**>(device_->DeviceExtension) = this;
        device_->Flags |= ioFlags;
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
        link_ = u"\\DosDevices\\" + name_;
        UNICODE_STRING ln = Counted(link_);
        EXPECT_EQ(IoCreateSymbolicLink(&ln, &dn), STATUS_SUCCESS);
    }

    ~TestDevice()
    {
        if (device_ != nullptr) {
            UNICODE_STRING ln = Counted(link_);
            IoDeleteSymbolicLink(&ln);
            IoDeleteDevice(device_);
        }
    }

    PDEVICE_OBJECT Device() { return device_; }
    std::u16string Win32Name() const { return u"\\\\.\\" + name_; }

    std::vector<Seen> Requests()
    {
        std::lock_guard lock(logLock_);
        return seen_;
    }
    // The major functions in arrival order.
    std::vector<UCHAR> Majors()
    {
        std::vector<UCHAR> majors;
        for (const Seen& s : Requests()) {
            majors.push_back(s.major);
        }
        return majors;
    }
    // The next pended request (kPend), removed from the queue; null when none is left.
    PIRP TakePended() { return IoCsqRemoveNextIrp(&csq_.csq, nullptr); }
    size_t PendedCount()
    {
        KIRQL irql;
        KeAcquireSpinLock(&queueLock_, &irql);
        size_t n = queue_.size();
        KeReleaseSpinLock(&queueLock_, irql);
        return n;
    }
    // The next held request (kHold).
    PIRP TakeHeld()
    {
        std::lock_guard lock(logLock_);
        if (held_.empty()) {
            return nullptr;
        }
        PIRP irp = held_.front();
        held_.erase(held_.begin());
        return irp;
    }

    // What IRP_MJ_CREATE completes with.
    NTSTATUS createStatus = STATUS_SUCCESS;
    // What kScripted does: the dispatch routine's whole work on the IRP and its result.
    std::function<NTSTATUS(PIRP)> scripted;

    static void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
    {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

private:
    static UNICODE_STRING Counted(std::u16string& s)
    {
        auto bytes = USHORT(s.size() * sizeof(WCHAR));
        return UNICODE_STRING{bytes, bytes, reinterpret_cast<PWCH>(s.data())};
    }

    static TestDevice* Of(PDEVICE_OBJECT device)
    {
        return *static_cast<TestDevice**>(device->DeviceExtension);
    }

    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
    {
        TestDevice& self = *Of(device);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        Seen seen{stack->MajorFunction,
                  0,
                  irp->RequestorMode,
                  PsGetCurrentProcess(),
                  0,
                  stack->FileObject,
                  irp->AssociatedIrp.SystemBuffer,
                  irp->UserBuffer,
                  nullptr,
                  irp->MdlAddress,
                  {}};
        if (stack->MajorFunction == IRP_MJ_CREATE) {
            seen.desiredAccess = stack->Parameters.Create.SecurityContext->DesiredAccess;
            const UNICODE_STRING& name = stack->FileObject->FileName;
            if (name.Length != 0) {
                seen.fileName.assign(reinterpret_cast<const char16_t*>(name.Buffer),
                                     name.Length / sizeof(WCHAR));
            }
        }
        if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
            seen.code = stack->Parameters.DeviceIoControl.IoControlCode;
            seen.type3Input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
        }
        {
            std::lock_guard lock(self.logLock_);
            self.seen_.push_back(seen);
        }
        switch (stack->MajorFunction) {
        case IRP_MJ_CREATE:
            Complete(irp, self.createStatus, 0);
            return self.createStatus;
        case IRP_MJ_DEVICE_CONTROL:
            return self.Control(irp, stack);
        case IRP_MJ_READ:
        case IRP_MJ_WRITE:
            return self.Transfer(irp, stack);
        default:
            Complete(irp, STATUS_SUCCESS, 0);
            return STATUS_SUCCESS;
        }
    }

    NTSTATUS Control(PIRP irp, PIO_STACK_LOCATION stack)
    {
        ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
        ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
        switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case kEcho: {
            ULONG n = in < out ? in : out;  // the system buffer holds the input already
            Complete(irp, STATUS_SUCCESS, n);
            return STATUS_SUCCESS;
        }
        case kPend:
            if (IoCsqInsertIrpEx(&csq_.csq, irp, nullptr, nullptr) != STATUS_SUCCESS) {
                Complete(irp, STATUS_UNSUCCESSFUL, 0);
                return STATUS_UNSUCCESSFUL;
            }
            return STATUS_PENDING;
        case kHold: {
            IoMarkIrpPending(irp);
            std::lock_guard lock(logLock_);
            held_.push_back(irp);
            return STATUS_PENDING;
        }
        case kScripted:
            return scripted(irp);
        case kOverflow:
            std::memset(irp->AssociatedIrp.SystemBuffer, 'o', out);
            Complete(irp, STATUS_BUFFER_OVERFLOW, out);
            return STATUS_BUFFER_OVERFLOW;
        default:
            Complete(irp, STATUS_SUCCESS, 0);
            return STATUS_SUCCESS;
        }
    }

    // Reads fill the buffer with 'r'; writes count what they were given.
    NTSTATUS Transfer(PIRP irp, PIO_STACK_LOCATION stack)
    {
        ULONG length = stack->Parameters.Read.Length;
        PVOID buffer = irp->AssociatedIrp.SystemBuffer;
        if (irp->MdlAddress != nullptr) {
            buffer = irp->MdlAddress->MappedSystemVa;
        } else if (buffer == nullptr) {
            buffer = irp->UserBuffer;
        }
        if (stack->MajorFunction == IRP_MJ_READ) {
            std::memset(buffer, 'r', length);
        } else {
            std::lock_guard lock(logLock_);
            written_.assign(static_cast<char*>(buffer), length);
        }
        Complete(irp, STATUS_SUCCESS, length);
        return STATUS_SUCCESS;
    }

public:
    std::string Written()
    {
        std::lock_guard lock(logLock_);
        return written_;
    }

private:
    // The cancel-safe queue: a list under a spin lock.
    static TestDevice* OfQueue(PIO_CSQ csq) { return CONTAINING_RECORD(csq, OwnedCsq, csq)->owner; }
    static NTSTATUS CsqInsert(PIO_CSQ csq, PIRP irp, PVOID)
    {
        OfQueue(csq)->queue_.push_back(irp);
        return STATUS_SUCCESS;
    }
    static void CsqRemove(PIO_CSQ csq, PIRP irp)
    {
        auto& q = OfQueue(csq)->queue_;
        q.erase(std::find(q.begin(), q.end(), irp));
    }
    static PIRP CsqPeek(PIO_CSQ csq, PIRP after, PVOID)
    {
        auto& q = OfQueue(csq)->queue_;
        auto it = after == nullptr ? q.begin() : std::find(q.begin(), q.end(), after) + 1;
        return it == q.end() ? nullptr : *it;
    }
    static void CsqAcquire(PIO_CSQ csq, PKIRQL irql)
    {
        KeAcquireSpinLock(&OfQueue(csq)->queueLock_, irql);
    }
    static void CsqRelease(PIO_CSQ csq, KIRQL irql)
    {
        KeReleaseSpinLock(&OfQueue(csq)->queueLock_, irql);
    }
    static void CsqCompleteCanceled(PIO_CSQ, PIRP irp) { Complete(irp, STATUS_CANCELLED, 0); }

    winsim::io::DriverHolder driver_;
    std::u16string name_;
    std::u16string link_;
    PDEVICE_OBJECT device_ = nullptr;
    // The queue's routines get only the IO_CSQ; a standard-layout holder leads back to us.
    struct OwnedCsq {
        IO_CSQ csq;
        TestDevice* owner;
    };
    OwnedCsq csq_{{}, this};
    KSPIN_LOCK queueLock_ = 0;
    std::vector<PIRP> queue_;  // under queueLock_
    std::mutex logLock_;
    std::vector<Seen> seen_;  // under logLock_
    std::vector<PIRP> held_;  // under logLock_
    std::string written_;     // under logLock_
};

}  // namespace winsim::testing
