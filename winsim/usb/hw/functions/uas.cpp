// The USB Attached SCSI function (the UAS alternate setting of a mass-storage interface),
// as a high-speed device without streams speaks it: command IUs on the command pipe, each
// tagged and queued; on the status pipe a READ READY or WRITE READY IU when the command at
// the head of the queue has data to move on the data pipes, then its SENSE IU. Commands
// queue up behind one another, several may be in flight. The SCSI block device behind it
// is the same as behind the Bulk-Only transport.
#include <algorithm>
#include <cstring>
#include <deque>

#include "hw/functions/scsi.h"
#include "hw/hardware.h"

namespace winsim::usb::hw {
namespace {

constexpr uint8_t kCommandIu = 0x01;
constexpr uint8_t kSenseIu = 0x03;
constexpr uint8_t kReadReadyIu = 0x06;
constexpr uint8_t kWriteReadyIu = 0x07;
constexpr uint32_t kCommandIuLength = 32;
constexpr uint32_t kCdbOffset = 16;
constexpr uint32_t kSenseIuHeader = 16;

class Uas final : public Function {
public:
    Uas(const DeviceModel& model, UasPipes pipes) : scsi_(model), pipes_(pipes) {}

    Result Control(const Setup&, uint8_t*, uint32_t) override { return kStall; }

    Result Transfer(Packet& packet) override
    {
        if (packet.data == nullptr && packet.length != 0) {
            return {USBD_STATUS_INVALID_PARAMETER, 0, false};
        }
        if (packet.endpoint == pipes_.command) {
            return Command(packet.data, packet.length);
        }
        if (packet.endpoint == pipes_.status) {
            return Status(packet.data, packet.length);
        }
        if (packet.endpoint == pipes_.dataIn || packet.endpoint == pipes_.dataOut) {
            return Data(packet.In(), packet.data, packet.length);
        }
        return kStall;
    }

private:
    enum class Stage { New, DataIn, DataOut, Status };
    struct Queued {
        uint16_t tag = 0;
        uint8_t cdb[16] = {};
        Stage stage = Stage::New;
        ScsiDisk::Outcome outcome;
        std::vector<uint8_t> data;  // what moves in the data phase
        size_t offset = 0;
    };

    Result Command(const uint8_t* iu, uint32_t length)
    {
        if (length < kCommandIuLength || iu[0] != kCommandIu) {
            return kStall;
        }
        Queued q;
        q.tag = uint16_t(iu[2] << 8 | iu[3]);
        std::memcpy(q.cdb, iu + kCdbOffset, sizeof(q.cdb));
        queue_.push_back(q);
        return {USBD_STATUS_SUCCESS, length, false};
    }

    // The head command says what it needs next: its data phase, or its status.
    Result Status(uint8_t* data, uint32_t length)
    {
        if (queue_.empty() || length < 4) {
            return kStall;
        }
        Queued& head = queue_.front();
        if (head.stage == Stage::New) {
            bool in = false;
            uint32_t expected = scsi_.ExpectedLength(head.cdb, &in);
            head.outcome = scsi_.Execute(head.cdb, expected, in);
            if (!head.outcome.dataIn.empty()) {
                head.data = std::move(head.outcome.dataIn);
                head.stage = Stage::DataIn;
                return Ready(kReadReadyIu, head.tag, data);
            }
            if (head.outcome.dataOut != 0) {
                head.data.assign(head.outcome.dataOut, 0);
                head.stage = Stage::DataOut;
                return Ready(kWriteReadyIu, head.tag, data);
            }
            head.stage = Stage::Status;
        }
        if (head.stage != Stage::Status) {
            return kStall;  // its data phase is not over
        }
        std::vector<uint8_t> sense =
            head.outcome.status == 0 ? std::vector<uint8_t>() : scsi_.SenseData();
        std::vector<uint8_t> iu(kSenseIuHeader, 0);
        iu[0] = kSenseIu;
        iu[2] = uint8_t(head.tag >> 8);
        iu[3] = uint8_t(head.tag);
        iu[6] = head.outcome.status;
        iu[14] = uint8_t(sense.size() >> 8);
        iu[15] = uint8_t(sense.size());
        iu.insert(iu.end(), sense.begin(), sense.end());
        auto n = uint32_t(std::min<size_t>(length, iu.size()));
        if (n != 0) {  // a zero-length transfer may come without a buffer
            std::memcpy(data, iu.data(), n);
        }
        queue_.pop_front();
        return {USBD_STATUS_SUCCESS, n, false};
    }

    static Result Ready(uint8_t id, uint16_t tag, uint8_t* data)
    {
        const uint8_t iu[4] = {id, 0, uint8_t(tag >> 8), uint8_t(tag)};
        std::memcpy(data, iu, sizeof(iu));
        return {USBD_STATUS_SUCCESS, sizeof(iu), false};
    }

    Result Data(bool in, uint8_t* data, uint32_t length)
    {
        if (queue_.empty()) {
            return kStall;
        }
        Queued& head = queue_.front();
        if (head.stage != (in ? Stage::DataIn : Stage::DataOut)) {
            return kStall;
        }
        auto n = uint32_t(std::min<size_t>(length, head.data.size() - head.offset));
        if (n == 0) {
            // A zero-length transfer may come without a buffer: nothing to copy.
        } else if (in) {
            std::memcpy(data, head.data.data() + head.offset, n);
        } else {
            std::memcpy(head.data.data() + head.offset, data, n);
        }
        head.offset += n;
        if (head.offset == head.data.size() || (in && n < length)) {
            if (!in) {
                scsi_.Write(head.outcome.lba, head.data);
            }
            head.stage = Stage::Status;
        }
        return {USBD_STATUS_SUCCESS, n, false};
    }

    ScsiDisk scsi_;
    const UasPipes pipes_;
    std::deque<Queued> queue_;  // commands in flight, in the order they came
};

}  // namespace

std::unique_ptr<Function> MakeUas(const DeviceModel& model, UasPipes pipes)
{
    return std::make_unique<Uas>(model, pipes);
}

}  // namespace winsim::usb::hw
