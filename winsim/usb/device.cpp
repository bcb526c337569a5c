// A device on the simulated bus: the standard requests every USB device answers, from its
// model's descriptors; configuration and interface selection with stable pipe handles;
// bulk and interrupt transfers handed to the model's function; requests the device never
// answers, queued until they are cancelled or the device leaves.
//
// Requests complete at DISPATCH_LEVEL, as the host controller's DPC completes them.
#include <algorithm>
#include <cstring>

#include "usbint.h"

namespace winsim::usb {
namespace {

NTSTATUS ToNtStatus(USBD_STATUS status)
{
    switch (status) {
    case USBD_STATUS_SUCCESS:
        return STATUS_SUCCESS;
    case USBD_STATUS_DEVICE_GONE:
        return STATUS_NO_SUCH_DEVICE;
    case USBD_STATUS_CANCELED:
        return STATUS_CANCELLED;
    case USBD_STATUS_BUFFER_TOO_SMALL:
        return STATUS_BUFFER_TOO_SMALL;
    case USBD_STATUS_NOT_SUPPORTED:
        return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
    case USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR:
        return STATUS_INVALID_PARAMETER;
    default:
        return STATUS_UNSUCCESSFUL;  // stalls and transfer errors
    }
}

void CompleteAtDispatch(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCompleteRequest(irp, IO_USB_INCREMENT);
    KeLowerIrql(old);
}

PURB UrbOf(PIRP irp)
{
    return static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
}

uint8_t* BufferOf(PVOID buffer, PMDL mdl)
{
    if (buffer != nullptr) {
        return static_cast<uint8_t*>(buffer);
    }
    if (mdl != nullptr) {
        return static_cast<uint8_t*>((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)
                                         ? mdl->MappedSystemVa
                                         : static_cast<char*>(mdl->StartVa) + mdl->ByteOffset);
    }
    return nullptr;
}

TransferResult Copy(const std::vector<uint8_t>& bytes, size_t limit, uint8_t* data, uint32_t length)
{
    uint32_t n = uint32_t(std::min({bytes.size(), limit, size_t(length)}));
    if (n != 0) {
        std::memcpy(data, bytes.data(), n);
    }
    return {USBD_STATUS_SUCCESS, n, false};
}

constexpr TransferResult kStall{USBD_STATUS_STALL_PID, 0, false};

std::vector<uint8_t> HubDescriptor(unsigned ports)
{
    uint8_t maskBytes = uint8_t((ports + 1 + 7) / 8);
    std::vector<uint8_t> d = {uint8_t(7 + 2 * maskBytes),
                              USB_20_HUB_DESCRIPTOR_TYPE,
                              uint8_t(ports),
                              0x09,
                              0x00,
                              50,
                              100};
    d.insert(d.end(), maskBytes, 0x00);  // every port's device is removable
    d.insert(d.end(), maskBytes, 0xFF);
    return d;
}

}  // namespace

Device::Device(Model model, ControllerState* controller, Device* parent, unsigned port)
    : model(std::move(model)), controller(controller), parent(parent), port(port)
{
    ports.resize(this->model->ports);
    if (this->model->disk) {
        function_ = MakeMassStorage(*this->model);
    }
    KeInitializeSpinLock(&queue_.lock);
    InitializeListHead(&queue_.list);
    IoCsqInitialize(&queue_.csq, CsqInsert, CsqRemove, CsqPeek, CsqAcquire, CsqRelease,
                    CsqCompleteCanceled);
}

Device::~Device()
{
    FailPending();
}

USB_DEVICE_DESCRIPTOR Device::Descriptor() const
{
    USB_DEVICE_DESCRIPTOR d{};
    std::memcpy(&d, model->deviceDescriptor.data(),
                std::min(sizeof(d), model->deviceDescriptor.size()));
    return d;
}

std::u16string Device::String(uint8_t index) const
{
    auto it = model->strings.find(index);
    return index != 0 && it != model->strings.end() ? it->second : std::u16string();
}

// --- the pending queue ----------------------------------------------------------------

void Device::CsqInsert(PIO_CSQ csq, PIRP irp)
{
    InsertTailList(&reinterpret_cast<PendingQueue*>(csq)->list, &irp->Tail.Overlay.ListEntry);
}

void Device::CsqRemove(PIO_CSQ, PIRP irp)
{
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
}

// With a context (a pipe handle), only transfers on that pipe.
PIRP Device::CsqPeek(PIO_CSQ csq, PIRP irp, PVOID context)
{
    PLIST_ENTRY head = &reinterpret_cast<PendingQueue*>(csq)->list;
    for (PLIST_ENTRY next = irp == nullptr ? head->Flink : irp->Tail.Overlay.ListEntry.Flink;
         next != head; next = next->Flink) {
        PIRP candidate = CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry);
        PURB urb = UrbOf(candidate);
        if (context == nullptr ||
            (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
             urb->UrbBulkOrInterruptTransfer.PipeHandle == context)) {
            return candidate;
        }
    }
    return nullptr;
}

