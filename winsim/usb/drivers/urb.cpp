// The controller driver's URB handling (the part of USBD and the port driver a client
// meets): descriptor, control, class and vendor requests and bulk or interrupt transfers
// become packets for the device's route; select requests choose settings and hand out
// pipe handles; aborting a pipe or cancelling the IRP ends the packet.
//
// A URB whose packet does not end at once waits in the controller's cancel-safe queue. Its
// packet's end and the IRP's cancellation race: whoever takes the IRP out of the queue
// completes it, and the transfer record lives until both sides let go of it.
#include <algorithm>
#include <cstring>

#include "descriptors.h"
#include "drivers/controller.h"

namespace winsim::usb {
namespace {

// Narrows a USBD status to the IRP's status. The exact code stays in the URB header, where
// CompleteUrb puts it, so a client that needs to tell a bad pipe handle from a missing interface
// has to read it there: both become STATUS_INVALID_PARAMETER here. A timeout from ControlRequest
// falls to the default.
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

// The URB travels in Argument1 of the current stack location, so this must run while that location
// is still the driver's own, before the IRP is completed.
PURB UrbOf(PIRP irp)
{
    return static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
}

// A direct buffer wins over an MDL when a URB carries both. Null means that neither was given,
// which callers accept only for a transfer of zero bytes.
uint8_t* BufferOf(PVOID buffer, PMDL mdl)
{
    if (buffer != nullptr) {
        return static_cast<uint8_t*>(buffer);
    }
    if (mdl != nullptr) {
        // A mapped MDL already has its system address. Otherwise the address is rebuilt from the
        // start and the offset: StartVa 0x10000 with ByteOffset 0x234 gives 0x10234.
        return static_cast<uint8_t*>((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)
                                         ? mdl->MappedSystemVa
                                         : static_cast<char*>(mdl->StartVa) + mdl->ByteOffset);
    }
    return nullptr;
}

// Completes at DISPATCH_LEVEL, as the controller's DPC completes transfers.
NTSTATUS CompleteUrb(PIRP irp, PURB urb, USBD_STATUS usbd)
{
    // The URB's status must be in place before the IRP completes, since the client may read or
    // free the URB as soon as its completion routine runs. The URB is null only when the IRP
    // carried none.
    if (urb != nullptr) {
        urb->UrbHeader.Status = usbd;
    }
    NTSTATUS status = ToNtStatus(usbd);
    irp->IoStatus.Status = status;
    // Information stays 0 for all URBs; the byte count goes back in the URB's own length field,
    // written by Finish.
    irp->IoStatus.Information = 0;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCompleteRequest(irp, IO_USB_INCREMENT);
    KeLowerIrql(old);
    // Returns the local copy, because the IRP may no longer exist after IoCompleteRequest.
    return status;
}

// One URB in flight. Two references: the IRP's (dropped by whoever completes the IRP) and
// the packet's (dropped once its Done ran).
struct Transfer {
    std::atomic<int> references{2};
    // Embedded, not pointed to: the hardware works on this very object, so the record has to
    // outlive the packet's Done.
    hw::Packet packet;
    // Ties the record to its queued IRP. It lets PacketDone ask for the IRP without touching an
    // IRP that a cancellation may already have completed.
    IO_CSQ_IRP_CONTEXT context{};
    ControllerFdoExt* controller = nullptr;
    // Shared ownership keeps the device object alive for the whole transfer, even if the
    // controller drops it meanwhile.
    std::shared_ptr<UsbdDevice> device;
    PURB urb = nullptr;
    PULONG length = nullptr;  // the URB's TransferBufferLength, set to what moved

