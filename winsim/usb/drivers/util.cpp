// Helpers the simulated USB drivers share: the send-and-wait pattern, selecting a device's
// configuration, PnP answers, passing requests down, and the PnP manager's routines they
// call.
#include <atomic>
#include <cstring>

#include "drivers/drivers.h"
#include "text.h"

namespace winsim::usb {
namespace {

constexpr ULONG kStringTag = 0x53425355;     // "USBS"
constexpr ULONG kRelationsTag = 0x52425355;  // "USBR"

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS SubmitUrbSync(PDEVICE_OBJECT target, PURB urb, std::optional<LONGLONG> timeout)
{
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, target, nullptr, 0,
                                             nullptr, 0, TRUE, &event, &iosb);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(target, irp);
    if (status == STATUS_PENDING) {
        LARGE_INTEGER wait;
        wait.QuadPart = timeout ? -*timeout : 0;
        if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE,
                                  timeout ? &wait : nullptr) == STATUS_TIMEOUT) {
            // The IRP is ours until the event is set: cancelling it is safe.
            IoCancelIrp(irp);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
        status = iosb.Status;
    }
    return status;
}

NTSTATUS PipeTransfer(PDEVICE_OBJECT lower, USBD_PIPE_HANDLE pipe, PVOID data, ULONG length,
                      bool in, ULONG* transferred, USBD_STATUS* usbd,
                      std::optional<LONGLONG> timeout)
{
    URB urb{};
    UsbBuildInterruptOrBulkTransferRequest(
        &urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, data, nullptr, length,
        (in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT) | USBD_SHORT_TRANSFER_OK,
        nullptr);
    NTSTATUS status = SubmitUrbSync(lower, &urb, timeout);
    *transferred = urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (usbd != nullptr) {
        *usbd = urb.UrbHeader.Status;
    }
    return status;
}

USBD_PIPE_HANDLE FindPipe(PURB select, USBD_PIPE_TYPE type, bool in,
                          std::optional<UCHAR> interfaceClass)
{
    auto* info = &select->UrbSelectConfiguration.Interface;
    auto* end = reinterpret_cast<PUCHAR>(select) + select->UrbHeader.Length;
    for (; reinterpret_cast<PUCHAR>(info) < end && info->Length != 0;
         info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) +
                                                              info->Length)) {
        if (interfaceClass && info->Class != *interfaceClass) {
            continue;
        }
        for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
            const USBD_PIPE_INFORMATION& pipe = info->Pipes[p];
            if (pipe.PipeType == type &&
                (USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress) != 0) == in) {
                return pipe.PipeHandle;
            }
        }
    }
    return nullptr;
}

PDEVICE_OBJECT FunctionDeviceOf(PDEVICE_OBJECT pdo, ExtKind kind, PDRIVER_DISPATCH dispatch)
{
    for (PDEVICE_OBJECT d = pdo->AttachedDevice; d != nullptr; d = d->AttachedDevice) {
        if (d->DriverObject->MajorFunction[IRP_MJ_PNP] == dispatch && KindOf(d) == kind) {
            return d;
        }
    }
    return nullptr;
}

NTSTATUS SelectFirstConfiguration(PDEVICE_OBJECT lower, std::vector<uint8_t>& config, PURB* select)
{
    *select = nullptr;
    URB urb{};
    USB_CONFIGURATION_DESCRIPTOR header{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, &header, nullptr,
                                 sizeof(header), nullptr);
    NTSTATUS status = SubmitUrbSync(lower, &urb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (urb.UrbControlDescriptorRequest.TransferBufferLength < sizeof(header)) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    config.assign(header.wTotalLength, 0);
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config.data(), nullptr,
                                 ULONG(config.size()), nullptr);
    status = SubmitUrbSync(lower, &urb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    if (!USBD_SUCCESS(USBD_ValidateConfigurationDescriptor(
            descriptor, urb.UrbControlDescriptorRequest.TransferBufferLength, 1, nullptr,
            kStringTag))) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (PVOID start = descriptor;;) {
        PUSB_INTERFACE_DESCRIPTOR iface =
            USBD_ParseConfigurationDescriptorEx(descriptor, start, -1, 0, -1, -1, -1);
        if (iface == nullptr) {
            break;
        }
        list.push_back({iface, nullptr});
        start = reinterpret_cast<PUCHAR>(iface) + iface->bLength;
    }
    list.push_back({nullptr, nullptr});
    PURB request = USBD_CreateConfigurationRequestEx(descriptor, list.data());
    if (request == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = SubmitUrbSync(lower, request);
    if (!NT_SUCCESS(status)) {
        ExFreePool(request);
        return status;
    }
    *select = request;
    return STATUS_SUCCESS;
}

// Copies Units into paged pool with one terminating zero.
PWCHAR PoolUnits(const std::u16string& units)
{
    size_t bytes = (units.size() + 1) * sizeof(WCHAR);
    auto* out = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, bytes, kStringTag));
    if (out != nullptr) {
        std::memcpy(out, units.data(), units.size() * sizeof(WCHAR));
        out[units.size()] = 0;
    }
    return out;
}

PWCHAR PoolString(const std::u16string& text)
{
    return PoolUnits(text);
}

PWCHAR PoolMultiString(const std::vector<std::u16string>& list)
{
    std::u16string flat;
    if (list.empty()) {
        flat += u'\0';
    }
    for (const auto& s : list) {
        flat += s;
        flat += u'\0';
    }
    return PoolUnits(flat);  // the list ends with an empty string
}