void Device::CsqAcquire(PIO_CSQ csq, PKIRQL irql)
{
    KeAcquireSpinLock(&reinterpret_cast<PendingQueue*>(csq)->lock, irql);
}

void Device::CsqRelease(PIO_CSQ csq, KIRQL irql)
{
    KeReleaseSpinLock(&reinterpret_cast<PendingQueue*>(csq)->lock, irql);
}

void Device::CsqCompleteCanceled(PIO_CSQ, PIRP irp)
{
    UrbOf(irp)->UrbHeader.Status = USBD_STATUS_CANCELED;
    CompleteAtDispatch(irp, STATUS_CANCELLED);
}

void Device::Queue(PIRP irp)
{
    {
        std::lock_guard lock(lock_);
        // Disconnect sets gone_ under the lock before it drains the queue, so a request
        // queued here is either refused or drained.
        if (!gone_) {
            UrbOf(irp)->UrbHeader.Status = USBD_STATUS_PENDING;
            IoCsqInsertIrp(&queue_.csq, irp, nullptr);
            return;
        }
    }
    UrbOf(irp)->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
    IoMarkIrpPending(irp);
    CompleteAtDispatch(irp, STATUS_NO_SUCH_DEVICE);
}

void Device::FailPending()
{
    while (PIRP irp = IoCsqRemoveNextIrp(&queue_.csq, nullptr)) {
        UrbOf(irp)->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
        CompleteAtDispatch(irp, STATUS_NO_SUCH_DEVICE);
    }
}

void Device::Disconnect()
{
    {
        std::lock_guard lock(lock_);
        gone_ = true;
    }
    FailPending();
}

// --- requests -------------------------------------------------------------------------

