// The SCSI block device behind a mass-storage function, whatever transport carries its
// commands (Bulk-Only or USB Attached SCSI): the commands of a direct-access block device
// over the model's in-memory disk. A model without a disk is a reader with no medium in it:
// it identifies itself and answers every medium access with NOT READY, MEDIUM NOT PRESENT.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "winsim/usb.h"

namespace winsim::usb::hw {

class ScsiDisk {
public:
    explicit ScsiDisk(const DeviceModel& model);

    // What a command came to: its status (0 good, 2 check condition), the data it returns
    // (at most Expected bytes), or for a write the bytes it takes and where they go.
    struct Outcome {
        uint8_t status = 0;
        std::vector<uint8_t> dataIn;
        uint32_t dataOut = 0;
        uint64_t lba = 0;
    };
    // The bytes a command moves and their direction, from its CDB alone (a transport that,
    // unlike Bulk-Only, does not say).
    uint32_t ExpectedLength(const uint8_t* cdb, bool* in) const;
    // Runs a command that moves Expected bytes In (to the host) or out.
    Outcome Execute(const uint8_t* cdb, uint32_t expected, bool in);
    // A write's data phase ended with all its bytes.
    void Write(uint64_t lba, const std::vector<uint8_t>& data) { disk_->Write(lba, data); }
    // The fixed-format sense data of the last failed command (18 bytes).
    std::vector<uint8_t> SenseData() const;

private:
    void Sense(uint8_t key, uint8_t asc, Outcome& outcome);

    std::shared_ptr<Disk> disk_;  // null: no medium
    std::string vendor_, product_;
    uint8_t senseKey_ = 0, asc_ = 0;
};

}  // namespace winsim::usb::hw
