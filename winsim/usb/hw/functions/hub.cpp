// The hub function (USB 2.0 hub class): the hub descriptor, port status and port features
// (power, reset, enable, the change bits), and the status-change endpoint, which answers
// with a bitmap of what changed (bit 0 the hub, bit N port N) and waits while nothing has.
// Root hubs and external hubs alike; called under the bus lock.
#include <cstring>

#include "hw/hardware.h"

namespace winsim::usb::hw {
namespace {

// Port features (USB 2.0 table 11-17).
constexpr uint16_t kPortEnable = 1;
// Power and suspend are accepted by SetFeature and ClearFeature but stored nowhere, so Status
// never reflects them.
constexpr uint16_t kPortSuspend = 2;
constexpr uint16_t kPortReset = 4;
constexpr uint16_t kPortPower = 8;
constexpr uint16_t kPortConnectionChange = 16;
constexpr uint16_t kPortEnableChange = 17;
constexpr uint16_t kPortResetChange = 20;

// Port status and change bits (USB 2.0 tables 11-21, 11-22).
constexpr uint16_t kStatusConnection = 0x0001;
constexpr uint16_t kStatusEnable = 0x0002;
constexpr uint16_t kStatusPower = 0x0100;
constexpr uint16_t kStatusLowSpeed = 0x0200;
constexpr uint16_t kStatusHighSpeed = 0x0400;
// The change bits go in the second 16-bit word that Status returns, so kChangeConnection may share
// the value of kStatusConnection without clashing.
constexpr uint16_t kChangeConnection = 0x0001;
constexpr uint16_t kChangeReset = 0x0010;

// Holds no port state of its own: Control and Transfer both read and write the ports of hub_, so a
// change made there shows up in the next status-change transfer.
class HubFunction final : public Function {
public:
    // Only a reference is kept, so the hub device has to outlive this object.
    explicit HubFunction(Device& hub) : hub_(hub) {}

    Result Control(const Setup& setup, uint8_t* data, uint32_t length) override
    {
        // The low five bits of the request type name the recipient, and bit 7 the direction, set
        // when data goes to the host.
        uint8_t recipient = setup.requestType & 0x1F;
        bool in = setup.requestType & 0x80;
        switch (setup.request) {
        case USB_REQUEST_GET_DESCRIPTOR: {
            uint8_t type = uint8_t(setup.value >> 8);
            if (!in || (type != USB_20_HUB_DESCRIPTOR_TYPE && type != USB_30_HUB_DESCRIPTOR_TYPE)) {
                return kStall;
            }
            return Answer(Descriptor(), data, length);
        }
        case USB_REQUEST_GET_STATUS:
            if (!in) {
                return kStall;
            }
            if (recipient == BMREQUEST_TO_DEVICE) {
                return Answer({0, 0, 0, 0}, data, length);
            }
            // Any recipient other than the device is taken as a port, numbered by the index field.
            if (Port* port = PortAt(setup.index)) {
                auto [status, change] = Status(*port);
                // Both words go out low byte first. An enabled high-speed port just after its
                // reset has status 0x0503 and change 0x0010, sent as 03 05 10 00.
                return Answer(
                    {uint8_t(status), uint8_t(status >> 8), uint8_t(change), uint8_t(change >> 8)},
                    data, length);
            }
            return kStall;
        case USB_REQUEST_SET_FEATURE:
        case USB_REQUEST_CLEAR_FEATURE:
            if (recipient == BMREQUEST_TO_DEVICE) {
                return {};  // hub features (local power, over-current) change nothing here
            }
            if (Port* port = PortAt(setup.index)) {
                return setup.request == USB_REQUEST_SET_FEATURE ? SetFeature(*port, setup.value)
                                                                : ClearFeature(*port, setup.value);
            }
            return kStall;
        default:
            return kStall;
        }
    }