    void Release()
    {
        if (--references == 0) {
            delete this;
        }
    }
};

// Valid only for IRPs that went through Send, which fills this slot before queueing them.
// Everything on the pending list has done so.
Transfer* TransferOf(PIRP irp)
{
    return static_cast<Transfer*>(irp->Tail.Overlay.DriverContext[0]);
}

// Completes an IRP that the caller has already taken out of the queue, and drops the IRP's
// reference. The order matters: the length is written while the URB still belongs to the driver,
// and the release comes last because the packet's results are read from the record. A request for
// 64 bytes that moved 18 leaves 18 in the URB.
void Finish(Transfer* t, PIRP irp)
{
    if (t->length != nullptr) {
        *t->length = t->packet.Actual();
    }
    CompleteUrb(irp, t->urb, t->packet.Status());
    t->Release();
}

// The packet ended (its device answered, or it was cancelled): the IRP is completed here
// unless its cancellation took it out of the queue first.
void PacketDone(Transfer* t)
{
    // IoCsqRemoveIrp returns null when the cancel side already removed the IRP. Then
    // CsqCompleteCanceled finishes it, and only the packet's reference is dropped here.
    if (PIRP irp = IoCsqRemoveIrp(&t->controller->pending.csq, &t->context)) {
        Finish(t, irp);
    }
    t->Release();
}

// The cast from the queue's IO_CSQ to PendingQueue, repeated in the callbacks below, needs the csq
// member to sit at the very start of PendingQueue. The list is changed without locking here,
// because the CSQ routines call CsqAcquire first.
void CsqInsert(PIO_CSQ csq, PIRP irp)
{
    InsertTailList(&reinterpret_cast<ControllerFdoExt::PendingQueue*>(csq)->list,
                   &irp->Tail.Overlay.ListEntry);
}

void CsqRemove(PIO_CSQ, PIRP irp)
{
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
}

// With a context (a transfer's device), only that device's transfers.
PIRP CsqPeek(PIO_CSQ csq, PIRP irp, PVOID context)
{
    PLIST_ENTRY head = &reinterpret_cast<ControllerFdoExt::PendingQueue*>(csq)->list;
    // A null IRP starts the walk at the head; otherwise it resumes after the given IRP, so
    // repeated calls go through the list without returning the same one twice.
    for (PLIST_ENTRY next = irp == nullptr ? head->Flink : irp->Tail.Overlay.ListEntry.Flink;
         next != head; next = next->Flink) {
        PIRP candidate = CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry);
        if (context == nullptr || TransferOf(candidate)->device.get() == context) {
            return candidate;
        }
    }
    return nullptr;
}

// This is the same lock that CancelTransfers takes directly, so its walk over the list excludes
// inserts and removals by the CSQ routines.
void CsqAcquire(PIO_CSQ csq, PKIRQL irql)
{
    KeAcquireSpinLock(&reinterpret_cast<ControllerFdoExt::PendingQueue*>(csq)->lock, irql);
}

void CsqRelease(PIO_CSQ csq, KIRQL irql)
{
    KeReleaseSpinLock(&reinterpret_cast<ControllerFdoExt::PendingQueue*>(csq)->lock, irql);
}

// The IRP was cancelled: its packet is cancelled too, unless it ended already (then its
// outcome stands), and the IRP completes with what the packet came to.
void CsqCompleteCanceled(PIO_CSQ, PIRP irp)
{
    Transfer* t = TransferOf(irp);
    // The IRP has left the queue by now, so if cancelling runs the packet's Done, PacketDone finds
    // no IRP and gives up only its own reference. The IRP's reference keeps the record alive for
    // Finish on the next line.
    hw::Cancel(t->packet, USBD_STATUS_CANCELED);
    Finish(t, irp);
}

// Hands a packet-backed URB to the hardware: the IRP is queued before the packet goes, so
// an answer given at once finds it there.
NTSTATUS Send(ControllerFdoExt* c, const std::shared_ptr<UsbdDevice>& device, PIRP irp, PURB urb,
              PULONG length, uint8_t endpoint, const hw::Setup& setup, uint8_t* data,
              uint32_t dataLength)
{
    auto* t = new Transfer;
    t->controller = c;
    t->device = device;
    t->urb = urb;
    t->length = length;
    t->packet.endpoint = endpoint;
    t->packet.setup = setup;
    t->packet.data = data;
    t->packet.length = dataLength;
    // Captures a bare pointer; the packet's reference, dropped at the end of PacketDone, is what
    // keeps it valid.
    t->packet.done = [t](hw::Packet&) { PacketDone(t); };
    irp->Tail.Overlay.DriverContext[0] = t;
    // Must precede the insertion. Once queued, the IRP can be completed by another thread, and a
    // later write would overwrite the final status or touch a URB already given back.
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    IoMarkIrpPending(irp);
    IoCsqInsertIrp(&c->pending.csq, irp, &t->context);
    c->hardware->Submit(device->route, t->packet);
    // Returned even when the packet ended inside Submit: the IRP was marked pending, and the two
    // must agree. The real outcome reaches the client through the completion.
    return STATUS_PENDING;
}

hw::Setup DescriptorSetup(const _URB_CONTROL_DESCRIPTOR_REQUEST& u)
{
    // 0x80 is a standard request to the device with data coming in. The value holds the type in
    // its high byte and the index in its low byte: string descriptor (type 3) number 2 gives
    // 0x0302. The length field has 16 bits, so larger buffers ask for 0xFFFF.
    return {0x80, USB_REQUEST_GET_DESCRIPTOR, USHORT(u.DescriptorType << 8 | u.Index), u.LanguageId,
            USHORT(std::min<ULONG>(u.TransferBufferLength, 0xFFFF))};
}

hw::Setup VendorClassSetup(USHORT function, const _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& u)
{
    bool vendor =
        function >= URB_FUNCTION_VENDOR_DEVICE && function <= URB_FUNCTION_VENDOR_ENDPOINT;
    // The device, interface and endpoint codes follow one another in each family, so the distance
    // from the first is the recipient number: URB_FUNCTION_CLASS_ENDPOINT minus
    // URB_FUNCTION_CLASS_DEVICE is 2, the endpoint. The "other" codes lie outside those runs and
    // are picked out first.
    uint8_t recipient =
        function == URB_FUNCTION_CLASS_OTHER || function == URB_FUNCTION_VENDOR_OTHER
            ? BMREQUEST_TO_OTHER
            : uint8_t(function - (vendor ? URB_FUNCTION_VENDOR_DEVICE : URB_FUNCTION_CLASS_DEVICE));
    hw::Setup setup;
    // Direction in bit 7, type in bits 5 and 6, recipient in the low bits. A class request to an
    // interface with data coming in is 0x80 | 1 << 5 | 1 = 0xA1.
    setup.requestType = uint8_t((u.TransferFlags & USBD_TRANSFER_DIRECTION_IN ? 0x80 : 0) |
                                (vendor ? BMREQUEST_VENDOR : BMREQUEST_CLASS) << 5 | recipient);
    setup.request = u.Request;
    setup.value = u.Value;
    setup.index = u.Index;
    setup.length = USHORT(std::min<ULONG>(u.TransferBufferLength, 0xFFFF));
    return setup;
}

// Finds or creates the one object for this triple, so the same selection yields the same handle
// each time and handles can be compared as pointers. The device owns the objects. Call it with the
// controller's lock held, since it may insert into the map.
PVOID SelectionHandle(UsbdDevice& d, UCHAR configuration, UCHAR interface, UCHAR alternate)
{
    auto& handle = d.selections[{configuration, interface, alternate}];
    if (!handle) {
        handle = std::make_unique<Selection>(Selection{configuration, interface, alternate});
    }
    return handle.get();
}

// Fills one interface block from Config's setting and opens its pipes. Caller holds the
// controller's lock.
USBD_STATUS FillInterface(UsbdDevice& d, const ConfigurationInfo& config,
                          USBD_INTERFACE_INFORMATION& info, ULONG available,
                          std::set<const Pipe*>& open)
{
    const InterfaceSetting* setting = config.Find(info.InterfaceNumber, info.AlternateSetting);
    if (setting == nullptr) {
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    }
    // The block's Length comes from the client. It must hold an entry for each endpoint of the
    // setting, or the loop below would write past the block, and it must not reach beyond the
    // bytes left in the URB.
    if (info.Length < GET_USBD_INTERFACE_SIZE(setting->endpoints.size()) ||
        info.Length > available) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    UCHAR value = config.header.bConfigurationValue;
    info.Class = setting->descriptor.bInterfaceClass;
    info.SubClass = setting->descriptor.bInterfaceSubClass;
    info.Protocol = setting->descriptor.bInterfaceProtocol;
    info.InterfaceHandle = SelectionHandle(d, value, info.InterfaceNumber, info.AlternateSetting);
    info.NumberOfPipes = ULONG(setting->endpoints.size());
    for (size_t i = 0; i < setting->endpoints.size(); ++i) {
        const USB_ENDPOINT_DESCRIPTOR& e = setting->endpoints[i].descriptor;
        // Pipes are kept per configuration, interface, alternate setting and address, so selecting
        // a setting again gives the handles it had before. Being in this map does not make a pipe
        // usable; OpenPipe looks at d.open.
        auto& pipe =
            d.pipes[{value, info.InterfaceNumber, info.AlternateSetting, e.bEndpointAddress}];
        if (!pipe) {
            pipe =
                std::make_unique<Pipe>(Pipe{value, info.InterfaceNumber, info.AlternateSetting, e});
        }
        USBD_PIPE_INFORMATION& out = info.Pipes[i];
        // Only bits 0 to 10 are the packet size; the bits above describe extra transactions per
        // microframe. 0x1400 gives 0x400, or 1024 bytes.
        out.MaximumPacketSize = USHORT(e.wMaxPacketSize & 0x7FF);
        out.EndpointAddress = e.bEndpointAddress;
        out.Interval = e.bInterval;
        out.PipeType = USBD_PIPE_TYPE(e.bmAttributes & USB_ENDPOINT_TYPE_MASK);
        out.PipeHandle = pipe.get();
        // Collected in the caller's set rather than in d.open, so a selection that fails later
        // leaves the device's open pipes as they were.
        open.insert(pipe.get());
    }
    return USBD_STATUS_SUCCESS;
}

// Works in three stages: check and fill the client's interface blocks, send the requests to the
// device, then record the new selection. The lock is held for the first and last stages only, not
// while control requests are out.
USBD_STATUS SelectConfiguration(ControllerFdoExt* c, UsbdDevice& d, _URB_SELECT_CONFIGURATION& urb)
{
    constexpr ULONG kFirst = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    constexpr ULONG kInfoHeader = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
    if (urb.Hdr.Length < kFirst) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    // A null descriptor asks to unconfigure the device. The selection and the open pipes are
    // forgotten whatever the device answers, so earlier pipe handles stop working.
    if (urb.ConfigurationDescriptor == nullptr) {
        USBD_STATUS status = ControlRequest(c, &d, {0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0});
        std::lock_guard guard(c->lock);
        d.configuration = 0;
        d.selectedConfig.clear();
        d.alternates.clear();
        d.open.clear();
        urb.ConfigurationHandle = nullptr;
        return status;
    }
    auto* descriptor = urb.ConfigurationDescriptor;
    if (!USBD_SUCCESS(USBD_ValidateConfigurationDescriptor(descriptor, descriptor->wTotalLength, 1,
                                                           nullptr, 0))) {
        return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
    }
    // Copied because SelectInterface parses the configuration again later, when the client's
    // descriptor may be gone.
    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(descriptor),
                               reinterpret_cast<uint8_t*>(descriptor) + descriptor->wTotalLength);
    std::optional<ConfigurationInfo> config = ParseConfiguration(bytes);
    UCHAR value = descriptor->bConfigurationValue;
    // The interface blocks first: a request that names a setting the configuration does not
    // have, or leaves no room for its pipes, changes nothing on the device.
    std::map<UCHAR, UCHAR> alternates;
    std::set<const Pipe*> open;
    ULONG offset = kFirst;
    auto* base = reinterpret_cast<uint8_t*>(&urb);
    for (ULONG i = 0; i < descriptor->bNumInterfaces; ++i) {
        // The fixed part of a block must fit before any of its fields are read; FillInterface then
        // checks the block's full Length.
        if (offset + kInfoHeader > urb.Hdr.Length) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        auto& info = *reinterpret_cast<USBD_INTERFACE_INFORMATION*>(base + offset);
        USBD_STATUS status;
        {
            std::lock_guard guard(c->lock);
            status = FillInterface(d, *config, info, urb.Hdr.Length - offset, open);
        }
        if (!USBD_SUCCESS(status)) {
            return status;
        }
        alternates[info.InterfaceNumber] = info.AlternateSetting;
        // Blocks have different sizes, so each one's Length leads to the next: a first block of 48
        // bytes puts the second at kFirst + 48. FillInterface has already made sure that Length is
        // large enough to move forward and stays within the URB.
        offset += info.Length;
    }
    USBD_STATUS status = ControlRequest(c, &d, {0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0});
    if (!USBD_SUCCESS(status)) {
        // The device has no configuration of that value.
        return status == USBD_STATUS_STALL_PID ? USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR
                                               : status;
    }
    for (auto [interface, alternate] : alternates) {
        // Setting a configuration puts each interface at alternate setting 0, so only the others
        // need a request.
        if (alternate == 0) {
            continue;
        }
        status = ControlRequest(c, &d, {0x01, USB_REQUEST_SET_INTERFACE, alternate, interface, 0});
        if (!USBD_SUCCESS(status)) {
            return status;
        }
    }
    // The device's record changes only here, after all requests succeeded, and in one go under the
    // lock, so other threads see either the old selection or the new one.
    std::lock_guard guard(c->lock);
    d.configuration = value;
    d.selectedConfig = std::move(bytes);
    d.alternates = std::move(alternates);
    d.open = std::move(open);
    // 0xFF for both interface and alternate setting stands for the configuration as a whole.
    // SelectInterface builds the same key to recognise this handle.
    urb.ConfigurationHandle = SelectionHandle(d, value, 0xFF, 0xFF);
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS SelectInterface(ControllerFdoExt* c, UsbdDevice& d, _URB_SELECT_INTERFACE& urb)
{
    constexpr ULONG kInfo = FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface);
    if (urb.Hdr.Length < kInfo + FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    std::optional<ConfigurationInfo> config;
    {
        std::lock_guard guard(c->lock);
        // Only the handle of the current configuration passes. After a change from configuration 1
        // to 2, the handle for 1 is a different object and is refused, as is any handle while the
        // device is unconfigured.
        if (d.configuration == 0 ||
            urb.ConfigurationHandle != SelectionHandle(d, d.configuration, 0xFF, 0xFF)) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        config = ParseConfiguration(d.selectedConfig);
    }
    USBD_INTERFACE_INFORMATION& info = urb.Interface;
    // Looked up before the request goes out, so a setting that the configuration lacks never
    // reaches the device.
    if (config->Find(info.InterfaceNumber, info.AlternateSetting) == nullptr) {
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    }
    USBD_STATUS status = ControlRequest(
        c, &d, {0x01, USB_REQUEST_SET_INTERFACE, info.AlternateSetting, info.InterfaceNumber, 0});
    if (!USBD_SUCCESS(status)) {
        return status;
    }
    std::lock_guard guard(c->lock);
    std::set<const Pipe*> open;
    status = FillInterface(d, *config, info, urb.Hdr.Length - kInfo, open);
    if (!USBD_SUCCESS(status)) {
        return status;
    }
    d.alternates[info.InterfaceNumber] = info.AlternateSetting;
    // The old pipes go before the new ones come in: both carry the same interface number, so the
    // reverse order would close the new ones too. Pipes of other interfaces stay open.
    std::erase_if(d.open, [&](const Pipe* p) { return p->interface == info.InterfaceNumber; });
    d.open.insert(open.begin(), open.end());
    return USBD_STATUS_SUCCESS;
}

// The open pipe a handle names, or null.
const Pipe* OpenPipe(ControllerFdoExt* c, UsbdDevice& d, PVOID handle)
{
    std::lock_guard guard(c->lock);
    auto* pipe = static_cast<const Pipe*>(handle);
    // The client's handle is only compared with the members of the set and is dereferenced by
    // callers after it was found there. A pipe that was closed by a new selection still exists in
    // d.pipes but is refused here.
    return d.open.contains(pipe) ? pipe : nullptr;
}

// Cancels the transfers in flight on the device's Endpoint (all endpoints when none).
void CancelTransfers(ControllerFdoExt* c, UsbdDevice* device, std::optional<uint8_t> endpoint,
                     USBD_STATUS status)
{
    std::vector<Transfer*> found;
    {
        KIRQL irql;
        KeAcquireSpinLock(&c->pending.lock, &irql);
        for (PLIST_ENTRY e = c->pending.list.Flink; e != &c->pending.list; e = e->Flink) {
            Transfer* t = TransferOf(CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry));
            if (t->device.get() == device && (!endpoint || t->packet.endpoint == *endpoint)) {
                // An IRP on the list has not been finished, so its reference is still held and the
                // count cannot have reached zero. That makes raising it here valid, as long as the
                // lock is held.
                ++t->references;  // kept while it is cancelled outside the lock
                found.push_back(t);
            }
        }
        KeReleaseSpinLock(&c->pending.lock, irql);
    }
    for (Transfer* t : found) {
        // Done outside the lock, because a packet that ends runs PacketDone, which takes the same
        // spin lock through IoCsqRemoveIrp and would deadlock. If the transfer ended in the
        // meantime, the extra reference still keeps the packet in place.
        hw::Cancel(t->packet, status);
        t->Release();
    }
}

}  // namespace