TransferResult Device::Run(PURB urb)
{
    TransferResult r;
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        auto& u = urb->UrbControlDescriptorRequest;
        uint8_t* data = BufferOf(u.TransferBuffer, u.TransferBufferMDL);
        if (data == nullptr && u.TransferBufferLength != 0) {
            r.status = USBD_STATUS_INVALID_PARAMETER;
            break;
        }
        r = GetDescriptor(u.DescriptorType, u.Index, data, u.TransferBufferLength);
        if (!r.pend) {
            u.TransferBufferLength = r.length;
        }
        break;
    }
    case URB_FUNCTION_CONTROL_TRANSFER: {
        auto& u = urb->UrbControlTransfer;
        Setup setup;
        setup.requestType = u.SetupPacket[0];
        setup.request = u.SetupPacket[1];
        setup.value = USHORT(u.SetupPacket[2] | u.SetupPacket[3] << 8);
        setup.index = USHORT(u.SetupPacket[4] | u.SetupPacket[5] << 8);
        setup.length = USHORT(u.SetupPacket[6] | u.SetupPacket[7] << 8);
        uint8_t* data = BufferOf(u.TransferBuffer, u.TransferBufferMDL);
        uint32_t length = std::min<uint32_t>(u.TransferBufferLength, setup.length);
        if (data == nullptr && length != 0) {
            r.status = USBD_STATUS_INVALID_PARAMETER;
            break;
        }
        r = Control(setup, data, length);
        if (!r.pend) {
            u.TransferBufferLength = r.length;
        }
        break;
    }
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER: {
        auto& u = urb->UrbControlVendorClassRequest;
        USHORT f = urb->UrbHeader.Function;
        bool vendor = f >= URB_FUNCTION_VENDOR_DEVICE && f <= URB_FUNCTION_VENDOR_ENDPOINT;
        uint8_t recipient =
            f == URB_FUNCTION_CLASS_OTHER || f == URB_FUNCTION_VENDOR_OTHER
                ? BMREQUEST_TO_OTHER
                : uint8_t((f - (vendor ? URB_FUNCTION_VENDOR_DEVICE : URB_FUNCTION_CLASS_DEVICE)));
        Setup setup;
        setup.requestType = uint8_t((u.TransferFlags & USBD_TRANSFER_DIRECTION_IN ? 0x80 : 0) |
                                    (vendor ? BMREQUEST_VENDOR : BMREQUEST_CLASS) << 5 | recipient);
        setup.request = u.Request;
        setup.value = u.Value;
        setup.index = u.Index;
        setup.length = USHORT(std::min<ULONG>(u.TransferBufferLength, 0xFFFF));
        uint8_t* data = BufferOf(u.TransferBuffer, u.TransferBufferMDL);
        if (data == nullptr && u.TransferBufferLength != 0) {
            r.status = USBD_STATUS_INVALID_PARAMETER;
            break;
        }
        r = Control(setup, data, setup.length);
        if (!r.pend) {
            u.TransferBufferLength = r.length;
        }
        break;
    }
    case URB_FUNCTION_SELECT_CONFIGURATION:
        r.status = SelectConfiguration(urb->UrbSelectConfiguration);
        break;
    case URB_FUNCTION_SELECT_INTERFACE:
        r.status = SelectInterface(urb->UrbSelectInterface);
        break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        r = Bulk(urb->UrbBulkOrInterruptTransfer);
        break;
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL: {
        PVOID handle = urb->UrbPipeRequest.PipeHandle;
        {
            std::lock_guard guard(lock_);
            r.status = open_.contains(static_cast<const Pipe*>(handle))
                           ? USBD_STATUS_SUCCESS
                           : USBD_STATUS_INVALID_PIPE_HANDLE;
        }
        // Aborting a pipe completes the transfers waiting on it.
        if (USBD_SUCCESS(r.status) && urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
            while (PIRP waiting = IoCsqRemoveNextIrp(&queue_.csq, handle)) {
                UrbOf(waiting)->UrbHeader.Status = USBD_STATUS_CANCELED;
                CompleteAtDispatch(waiting, STATUS_CANCELLED);
            }
        }
        break;
    }
    default:
        r.status = USBD_STATUS_INVALID_URB_FUNCTION;
        break;
    }
    return r;
}