NTSTATUS AnswerId(const IdSet& ids, PIRP irp)
{
    PWCHAR text = nullptr;
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
        text = PoolString(ids.deviceId);
        break;
    case BusQueryHardwareIDs:
        text = PoolMultiString(ids.hardwareIds);
        break;
    case BusQueryCompatibleIDs:
        if (ids.compatibleIds.empty()) {
            return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        }
        text = PoolMultiString(ids.compatibleIds);
        break;
    case BusQueryInstanceID:
        text = PoolString(ids.instanceId);
        break;
    default:
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
    if (text == nullptr) {
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(text));
}

NTSTATUS AnswerText(const IdSet& ids, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const std::u16string& text =
        stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription ? ids.description
                                                                                  : ids.location;
    if (text.empty()) {
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
    PWCHAR out = PoolString(text);
    if (out == nullptr) {
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(out));
}

NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

NTSTATUS PassDownPower(PDEVICE_OBJECT lower, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower, irp);
}

NTSTATUS CompletePowerAtPdo(PIRP irp)
{
    PoStartNextPowerIrp(irp);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    bool handled = minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER;
    return Complete(irp, handled ? STATUS_SUCCESS : irp->IoStatus.Status);
}

NTSTATUS QueryDriverKeyName(PDEVICE_OBJECT pdo, std::u16string& key)
{
    ULONG needed = 0;
    NTSTATUS status = IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, 0, nullptr, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL) {
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    std::u16string buffer(needed / sizeof(WCHAR) + 1, u'\0');
    status = IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, needed, buffer.data(), &needed);
    if (NT_SUCCESS(status)) {
        buffer.resize(needed / sizeof(WCHAR));
        while (!buffer.empty() && buffer.back() == 0) {
            buffer.pop_back();
        }
        key = buffer;
    }
    return status;
}

NTSTATUS RegisterHubInterface(PDEVICE_OBJECT pdo, std::u16string& link)
{
    UNICODE_STRING name{};
    NTSTATUS status = IoRegisterDeviceInterface(pdo, &GUID_DEVINTERFACE_USB_HUB, nullptr, &name);
    if (NT_SUCCESS(status)) {
        link.assign(reinterpret_cast<const char16_t*>(name.Buffer), name.Length / sizeof(WCHAR));
        RtlFreeUnicodeString(&name);
    }
    return status;
}

NTSTATUS SetInterfaceState(const std::u16string& link, bool enable)
{
    std::u16string copy = link;
    UNICODE_STRING name;
    name.Buffer = reinterpret_cast<PWCH>(copy.data());
    name.Length = USHORT(copy.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    return IoSetDeviceInterfaceState(&name, enable);
}

NTSTATUS FunctionPnp(PDEVICE_OBJECT lower, PIRP irp, const FunctionPnpRoutines& routines)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = ForwardAndWait(lower, irp);
        if (NT_SUCCESS(status) && routines.start) {
            status = routines.start();
        }
        return Complete(irp, status);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations &&
            routines.reportsChildren && routines.reportsChildren()) {
            return routines.busRelations(irp);
        }
        return PassDown(lower, irp);
    case IRP_MN_REMOVE_DEVICE:
        return routines.remove(irp);
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_STOP_DEVICE:
        if (routines.stop) {
            routines.stop();
        }
        return AcceptAndPassDown(lower, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        return AcceptAndPassDown(lower, irp);
    default:
        return PassDown(lower, irp);
    }
}

NTSTATUS AnswerPdo(PDEVICE_OBJECT self, PIRP irp, const PdoRoutines& routines)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        if (routines.pnp) {
            if (std::optional<NTSTATUS> status = routines.pnp(irp)) {
                return *status;
            }
        }
        switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MN_QUERY_ID:
            return AnswerId(*routines.ids, irp);
        case IRP_MN_QUERY_DEVICE_TEXT:
            return AnswerText(*routines.ids, irp);
        case IRP_MN_QUERY_CAPABILITIES:
            return routines.capabilities(irp);
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            return AnswerTargetRelation(self, irp);
        default:
            return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        }
    case IRP_MJ_POWER:
        return CompletePowerAtPdo(irp);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return routines.internalControl(irp);
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_SYSTEM_CONTROL:
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS CreateBusPdo(PDRIVER_OBJECT driver, ULONG extensionSize, PDEVICE_OBJECT* pdo)
{
    static std::atomic<unsigned> number{0};
    std::u16string name = u"\\Device\\USBPDO-" + Decimal(number++);  // as the USB stack names them
    UNICODE_STRING text{USHORT(name.size() * sizeof(WCHAR)), USHORT(name.size() * sizeof(WCHAR)),
                        reinterpret_cast<PWCH>(name.data())};
    NTSTATUS status = IoCreateDevice(driver, extensionSize, &text, FILE_DEVICE_USB,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, pdo);
    if (NT_SUCCESS(status)) {
        (*pdo)->Flags |= DO_POWER_PAGABLE;
        (*pdo)->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    return status;
}

void SetDeviceStates(PDEVICE_CAPABILITIES caps)
{
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) {
        caps->DeviceState[s] = PowerDeviceD3;
    }
}

NTSTATUS AnswerTargetRelation(PDEVICE_OBJECT self, PIRP irp)
{
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceRelations.Type !=
        TargetDeviceRelation) {
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
    auto* relations = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kRelationsTag));
    if (relations == nullptr) {
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    ObReferenceObject(self);
    relations->Count = 1;
    relations->Objects[0] = self;
    return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
}

}  // namespace winsim::usb