// Must run before the first URB is submitted and before EndTransfers, since both use the lock and
// the list.
void InitializePending(ControllerFdoExt* c)
{
    KeInitializeSpinLock(&c->pending.lock);
    InitializeListHead(&c->pending.list);
    IoCsqInitialize(&c->pending.csq, CsqInsert, CsqRemove, CsqPeek, CsqAcquire, CsqRelease,
                    CsqCompleteCanceled);
}

void EndTransfers(ControllerFdoExt* c, UsbdDevice* device, USBD_STATUS status)
{
    CancelTransfers(c, device, std::nullopt, status);
}

// Sends a control request and has its result before returning. There is no IRP and no place in the
// pending queue, so CancelTransfers does not see these packets.
USBD_STATUS ControlRequest(ControllerFdoExt* c, UsbdDevice* device, const hw::Setup& setup,
                           uint8_t* data)
{
    hw::Packet packet;
    packet.setup = setup;
    packet.data = data;
    packet.length = setup.length;
    c->hardware->Submit(device->route, packet);
    // The packet lives on this stack frame, so it may not stay with the hardware past the return.
    // One that has not completed is cancelled, and its status then tells the caller what happened.
    if (packet.State() != hw::PacketState::Complete) {
        hw::Cancel(packet, USBD_STATUS_TIMEOUT);  // a standard request the device sits on
    }
    return packet.Status();
}

