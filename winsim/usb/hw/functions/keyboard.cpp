// A HID boot keyboard: what is typed on it comes as 8-byte reports on its interrupt IN
// endpoint, one per transfer; with nothing typed, a transfer waits for the next key.
#include <algorithm>
#include <cstring>
#include <deque>

#include "hw/hardware.h"

namespace winsim::usb::hw {
namespace {

constexpr uint8_t kGetReport = 0x01;
constexpr uint8_t kSetIdle = 0x0A;
constexpr uint8_t kSetProtocol = 0x0B;
constexpr uint32_t kReportLength = 8;

class Keyboard final : public Function {
public:
    Result Control(const Setup& setup, uint8_t* data, uint32_t length) override
    {
        bool in = setup.requestType & 0x80;
        if (setup.request == kGetReport && in) {
            auto n = std::min(length, kReportLength);
            std::memset(data, 0, n);  // no key held
            return {USBD_STATUS_SUCCESS, n, false};
        }
        if ((setup.request == kSetIdle || setup.request == kSetProtocol) && !in) {
            return {};
        }
        return kStall;
    }

    Result Transfer(Packet& packet) override
    {
        if (!packet.In()) {
            return {USBD_STATUS_SUCCESS, packet.length, false};  // LED reports
        }
        if (typed_.empty()) {
            return {USBD_STATUS_PENDING, 0, true};
        }
        if (packet.data == nullptr) {
            return {USBD_STATUS_INVALID_PARAMETER, 0, false};
        }
        std::vector<uint8_t>& report = typed_.front();
        auto n = uint32_t(std::min<size_t>(packet.length, report.size()));
        std::memcpy(packet.data, report.data(), n);
        typed_.pop_front();
        return {USBD_STATUS_SUCCESS, n, false};
    }

    bool Input(std::vector<uint8_t> report) override
    {
        typed_.push_back(std::move(report));
        return true;
    }

private:
    std::deque<std::vector<uint8_t>> typed_;
};

}  // namespace

std::unique_ptr<Function> MakeKeyboard()
{
    return std::make_unique<Keyboard>();
}

}  // namespace winsim::usb::hw
