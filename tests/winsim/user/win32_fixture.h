// What the Win32 tests need of the simulated machine, behind an interface free of the
// kernel's headers (the tests include <windows.h>): processes with a token, and the
// user-mode test device (device_fixture.h) with its control codes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "winsim/win32_host.h"

namespace winsim::testing::win32 {

enum class Account { LocalSystem, Administrator, User };

// Shared: a translation unit that sees only this header can hold and drop it.
std::shared_ptr<user::Process> NewProcess(Account account, const char* image);

// The test device's control codes (device_fixture.h).
inline constexpr uint32_t kEcho = 0x00222000;        // echoes the input
inline constexpr uint32_t kPend = 0x00222004;        // queued until completed or cancelled
inline constexpr uint32_t kOverflow = 0x00222008;    // fills the output, STATUS_BUFFER_OVERFLOW
inline constexpr uint32_t kNeedsWrite = 0x0022A010;  // FILE_WRITE_ACCESS
inline constexpr uint32_t kScripted = 0x00222018;    // completes with Device::scripted's status

class Device {
public:
    // Admins: only LocalSystem and administrators may open it (else everybody).
    explicit Device(std::u16string name, bool admins = false);
    ~Device();
    std::u16string Win32Name() const;
    // Requests waiting in the device's queue (kPend).
    size_t Pended() const;
    // Completes the oldest queued request with Status and Information; false if none.
    bool CompletePended(int32_t status, uintptr_t information);
    // What kScripted completes its request with (synchronously, not pending).
    void Script(int32_t status, uintptr_t information);
    // The IRP_MJ_CREATE status.
    void FailCreates(int32_t status);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace winsim::testing::win32