// Each path either completes the IRP at once through CompleteUrb or hands it to Send, never both.
// Parameters are checked before Send, because after it the IRP and the URB may already belong to
// the client again.
NTSTATUS SubmitUrb(ControllerFdoExt* c, PIRP irp)
{
    PURB urb = UrbOf(irp);
    if (urb == nullptr) {
        return CompleteUrb(irp, nullptr, USBD_STATUS_INVALID_PARAMETER);
    }
    // The handle is looked up, not dereferenced. The shared pointer holds the device during this
    // call, and Send stores a copy for the transfer.
    std::shared_ptr<UsbdDevice> device =
        c->Find(static_cast<DeviceHandle>(urb->UrbHeader.UsbdDeviceHandle));
    if (!device) {
        return CompleteUrb(irp, urb, USBD_STATUS_DEVICE_GONE);
    }
    USHORT function = urb->UrbHeader.Function;
    switch (function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        auto& u = urb->UrbControlDescriptorRequest;
        uint8_t* data = BufferOf(u.TransferBuffer, u.TransferBufferMDL);
        if (data == nullptr && u.TransferBufferLength != 0) {
            return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        return Send(c, device, irp, urb, &u.TransferBufferLength, 0, DescriptorSetup(u), data,
                    u.TransferBufferLength);
    }
    case URB_FUNCTION_CONTROL_TRANSFER: {
        auto& u = urb->UrbControlTransfer;
        hw::Setup setup;
        setup.requestType = u.SetupPacket[0];
        setup.request = u.SetupPacket[1];
        // The eight setup bytes are little-endian. 80 06 00 01 00 00 12 00 gives request 6, value
        // 0x0100, index 0 and length 18.
        setup.value = USHORT(u.SetupPacket[2] | u.SetupPacket[3] << 8);
        setup.index = USHORT(u.SetupPacket[4] | u.SetupPacket[5] << 8);
        setup.length = USHORT(u.SetupPacket[6] | u.SetupPacket[7] << 8);
        uint8_t* data = BufferOf(u.TransferBuffer, u.TransferBufferMDL);
        // The smaller of the buffer and the setup packet's length bounds the transfer: a 64-byte
        // buffer with a setup length of 18 moves at most 18 bytes.
        uint32_t length = std::min<uint32_t>(u.TransferBufferLength, setup.length);
        if (data == nullptr && length != 0) {
            return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        // Bits 5 and 6 of the request type are zero for standard requests. The test is needed
        // because class requests reuse the numbers: 0x21 with request 9 is a class request and
        // goes through, while 0x00 with request 9 would set the configuration behind the driver's
        // records.
        if ((setup.requestType & 0x60) == 0 && (setup.request == USB_REQUEST_SET_ADDRESS ||
                                                setup.request == USB_REQUEST_SET_CONFIGURATION ||
                                                setup.request == USB_REQUEST_SET_INTERFACE)) {
            // Addresses, configurations and interfaces are the stack's to set: clients
            // select them with the select URBs.
            return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        return Send(c, device, irp, urb, &u.TransferBufferLength, 0, setup, data, length);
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
        hw::Setup setup = VendorClassSetup(function, u);
        uint8_t* data = BufferOf(u.TransferBuffer, u.TransferBufferMDL);
        if (data == nullptr && u.TransferBufferLength != 0) {
            return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        return Send(c, device, irp, urb, &u.TransferBufferLength, 0, setup, data, setup.length);
    }
    // Both select requests run to their end in this call, so the client gets a final status and
    // not STATUS_PENDING.
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return CompleteUrb(irp, urb, SelectConfiguration(c, *device, urb->UrbSelectConfiguration));
    case URB_FUNCTION_SELECT_INTERFACE:
        return CompleteUrb(irp, urb, SelectInterface(c, *device, urb->UrbSelectInterface));
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
        auto& u = urb->UrbBulkOrInterruptTransfer;
        const Pipe* pipe = OpenPipe(c, *device, u.PipeHandle);
        if (pipe == nullptr) {
            return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
        }
        uint8_t type = pipe->endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK;
        uint8_t* data = BufferOf(u.TransferBuffer, u.TransferBufferMDL);
        // Isochronous and control endpoints are refused even when their pipe is open. A null
        // buffer is accepted for a zero-length transfer.
        if ((type != USB_ENDPOINT_TYPE_BULK && type != USB_ENDPOINT_TYPE_INTERRUPT) ||
            (data == nullptr && u.TransferBufferLength != 0)) {
            return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
        return Send(c, device, irp, urb, &u.TransferBufferLength, pipe->endpoint.bEndpointAddress,
                    {}, data, u.TransferBufferLength);
    }
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL: {
        const Pipe* pipe = OpenPipe(c, *device, urb->UrbPipeRequest.PipeHandle);
        if (pipe == nullptr) {
            return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
        }
        // The address includes the direction bit, so aborting 0x81 leaves transfers on 0x01 alone.
        uint8_t endpoint = pipe->endpoint.bEndpointAddress;
        if (function == URB_FUNCTION_ABORT_PIPE) {
            CancelTransfers(c, device.get(), endpoint, USBD_STATUS_CANCELED);
            // The abort succeeds even when nothing was in flight; the aborted transfers report
            // their own outcome through their own IRPs.
            return CompleteUrb(irp, urb, USBD_STATUS_SUCCESS);
        }
        // CLEAR_FEATURE(ENDPOINT_HALT) for the endpoint.
        return CompleteUrb(
            irp, urb,
            ControlRequest(c, device.get(), {0x02, USB_REQUEST_CLEAR_FEATURE, 0, endpoint, 0}));
    }
    default:
        return CompleteUrb(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

}  // namespace winsim::usb
