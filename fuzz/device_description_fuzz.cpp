// Device description: a simulated device answers with arbitrary device, configuration and
// string descriptors, is plugged into the filtered root hub and goes through enumeration, the
// driver's description and type decision, the service's query and, when the service blocks
// it, the masked identity. The PnP manager stops the machine on any invalid ID it is handed.
// Afterwards the description is made once more with another pool fill: a byte that differs
// from what the service received was never written.
//
// Input: a flags byte (the service's action, the device's speed, downstream ports), a byte
// of behaviours (how device, configuration and string requests are answered), then records
// of kind, index, 16-bit length and bytes: 0 the device descriptor, 1 a configuration, 2 the
// string descriptor at an index (sent as it stands), 3 the language IDs.
#include <cstring>

#include "harness.h"
#include "usb/usb_devices.h"

namespace {

using namespace olmardc::fuzz;
namespace usb = winsim::usb;

constexpr const char* kPort = "xhci0/1";
constexpr uint32_t kActions[4] = {USB_ACTION_ALLOW, USB_ACTION_BLOCK, USB_ACTION_RESTRICT,
                                  USB_ACTION_ALLOW};
// Never answering is left out: the driver's requests down the USB stack wait without a
// time-out, as on Windows, so the machine would stop until the device is unplugged.
constexpr usb::Reply kReplies[4] = {usb::Reply::Normal, usb::Reply::Fail, usb::Reply::Short,
                                    usb::Reply::Normal};

usb::Model ModelOf(Reader& in)
{
    auto model = std::make_shared<usb::DeviceModel>();
    model->name = "fuzzed";
    uint8_t flags = in.U8();
    model->speed = usb::Speed((flags >> 2) & 3);
    model->ports = 1 + ((flags >> 4) & 7);
    uint8_t behaviour = in.U8();
    model->behaviour.deviceDescriptor = kReplies[behaviour & 3];
    model->behaviour.configurationDescriptor = kReplies[(behaviour >> 2) & 3];
    model->behaviour.stringDescriptor = kReplies[(behaviour >> 4) & 3];
    // Storage-class devices find a disk behind their pipes, as the storage driver expects.
    model->disk = std::make_shared<usb::Disk>(usb::StorageDef{16, 512, {}});
    while (!in.Empty()) {
        uint8_t kind = in.U8();
        uint8_t index = in.U8();
        std::vector<uint8_t> bytes = in.Block();
        switch (kind & 3) {
        case 0:
            model->deviceDescriptor = std::move(bytes);
            break;
        case 1:
            if (model->configurations.size() < 4) {
                model->configurations.push_back(std::move(bytes));
            }
            break;
        case 2:
            model->rawStrings[index] = std::move(bytes);
            break;
        case 3:
            model->languages.clear();
            for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
                model->languages.push_back(uint16_t(bytes[i] | bytes[i + 1] << 8));
            }
            break;
        }
    }
    // The control pipe's first answer: a device gives at least the 8 bytes that carry its
    // packet size.
    if (model->deviceDescriptor.size() < 8) {
        model->deviceDescriptor.resize(8);
    }
    return model;
}

// The description's own rules: its size, and string lengths within their fields.
void CheckDescription(const UsbDeviceInfo& info, const char* where)
{
    if (info.Size != sizeof(UsbDeviceInfo)) {
        Fail("%s: a description of size %u", where, unsigned(info.Size));
    }
    for (uint16_t length :
         {info.ManufacturerNameLength, info.ProductNameLength, info.SerialIdLength}) {
        if (length > USB_DEVICE_INFO_STRING_UNITS) {
            Fail("%s: a string of %u units", where, unsigned(length));
        }
    }
    if (info.DeviceType > DeviceTypeHub) {
        Fail("%s: device type %u", where, unsigned(info.DeviceType));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Machine& machine = Machine::Get();
    Reader in(data, size);
    machine.SetAction(kActions[size > 0 ? data[0] & 3 : 0]);
    usb::Model model = ModelOf(in);

    auto pool = machine.DriverPool();
    machine.ForgetMessages();
    Machine::Plug(kPort, model);
    machine.WaitIdle();

    PDEVICE_OBJECT pdo = usb::PortAt(kPort).pdo;
    UsbDeviceInfo sent;
    bool asked = machine.LastDescription(&sent);
    if (asked) {
        CheckDescription(sent, "the service's message");
    }
    if (pdo != nullptr) {
        // The same device described again, with new pool filled differently.
        winsim::pool::SetFreshFill(0x5A);
        UsbDeviceInfo* info = nullptr;
        NTSTATUS status =
            machine.Fn<decltype(OlmarDcGetUsbDeviceInfo)>("OlmarDcGetUsbDeviceInfo")(pdo, &info);
        winsim::pool::SetFreshFill(0xA5);
        if (NT_SUCCESS(status)) {
            CheckDescription(*info, "the description");
            if (asked && sent.Pdo == info->Pdo) {
                const auto* a = reinterpret_cast<const uint8_t*>(&sent);
                const auto* b = reinterpret_cast<const uint8_t*>(info);
                for (size_t i = 0; i < sizeof(UsbDeviceInfo); ++i) {
                    if (a[i] != b[i]) {
                        Fail("byte %zu of the description differs between two pool fills "
                             "(0x%02X, 0x%02X): never written",
                             i, a[i], b[i]);
                    }
                }
            }
            ExFreePoolWithTag(info, 0);
        }
    }
    Machine::Unplug(kPort);
    machine.WaitIdle();
    machine.CheckPool(pool, "after the device left");
    return 0;
}
