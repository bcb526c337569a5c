// What the fuzz targets share: one simulated machine per process, booted on first use, with
// the driver installed as it is on Windows (an upper filter of the USB setup class), a USB 3
// controller whose root hub the driver filters, and the reference policy service answering
// with an action the target chooses. Time runs on the virtual clock with auto-advance, so a
// query nobody answers times out at once. Inputs are read with Reader, a cursor that never
// fails: past the end it yields zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "olmardc.h"
#include "service_process/service_process.h"
#include "winsim/fuzzing.h"
#include "winsim/pool.h"
#include "winsim/usb.h"

namespace olmardc::fuzz {

// Stops the process with a report the fuzzer keeps as a crash.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    size_t Left() const { return Empty() ? 0 : size_ - at_; }
    uint8_t U8() { return Empty() ? 0 : data_[at_++]; }
    uint16_t U16() { return uint16_t(U8() | U8() << 8); }
    uint32_t U32() { return uint32_t(U16()) | uint32_t(U16()) << 16; }
    // Up to Count bytes (fewer at the end of the input).
    std::vector<uint8_t> Bytes(size_t count)
    {
        count = std::min(count, Left());
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + count);
        at_ += count;
        return out;
    }
    // A block of the input: a 16-bit length, then that many bytes.
    std::vector<uint8_t> Block() { return Bytes(U16()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A Bulk-Only flash drive (08/06/50, bulk IN 0x81 and OUT 0x02) with the given serial
// number and medium.
winsim::usb::DeviceDef StickDef(std::string serial, winsim::usb::StorageDef storage);

// The machine. Boot runs once; everything after that works on the same machine, driver image
// and service.
class Machine {
public:
    static Machine& Get();

    // The action the service answers every query with from now on; it takes effect as a
    // policy change (the driver asks again about what is plugged in).
    void SetAction(uint32_t action);
    uint32_t Action() const { return action_; }

    // The last device description the service received, if any since ForgetMessages.
    bool LastDescription(UsbDeviceInfo* info);
    void ForgetMessages();
    // Waits until the service has handled everything the driver sent it.
    void WaitIdle() { service_->WaitIdle(); }
    service_process::ServiceProcess& Service() { return *service_; }

    // A routine or global of the loaded driver image.
    void* Symbol(const char* name) const;
    template <class F> F* Fn(const char* name) const
    {
        auto* p = reinterpret_cast<F*>(Symbol(name));
        if (p == nullptr) {
            Fail("the driver image has no routine %s", name);
        }
        return p;
    }
    PDRIVER_OBJECT Driver() const;

    // The driver's outstanding pool blocks (tag and size of each, sorted): what an input
    // must leave as it found.
    std::vector<std::pair<ULONG, size_t>> DriverPool() const;
    // Fails, naming each block, unless the driver holds exactly Before.
    void CheckPool(const std::vector<std::pair<ULONG, size_t>>& before, const char* what) const;

    // Plugs Model into root port Port, or unplugs it, and waits for the PnP manager.
    static void Plug(const std::string& port, winsim::usb::Model model);
    static void Unplug(const std::string& port);

private:
    Machine();
    void Boot();

    std::unique_ptr<service_process::ServiceProcess> service_;
    uint32_t action_ = USB_ACTION_ALLOW;
    int32_t stamp_ = 1;
    std::mutex lock_;
    bool haveDescription_ = false;
    UsbDeviceInfo lastDescription_{};
};

}  // namespace olmardc::fuzz