NTSTATUS Device::SubmitUrb(PIRP irp, PURB urb)
{
    if (urb == nullptr) {
        CompleteAtDispatch(irp, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    bool gone;
    {
        std::lock_guard lock(lock_);
        gone = gone_;
    }
    TransferResult r = gone ? TransferResult{USBD_STATUS_DEVICE_GONE, 0, false} : Run(urb);
    if (r.pend) {
        Queue(irp);
        return STATUS_PENDING;
    }
    urb->UrbHeader.Status = r.status;
    NTSTATUS status = ToNtStatus(r.status);
    CompleteAtDispatch(irp, status);
    return status;
}

TransferResult Device::GetDescriptor(uint8_t type, uint8_t index, uint8_t* data, uint32_t length)
{
    const Behaviour& behaviour = model->behaviour;
    std::vector<uint8_t> bytes;
    Reply reply = Reply::Normal;
    size_t shortLimit = 0;
    switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
        reply = behaviour.deviceDescriptor;
        bytes = model->deviceDescriptor;
        shortLimit = 8;
        break;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        reply = behaviour.configurationDescriptor;
        if (index >= model->configurations.size()) {
            return kStall;
        }
        bytes = model->configurations[index];
        shortLimit = sizeof(USB_CONFIGURATION_DESCRIPTOR);
        break;
    case USB_STRING_DESCRIPTOR_TYPE:
        reply = behaviour.stringDescriptor;
        shortLimit = 2;
        if (auto raw = model->rawStrings.find(index);
            index != 0 && raw != model->rawStrings.end()) {
            bytes = raw->second;
            break;
        }
        bytes = {0, USB_STRING_DESCRIPTOR_TYPE};
        if (index == 0) {
            for (uint16_t language : model->languages) {
                bytes.push_back(uint8_t(language));
                bytes.push_back(uint8_t(language >> 8));
            }
        } else {
            auto it = model->strings.find(index);
            if (it == model->strings.end()) {
                return kStall;
            }
            // bLength is one byte: a longer string is cut at 126 code units.
            for (size_t i = 0; i < std::min<size_t>(it->second.size(), 126); ++i) {
                bytes.push_back(uint8_t(it->second[i]));
                bytes.push_back(uint8_t(it->second[i] >> 8));
            }
        }
        bytes[0] = uint8_t(bytes.size());
        break;
    default:
        return kStall;
    }
    switch (reply) {
    case Reply::Fail:
        return kStall;
    case Reply::Never:
        return {USBD_STATUS_PENDING, 0, true};
    case Reply::Short:
        return Copy(bytes, shortLimit, data, length);
    case Reply::Normal:
        break;
    }
    return Copy(bytes, bytes.size(), data, length);
}

TransferResult Device::Control(const Setup& setup, uint8_t* data, uint32_t length)
{
    uint8_t type = setup.requestType >> 5 & 3;
    bool in = setup.requestType & 0x80;
    if (type == BMREQUEST_STANDARD) {
        switch (setup.request) {
        case USB_REQUEST_GET_DESCRIPTOR:
            return in ? GetDescriptor(uint8_t(setup.value >> 8), uint8_t(setup.value), data, length)
                      : kStall;
        case USB_REQUEST_GET_STATUS:
            return Copy({0, 0}, 2, data, length);
        case USB_REQUEST_GET_CONFIGURATION:
            return Copy({CurrentConfiguration()}, 1, data, length);
        case USB_REQUEST_GET_INTERFACE: {
            std::lock_guard lock(lock_);
            auto it = alternates_.find(uint8_t(setup.index));
            return it == alternates_.end() ? kStall : Copy({it->second}, 1, data, length);
        }
        case USB_REQUEST_SET_FEATURE:
        case USB_REQUEST_CLEAR_FEATURE:
            return {};
        default:
            // Addresses, configurations and interfaces are the stack's to set: clients
            // select them with the select URBs.
            return {USBD_STATUS_INVALID_PARAMETER, 0, false};
        }
    }
    if (type == BMREQUEST_CLASS && IsHub()) {
        uint8_t descriptorType = uint8_t(setup.value >> 8);
        if (in && setup.request == USB_REQUEST_GET_DESCRIPTOR &&
            (descriptorType == USB_20_HUB_DESCRIPTOR_TYPE ||
             descriptorType == USB_30_HUB_DESCRIPTOR_TYPE)) {
            auto bytes = HubDescriptor(model->ports);
            return Copy(bytes, bytes.size(), data, length);
        }
        return kStall;
    }
    if (type == BMREQUEST_CLASS && function_) {
        std::lock_guard lock(lock_);
        return function_->ClassRequest(setup, data, length);
    }
    return kStall;
}

const std::vector<uint8_t>* Device::ConfigurationByValue(uint8_t value) const
{
    for (const auto& c : model->configurations) {
        if (c.size() >= sizeof(USB_CONFIGURATION_DESCRIPTOR) && c[5] == value) {
            return &c;
        }
    }
    return nullptr;
}

PVOID Device::ConfigurationHandle(uint8_t value)
{
    auto& handle = configurations_[value];
    if (!handle) {
        handle = std::make_unique<Handle>(Handle{value, 0, 0});
    }
    return handle.get();
}

USBD_STATUS Device::FillInterface(uint8_t configuration, USBD_INTERFACE_INFORMATION& info,
                                  ULONG available)
{
    const std::vector<uint8_t>* config = ConfigurationByValue(configuration);
    if (config == nullptr) {
        return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
    }
    const uint8_t* p = config->data();
    const uint8_t* end = p + std::min<size_t>(config->size(), size_t(p[2] | p[3] << 8));
    const USB_INTERFACE_DESCRIPTOR* match = nullptr;
    std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints;
    for (; p + 2 <= end && p[0] >= 2 && p + p[0] <= end; p += p[0]) {
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            if (match != nullptr) {
                break;
            }
            auto* d = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(p);
            if (d->bInterfaceNumber == info.InterfaceNumber &&
                d->bAlternateSetting == info.AlternateSetting) {
                match = d;
            }
        } else if (match != nullptr && p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE &&
                   p[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            USB_ENDPOINT_DESCRIPTOR e;
            std::memcpy(&e, p, sizeof(e));
            endpoints.push_back(e);
        }
    }
    if (match == nullptr) {
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    }
    if (info.Length < GET_USBD_INTERFACE_SIZE(endpoints.size()) || info.Length > available) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    info.Class = match->bInterfaceClass;
    info.SubClass = match->bInterfaceSubClass;
    info.Protocol = match->bInterfaceProtocol;
    auto& handle = interfaces_[{configuration, info.InterfaceNumber, info.AlternateSetting}];
    if (!handle) {
        handle = std::make_unique<Handle>(
            Handle{configuration, info.InterfaceNumber, info.AlternateSetting});
    }
    info.InterfaceHandle = handle.get();
    info.NumberOfPipes = ULONG(endpoints.size());
    for (size_t i = 0; i < endpoints.size(); ++i) {
        const USB_ENDPOINT_DESCRIPTOR& e = endpoints[i];
        auto& pipe = pipes_[{configuration, info.InterfaceNumber, info.AlternateSetting,
                             e.bEndpointAddress}];
        if (!pipe) {
            pipe = std::make_unique<Pipe>(
                Pipe{configuration, info.InterfaceNumber, info.AlternateSetting, e});
        }
        USBD_PIPE_INFORMATION& out = info.Pipes[i];
        out.MaximumPacketSize = USHORT(e.wMaxPacketSize & 0x7FF);
        out.EndpointAddress = e.bEndpointAddress;
        out.Interval = e.bInterval;
        out.PipeType = USBD_PIPE_TYPE(e.bmAttributes & USB_ENDPOINT_TYPE_MASK);
        out.PipeHandle = pipe.get();
    }
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS Device::SelectConfiguration(struct _URB_SELECT_CONFIGURATION& urb)
{
    constexpr ULONG kFirst = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    constexpr ULONG kInfoHeader = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
    if (urb.Hdr.Length < kFirst) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(lock_);
    if (urb.ConfigurationDescriptor == nullptr) {
        configuration_ = 0;
        alternates_.clear();
        open_.clear();
        urb.ConfigurationHandle = nullptr;
        return USBD_STATUS_SUCCESS;
    }
    uint8_t value = urb.ConfigurationDescriptor->bConfigurationValue;
    if (ConfigurationByValue(value) == nullptr) {
        return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
    }
    std::map<uint8_t, uint8_t> alternates;
    ULONG offset = kFirst;
    auto* base = reinterpret_cast<uint8_t*>(&urb);
    for (ULONG i = 0; i < urb.ConfigurationDescriptor->bNumInterfaces; ++i) {
        if (offset + kInfoHeader > urb.Hdr.Length) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        auto& info = *reinterpret_cast<USBD_INTERFACE_INFORMATION*>(base + offset);
        USBD_STATUS status = FillInterface(value, info, urb.Hdr.Length - offset);
        if (!USBD_SUCCESS(status)) {
            return status;
        }
        alternates[info.InterfaceNumber] = info.AlternateSetting;
        offset += info.Length;
    }
    configuration_ = value;
    alternates_ = std::move(alternates);
    open_.clear();
    for (const auto& [key, pipe] : pipes_) {
        auto it = alternates_.find(pipe->interface);
        if (pipe->configuration == value && it != alternates_.end() &&
            it->second == pipe->alternate) {
            open_.insert(pipe.get());
        }
    }
    urb.ConfigurationHandle = ConfigurationHandle(value);
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS Device::SelectInterface(struct _URB_SELECT_INTERFACE& urb)
{
    constexpr ULONG kInfo = FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface);
    if (urb.Hdr.Length < kInfo + FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(lock_);
    if (configuration_ == 0 || urb.ConfigurationHandle != ConfigurationHandle(configuration_)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    USBD_INTERFACE_INFORMATION& info = urb.Interface;
    USBD_STATUS status = FillInterface(configuration_, info, urb.Hdr.Length - kInfo);
    if (!USBD_SUCCESS(status)) {
        return status;
    }
    alternates_[info.InterfaceNumber] = info.AlternateSetting;
    std::erase_if(open_, [&](const Pipe* p) { return p->interface == info.InterfaceNumber; });
    for (ULONG i = 0; i < info.NumberOfPipes; ++i) {
        open_.insert(static_cast<const Pipe*>(info.Pipes[i].PipeHandle));
    }
    return USBD_STATUS_SUCCESS;
}

TransferResult Device::Bulk(struct _URB_BULK_OR_INTERRUPT_TRANSFER& urb)
{
    std::lock_guard lock(lock_);
    auto* pipe = static_cast<const Pipe*>(urb.PipeHandle);
    if (!open_.contains(pipe)) {
        return {USBD_STATUS_INVALID_PIPE_HANDLE, 0, false};
    }
    uint8_t type = pipe->endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK;
    if (type != USB_ENDPOINT_TYPE_BULK && type != USB_ENDPOINT_TYPE_INTERRUPT) {
        return {USBD_STATUS_INVALID_PARAMETER, 0, false};
    }
    uint8_t* data = BufferOf(urb.TransferBuffer, urb.TransferBufferMDL);
    if (data == nullptr && urb.TransferBufferLength != 0) {
        return {USBD_STATUS_INVALID_PARAMETER, 0, false};
    }
    switch (model->behaviour.transfers) {
    case Reply::Fail:
        return kStall;
    case Reply::Never:
        return {USBD_STATUS_PENDING, 0, true};
    default:
        break;
    }
    uint8_t address = pipe->endpoint.bEndpointAddress;
    TransferResult r;
    if (function_) {
        r = function_->Bulk(address, data, urb.TransferBufferLength);
    } else if (USB_ENDPOINT_DIRECTION_IN(address)) {
        r = {USBD_STATUS_PENDING, 0, true};  // a device with nothing to say stays silent
    } else {
        r = {USBD_STATUS_SUCCESS, urb.TransferBufferLength, false};
    }
    if (!r.pend) {
        urb.TransferBufferLength = r.length;
    }
    return r;
}

uint8_t Device::CurrentConfiguration()
{
    std::lock_guard lock(lock_);
    return configuration_;
}

std::vector<USB_ENDPOINT_DESCRIPTOR> Device::OpenPipes()
{
    std::lock_guard lock(lock_);
    std::vector<USB_ENDPOINT_DESCRIPTOR> out;
    for (const Pipe* p : open_) {
        out.push_back(p->endpoint);
    }
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.bEndpointAddress < b.bEndpointAddress; });
    return out;
}

}  // namespace winsim::usb
