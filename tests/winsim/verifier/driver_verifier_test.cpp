// Where the simulated kernel is stricter than a free build of Windows because it plays
// Driver Verifier, its report says so and names the verifier check it stands for.
#include <gtest/gtest.h>

#include <functional>

#include "winsim/io/stack_fixture.h"

namespace {

using winsim::testing::DeviceStack;
using winsim::testing::SyncRequest;

// Passes the request down with a completion routine that lets completion go on without
// carrying the pending state up (it should call IoMarkIrpPending when PendingReturned).
NTSTATUS ForgetPending(PDEVICE_OBJECT, PIRP, PVOID)
{
    return STATUS_SUCCESS;
}

// A two-device stack whose bottom pends the request, then completes it from the test.
void PendBelowAndComplete(const std::function<NTSTATUS(DeviceStack&, PIRP)>& upper)
{
    DeviceStack stack({"bus", "filter"});
    PIRP held = nullptr;
    stack[0].dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    };
    stack[1].dispatch = [&](PDEVICE_OBJECT, PIRP irp) { return upper(stack, irp); };
    SyncRequest request(stack.Top().device);
    IoCallDriver(stack.Top().device, request.irp);
    held->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(held, IO_NO_INCREMENT);
}

// One device whose dispatch routine completes the request with Completed and returns
// Returned.
void CompleteAndReturn(NTSTATUS completed, NTSTATUS returned)
{
    DeviceStack stack({"bus"});
    stack[0].dispatch = [=](PDEVICE_OBJECT, PIRP irp) {
        irp->IoStatus.Status = completed;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return returned;
    };
    SyncRequest request(stack[0].device);
    IoCallDriver(stack[0].device, request.irp);
}

struct Rule {
    const char* name;
    std::function<void()> breakIt;
    const char* report;  // the bug check, then the rule line
};

class DriverVerifierDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DriverVerifierDeathTest, EachCheckAFreeBuildSkipsNamesTheVerifierRule)
{
    const Rule rules[] = {
        {"lowering the IRQL with KeRaiseIrql",
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeRaiseIrql(PASSIVE_LEVEL, &old);
         },
         "STOP 0x000000C4 \\(DRIVER_VERIFIER_DETECTED_VIOLATION\\)\n.*rule: Driver Verifier "
         "\\(IRQL checking, 0xC4/0x30\\): KeRaiseIrql to a lower IRQL\n.*parameters: 0x30, 0x2, "
         "0x0"},
        {"an executive resource outside a critical region",
         [] {
             ERESOURCE resource;
             ExInitializeResourceLite(&resource);
             ExAcquireResourceExclusiveLite(&resource, TRUE);
         },
         "STOP 0x000000C4 \\(DRIVER_VERIFIER_DETECTED_VIOLATION\\)\n.*rule: Driver Verifier "
         "\\(0xC4/0x37\\): ExAcquireResourceExclusiveLite outside a critical region"},
        {"completing with STATUS_PENDING",
         [] { CompleteAndReturn(STATUS_PENDING, STATUS_PENDING); },
         "STOP 0x000000C9 \\(DRIVER_VERIFIER_IOMANAGER_VIOLATION\\)\n.*rule: Driver Verifier "
         "\\(I/O Verification 0x06\\): IRP completed with STATUS_PENDING"},
        {"a completion routine not carrying the pending state up",
         [] {
             PendBelowAndComplete([](DeviceStack& stack, PIRP irp) {
                 IoCopyCurrentIrpStackLocationToNext(irp);
                 IoSetCompletionRoutine(irp, ForgetPending, nullptr, TRUE, TRUE, TRUE);
                 return IoCallDriver(stack[1].lower, irp);
             });
         },
         "DRIVER_VERIFIER_IOMANAGER_VIOLATION.*\n.*rule: Driver Verifier \\(I/O Verification "
         "0x228\\): completion routine did not mark the IRP pending although PendingReturned "
         "was set\n.*parameters: 0x228,"},
        {"returning STATUS_PENDING without marking the IRP",
         [] {
             DeviceStack stack({"bus"});
             PIRP held = nullptr;
             stack[0].dispatch = [&held](PDEVICE_OBJECT, PIRP irp) {
                 held = irp;
                 return STATUS_PENDING;
             };
             SyncRequest request(stack[0].device);
             IoCallDriver(stack[0].device, request.irp);
             held->IoStatus.Status = STATUS_SUCCESS;
             IoCompleteRequest(held, IO_NO_INCREMENT);
         },
         "DRIVER_VERIFIER_IOMANAGER_VIOLATION.*\n.*rule: Driver Verifier \\(I/O Verification "
         "0x23D\\): dispatch routine returned STATUS_PENDING without marking the IRP pending"},
        {"returning another status than the IRP was completed with",
         [] { CompleteAndReturn(STATUS_SUCCESS, STATUS_UNSUCCESSFUL); },
         "DRIVER_VERIFIER_IOMANAGER_VIOLATION.*\n.*rule: Driver Verifier \\(I/O Verification "
         "0x224\\): dispatch routine returned 0xC0000001 but completed the IRP with "
         "IoStatus.Status 0x00000000"},
    };
    for (const Rule& rule : rules) {
        EXPECT_DEATH(rule.breakIt(), rule.report) << rule.name;
    }
}

}  // namespace