    // The status-change endpoint: the bitmap of changes, or a wait until there is one.
    Result Transfer(Packet& packet) override
    {
        if (!packet.In()) {
            return kStall;
        }
        // One bit for the hub plus one for each port, rounded up to whole bytes: 7 ports fit in 1
        // byte, 8 ports need 2.
        std::vector<uint8_t> bitmap((hub_.ports.size() + 1 + 7) / 8, 0);
        bool any = hub_.hubChanged;
        // The hub's flag is cleared as it is reported, while a port's bits stay until the host
        // clears them with ClearFeature, so that port is reported again on each transfer until
        // then.
        if (hub_.hubChanged) {
            bitmap[0] |= 1;
            hub_.hubChanged = false;
        }
        for (size_t i = 0; i < hub_.ports.size(); ++i) {
            if (Status(hub_.ports[i]).second != 0) {
                // Index i is port i + 1, because bit 0 belongs to the hub: the port at index 7 is
                // port 8, which is bit 0 of byte 1.
                bitmap[(i + 1) / 8] |= uint8_t(1 << ((i + 1) % 8));
                any = true;
            }
        }
        if (!any) {
            return {USBD_STATUS_PENDING, 0, true};
        }
        return Answer(bitmap, packet.data, packet.length);
    }

private:
    // Cuts the answer to the host's buffer and reports the count really copied, so a host may ask
    // for the first bytes of a descriptor to learn its length.
    static Result Answer(const std::vector<uint8_t>& bytes, uint8_t* data, uint32_t length)
    {
        auto n = uint32_t(std::min<size_t>(bytes.size(), length));
        if (n != 0) {
            std::memcpy(data, bytes.data(), n);
        }
        return {USBD_STATUS_SUCCESS, n, false};
    }

    std::vector<uint8_t> Descriptor() const
    {
        size_t ports = hub_.ports.size();
        // Same rounding as the bitmap in Transfer. With 4 ports each mask is 1 byte and the
        // descriptor 9 bytes long; with 8 ports the masks take 2 bytes each and the length is 11.
        auto maskBytes = uint8_t((ports + 1 + 7) / 8);
        std::vector<uint8_t> d = {uint8_t(7 + 2 * maskBytes),
                                  USB_20_HUB_DESCRIPTOR_TYPE,
                                  uint8_t(ports),
                                  0x09,  // individual power switching and over-current
                                  0x00,
                                  50,        // 100 ms from power-on to power-good
                                  100};      // 100 mA for the hub's controller
        d.insert(d.end(), maskBytes, 0x00);  // every port's device is removable
        d.insert(d.end(), maskBytes, 0xFF);
        return d;
    }

    // Port numbers start at 1, so 0 and numbers past the last port give null, which Control turns
    // into a stall. The high byte of the index is ignored.
    Port* PortAt(uint16_t index)
    {
        unsigned n = index & 0xFF;
        return n >= 1 && n <= hub_.ports.size() ? &hub_.ports[n - 1] : nullptr;
    }

    static std::pair<uint16_t, uint16_t> Status(const Port& port)
    {
        // Power is reported on every port, connected or not.
        uint16_t status = kStatusPower;
        if (port.device) {
            status |= kStatusConnection;
            switch (port.device->model->speed) {
            case Speed::Low:
                status |= kStatusLowSpeed;
                break;
            case Speed::High:
            // A SuperSpeed device is shown as high speed, as these status bits have no value for
            // it; full speed is the case with neither speed bit set.
            case Speed::Super:
                status |= kStatusHighSpeed;
                break;
            case Speed::Full:
                break;
            }
        }
        if (port.enabled) {
            status |= kStatusEnable;
        }
        uint16_t change = (port.connectionChanged ? kChangeConnection : 0) |
                          (port.resetChanged ? kChangeReset : 0);
        return {status, change};
    }

    static Result SetFeature(Port& port, uint16_t feature)
    {
        switch (feature) {
        case kPortReset:
            if (!port.device) {
                return kStall;
            }
            // The reset completes within the request: the port is enabled at once, and
            // resetChanged makes the status-change endpoint tell the host that it is done.
            port.device->Reset();
            port.enabled = true;
            port.resetChanged = true;
            return {};
        case kPortPower:
        case kPortSuspend:
            return {};
        default:
            return kStall;
        }
    }

    static Result ClearFeature(Port& port, uint16_t feature)
    {
        switch (feature) {
        case kPortEnable:
            port.enabled = false;  // the device stops answering until the next reset
            return {};
        // Clearing a change bit is the host's acknowledgement; once both are clear, Transfer no
        // longer counts this port as changed.
        case kPortConnectionChange:
            port.connectionChanged = false;
            return {};
        case kPortResetChange:
            port.resetChanged = false;
            return {};
        case kPortEnableChange:
        case kPortSuspend:
        case kPortPower:
            return {};
        default:
            return kStall;
        }
    }

    Device& hub_;
};

}  // namespace

std::unique_ptr<Function> MakeHubFunction(Device& hub)
{
    return std::make_unique<HubFunction>(hub);
}

}  // namespace winsim::usb::hw
