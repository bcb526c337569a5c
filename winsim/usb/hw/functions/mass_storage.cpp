// The Bulk-Only Transport mass-storage function (USB Mass Storage Class, BBB): command
// blocks (CBW) on the bulk OUT endpoint, data, then the status (CSW) on the bulk IN
// endpoint; the SCSI block device behind it is the model's disk (or an empty reader's).
#include <algorithm>
#include <cstring>

#include "hw/functions/scsi.h"
#include "hw/hardware.h"

namespace winsim::usb::hw {
namespace {

constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"
constexpr uint8_t kGetMaxLun = 0xFE;
constexpr uint8_t kBulkOnlyReset = 0xFF;

uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void PutLe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

class MassStorage final : public Function {
public:
    explicit MassStorage(const DeviceModel& model) : scsi_(model) {}

    Result Transfer(Packet& packet) override
    {
        if (packet.data == nullptr && packet.length != 0) {
            return {USBD_STATUS_INVALID_PARAMETER, 0, false};
        }
        return Bulk(packet.In(), packet.data, packet.length);
    }

    Result Control(const Setup& setup, uint8_t* data, uint32_t length) override
    {
        if (setup.request == kGetMaxLun && (setup.requestType & 0x80) && length >= 1) {
            data[0] = 0;  // one logical unit
            return {USBD_STATUS_SUCCESS, 1, false};
        }
        if (setup.request == kBulkOnlyReset && !(setup.requestType & 0x80)) {
            phase_ = Phase::Command;
            return {};
        }
        return kStall;
    }

private:
    enum class Phase { Command, DataIn, DataOut, Status };

    Result Bulk(bool in, uint8_t* data, uint32_t length)
    {
        switch (phase_) {
        case Phase::Command:
            if (in || length != 31 || Le32(data) != kCbwSignature) {
                return Stall();
            }
            Command(data);
            return {USBD_STATUS_SUCCESS, length, false};
        case Phase::DataIn: {
            if (!in) {
                return Stall();
            }
            if (data_.empty()) {
                return Refuse();
            }
            // A zero-length transfer may come without a buffer: nothing to copy to.
            uint32_t n = std::min<uint32_t>(length, uint32_t(data_.size() - offset_));
            if (n != 0) {
                std::memcpy(data, data_.data() + offset_, n);
            }
            offset_ += n;
            if (offset_ == data_.size() || n < length) {
                residue_ = expected_ - uint32_t(offset_);
                phase_ = Phase::Status;
            }
            return {USBD_STATUS_SUCCESS, n, false};
        }
        case Phase::DataOut: {
            if (in) {
                return Stall();
            }
            if (data_.empty()) {
                return Refuse();
            }
            uint32_t n = std::min<uint32_t>(length, uint32_t(data_.size() - offset_));
            if (n != 0) {
                std::memcpy(data_.data() + offset_, data, n);
            }
            offset_ += n;
            if (offset_ == data_.size()) {
                scsi_.Write(writeLba_, data_);
                residue_ = expected_ - uint32_t(offset_);
                phase_ = Phase::Status;
            }
            return {USBD_STATUS_SUCCESS, n, false};
        }
        case Phase::Status: {
            if (!in || length < 13) {
                return Stall();
            }
            PutLe32(data, kCswSignature);
            PutLe32(data + 4, tag_);
            PutLe32(data + 8, residue_);
            data[12] = status_;
            phase_ = Phase::Command;
            return {USBD_STATUS_SUCCESS, 13, false};
        }
        }
        return Stall();
    }

    // A stalled endpoint: the host recovers with a reset and reads the status.
    Result Stall()
    {
        if (phase_ != Phase::Command) {
            phase_ = Phase::Status;
            status_ = 2;  // phase error
        }
        return kStall;
    }

    // A failed command that expected data stalls its data phase; the status follows.
    Result Refuse()
    {
        phase_ = Phase::Status;
        return kStall;
    }

    void Command(const uint8_t* cbw)
    {
        tag_ = Le32(cbw + 4);
        expected_ = Le32(cbw + 8);
        bool in = cbw[12] & 0x80;
        ScsiDisk::Outcome outcome = scsi_.Execute(cbw + 15, expected_, in);
        status_ = outcome.status == 0 ? 0 : 1;  // command failed: the sense tells why
        offset_ = 0;
        residue_ = expected_;
        if (expected_ == 0) {
            data_.clear();
            phase_ = Phase::Status;
        } else if (in) {
            data_ = std::move(outcome.dataIn);
            phase_ = Phase::DataIn;  // with no data (a failed command) the phase stalls
        } else {
            data_.assign(outcome.dataOut, 0);
            writeLba_ = outcome.lba;
            phase_ = Phase::DataOut;
        }
    }

    ScsiDisk scsi_;
    Phase phase_ = Phase::Command;
    uint32_t tag_ = 0, expected_ = 0, residue_ = 0;
    uint8_t status_ = 0;
    std::vector<uint8_t> data_;
    size_t offset_ = 0;
    uint64_t writeLba_ = 0;
};

}  // namespace

std::unique_ptr<Function> MakeMassStorage(const DeviceModel& model)
{
    return std::make_unique<MassStorage>(model);
}

}  // namespace winsim::usb::hw
