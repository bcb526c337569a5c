// The Bulk-Only Transport mass-storage function (USB Mass Storage Class, BBB): command
// blocks (CBW) on the bulk OUT endpoint, data, then the status (CSW) on the bulk IN
// endpoint; SCSI block commands over the model's in-memory disk. A model without a disk is
// a reader with no medium in it, as card readers are: it identifies itself and answers
// every medium access with NOT READY, MEDIUM NOT PRESENT.
#include <cstring>

#include "hw/hardware.h"

namespace winsim::usb::hw {
namespace {

constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"
constexpr uint8_t kGetMaxLun = 0xFE;
constexpr uint8_t kBulkOnlyReset = 0xFF;

// SCSI operation codes.
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kModeSense6 = 0x1A;
constexpr uint8_t kReadCapacity10 = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;

// Sense keys and additional sense codes.
constexpr uint8_t kNotReady = 0x02;
constexpr uint8_t kIllegalRequest = 0x05;
constexpr uint8_t kMediumNotPresent = 0x3A;
constexpr uint8_t kInvalidOpcode = 0x20;
constexpr uint8_t kLbaOutOfRange = 0x21;
constexpr uint8_t kInvalidFieldInCdb = 0x24;

uint32_t Be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t Be16(const uint8_t* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}
void PutBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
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

std::string Ascii(const std::u16string& s, size_t width)
{
    std::string out;
    for (char16_t c : s) {
        out += c >= 0x20 && c < 0x7F ? char(c) : '?';
    }
    out.resize(width, ' ');
    return out;
}

class MassStorage final : public Function {
public:
    explicit MassStorage(const DeviceModel& model) : disk_(model.disk)
    {
        USB_DEVICE_DESCRIPTOR d{};
        std::memcpy(&d, model.deviceDescriptor.data(),
                    std::min(sizeof(d), model.deviceDescriptor.size()));
        auto text = [&](uint8_t index) {
            auto it = model.strings.find(index);
            return index != 0 && it != model.strings.end() ? it->second : std::u16string();
        };
        vendor_ = Ascii(text(d.iManufacturer), 8);
        product_ = Ascii(text(d.iProduct), 16);
    }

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
            uint32_t n = std::min<uint32_t>(length, uint32_t(data_.size() - offset_));
            std::memcpy(data, data_.data() + offset_, n);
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
            std::memcpy(data_.data() + offset_, data, n);
            offset_ += n;
            if (offset_ == data_.size()) {
                disk_->Write(writeLba_, data_);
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

    void Sense(uint8_t key, uint8_t asc)
    {
        senseKey_ = key;
        asc_ = asc;
        status_ = 1;
    }

    void Command(const uint8_t* cbw)
    {
        tag_ = Le32(cbw + 4);
        expected_ = Le32(cbw + 8);
        bool in = cbw[12] & 0x80;
        const uint8_t* cdb = cbw + 15;
        status_ = 0;
        data_.clear();
        offset_ = 0;
        residue_ = expected_;
        bool mediumAccess = cdb[0] == kTestUnitReady || cdb[0] == kReadCapacity10 ||
                            cdb[0] == kRead10 || cdb[0] == kWrite10;
        if (mediumAccess && !disk_) {
            Sense(kNotReady, kMediumNotPresent);
        } else {
            Execute(cdb, in);
        }
        if (expected_ == 0) {
            phase_ = Phase::Status;
        } else if (in) {
            data_.resize(std::min<size_t>(data_.size(), expected_));
            phase_ = Phase::DataIn;  // with no data (a failed command) the phase stalls
        } else {
            if (cdb[0] != kWrite10) {
                data_.clear();
            }
            phase_ = Phase::DataOut;
        }
    }

    // The commands of a direct-access block device.
    void Execute(const uint8_t* cdb, bool in)
    {
        switch (cdb[0]) {
        case kTestUnitReady:
            break;
        case kRequestSense:
            data_.assign(18, 0);
            data_[0] = 0x70;
            data_[2] = senseKey_;
            data_[7] = 10;
            data_[12] = asc_;
            data_.resize(std::min<size_t>(data_.size(), cdb[4]));
            senseKey_ = asc_ = 0;
            break;
        case kInquiry: {
            data_.assign(36, 0);
            data_[0] = 0x00;  // direct-access block device
            data_[1] = 0x80;  // removable medium
            data_[2] = 0x04;  // SPC-2
            data_[3] = 0x02;
            data_[4] = 31;
            std::memcpy(&data_[8], vendor_.data(), 8);
            std::memcpy(&data_[16], product_.data(), 16);
            std::memcpy(&data_[32], "1.00", 4);
            data_.resize(std::min<size_t>(data_.size(), Be16(cdb + 3)));
            break;
        }
        case kModeSense6:
            data_ = {3, 0, 0, 0};  // no block descriptors, no pages, not write-protected
            data_.resize(std::min<size_t>(data_.size(), cdb[4]));
            break;
        case kReadCapacity10:
            data_.assign(8, 0);
            PutBe32(&data_[0], disk_->Blocks() - 1);
            PutBe32(&data_[4], disk_->BlockSize());
            break;
        case kRead10:
        case kWrite10: {
            uint32_t lba = Be32(cdb + 2);
            uint32_t count = Be16(cdb + 7);
            if (uint64_t(lba) + count > disk_->Blocks()) {
                Sense(kIllegalRequest, kLbaOutOfRange);
                break;
            }
            if (uint64_t(count) * disk_->BlockSize() != expected_ || in != (cdb[0] == kRead10)) {
                Sense(kIllegalRequest, kInvalidFieldInCdb);
                break;
            }
            if (cdb[0] == kRead10) {
                data_ = disk_->Read(lba, count);
            } else {
                data_.assign(expected_, 0);
                writeLba_ = lba;
            }
            break;
        }
        default:
            Sense(kIllegalRequest, kInvalidOpcode);
            break;
        }
    }

    std::shared_ptr<Disk> disk_;  // null: no medium
    std::string vendor_, product_;
    Phase phase_ = Phase::Command;
    uint32_t tag_ = 0, expected_ = 0, residue_ = 0;
    uint8_t status_ = 0;
    uint8_t senseKey_ = 0, asc_ = 0;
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
