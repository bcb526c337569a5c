// The commands of a direct-access block device over a model's in-memory disk.
#include "hw/functions/scsi.h"

#include <algorithm>
#include <cstring>

#include "usb100.h"

namespace winsim::usb::hw {
namespace {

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

constexpr uint8_t kCheckCondition = 2;

uint32_t Be32(const uint8_t* p)
{
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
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

// Anything outside printable ASCII becomes '?', then the result is cut or space-padded to exactly
// width characters. INQUIRY copies 8 and 16 bytes from these strings and relies on that length.
std::string Ascii(const std::u16string& s, size_t width)
{
    std::string out;
    for (char16_t c : s) {
        out += c >= 0x20 && c < 0x7F ? char(c) : '?';
    }
    out.resize(width, ' ');
    return out;
}

}  // namespace

ScsiDisk::ScsiDisk(const DeviceModel& model) : disk_(model.disk)
{
    // Zeroed first, so a model descriptor shorter than the struct leaves its string indexes at 0,
    // which yields names of only spaces.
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

// The key and code stay stored after the command fails, until another failure overwrites them or
// REQUEST SENSE clears them; a successful command leaves them alone.
void ScsiDisk::Sense(uint8_t key, uint8_t asc, Outcome& outcome)
{
    senseKey_ = key;
    asc_ = asc;
    outcome.status = kCheckCondition;
}

std::vector<uint8_t> ScsiDisk::SenseData() const
{
    std::vector<uint8_t> data(18, 0);
    data[0] = 0x70;
    data[2] = senseKey_;
    // Counts the bytes that follow this one: 18 - 8 = 10.
    data[7] = 10;
    data[12] = asc_;
    return data;
}

uint32_t ScsiDisk::ExpectedLength(const uint8_t* cdb, bool* in) const
{
    *in = cdb[0] != kWrite10;
    switch (cdb[0]) {
    case kRequestSense:
    case kModeSense6:
        return cdb[4];
    case kInquiry:
        return Be16(cdb + 3);
    case kReadCapacity10:
        return 8;
    case kRead10:
    case kWrite10:
        // The CDB counts blocks, not bytes: 8 blocks of 512 give 4096. With no disk the length is
        // 0, and Execute then reports the missing medium.
        return disk_ ? uint32_t(Be16(cdb + 7)) * disk_->BlockSize() : 0;
    default:
        return 0;
    }
}

ScsiDisk::Outcome ScsiDisk::Execute(const uint8_t* cdb, uint32_t expected, bool in)
{
    Outcome out;
    bool mediumAccess = cdb[0] == kTestUnitReady || cdb[0] == kReadCapacity10 ||
                        cdb[0] == kRead10 || cdb[0] == kWrite10;
    // Checked before the switch because the cases below dereference disk_. INQUIRY, REQUEST SENSE
    // and MODE SENSE still answer without a medium.
    if (mediumAccess && !disk_) {
        Sense(kNotReady, kMediumNotPresent, out);
        return out;
    }
    switch (cdb[0]) {
    case kTestUnitReady:
        break;
    case kRequestSense:
        out.dataIn = SenseData();
        out.dataIn.resize(std::min<size_t>(out.dataIn.size(), cdb[4]));
        // Cleared only after SenseData has copied them, so each failure is reported once by this
        // command.
        senseKey_ = asc_ = 0;
        break;
    case kInquiry:
        out.dataIn.assign(36, 0);
        out.dataIn[0] = 0x00;  // direct-access block device
        out.dataIn[1] = 0x80;  // removable medium
        out.dataIn[2] = 0x04;  // SPC-2
        out.dataIn[3] = 0x02;
        // Bytes after this one: 36 - 5 = 31.
        out.dataIn[4] = 31;
        std::memcpy(&out.dataIn[8], vendor_.data(), 8);
        std::memcpy(&out.dataIn[16], product_.data(), 16);
        std::memcpy(&out.dataIn[32], "1.00", 4);
        out.dataIn.resize(std::min<size_t>(out.dataIn.size(), Be16(cdb + 3)));
        break;
    case kModeSense6:
        out.dataIn = {3, 0, 0, 0};  // no block descriptors, no pages, not write-protected
        out.dataIn.resize(std::min<size_t>(out.dataIn.size(), cdb[4]));
        break;
    case kReadCapacity10:
        out.dataIn.assign(8, 0);
        // The reply carries the last block's address, not the count: 2048 blocks give 2047.
        PutBe32(&out.dataIn[0], disk_->Blocks() - 1);
        PutBe32(&out.dataIn[4], disk_->BlockSize());
        break;
    case kRead10:
    case kWrite10: {
        uint32_t lba = Be32(cdb + 2);
        uint32_t count = Be16(cdb + 7);
        // Summed in 64 bits, since LBA 0xFFFFFFFF plus 2 blocks would wrap to 1 in 32 bits and
        // pass.
        if (uint64_t(lba) + count > disk_->Blocks()) {
            Sense(kIllegalRequest, kLbaOutOfRange, out);
            break;
        }
        // The transport's length and direction must agree with the CDB, so a write's dataOut is
        // exactly count whole blocks.
        if (uint64_t(count) * disk_->BlockSize() != expected || in != (cdb[0] == kRead10)) {
            Sense(kIllegalRequest, kInvalidFieldInCdb, out);
            break;
        }
        if (cdb[0] == kRead10) {
            out.dataIn = disk_->Read(lba, count);
        } else {
            // Nothing is stored yet: the transport collects this many bytes, then passes them to
            // Write with this lba.
            out.dataOut = expected;
            out.lba = lba;
        }
        break;
    }
    default:
        Sense(kIllegalRequest, kInvalidOpcode, out);
        break;
    }
    // The transport may expect less than the CDB allows: an INQUIRY allowing 36 bytes with 5
    // expected returns 5, still with good status.
    if (out.dataIn.size() > expected) {
        out.dataIn.resize(expected);
    }
    return out;
}

}  // namespace winsim::usb::hw
