// Loads the driver image on a fresh simulated machine, with a trace session that records
// its messages.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/lock_order.h"
#include "olmardc.h"
#include "winsim/etw.h"
#include "winsim/loader.h"
#include "winsim/pool.h"
#include "winsim/registry.h"

namespace olmardc::testing {

// The provider "OlmarDeviceControl".
inline constexpr GUID kProviderId = {
    0x6c1e5b0a, 0x2f4d, 0x4e8b, {0x9a, 0x71, 0x3d, 0x58, 0xc2, 0x0e, 0x94, 0xb6}};

// The defaulted comparison covers both fields, so an expected Message pins the event it was logged
// under as well as its text.
struct Message {
    std::string event;  // "OlmarInfoLog", ...
    std::string text;
    bool operator==(const Message&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Message;
// without it a failed match would print raw bytes.
inline void PrintTo(const Message& m, std::ostream* os)
{
    *os << m.event << ": \"" << m.text << "\"";
}

inline constexpr const char* kConfigKey = "\\Registry\\Machine\\SOFTWARE\\Corvane\\olmar\\config";
inline constexpr const char* kExclusiveHubsKey =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\olmar_dev_ctrl\\ExclusiveHubs";
inline constexpr const char* kUsbServiceKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OlmarDcUsb";

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        winsim::registry::Clear();
        winsim::pool::ClearFaults();
        winsim::verifier::SetLockOrder(DriverLockOrder());
        // The session is enabled before a test calls Load, so it also records what the driver logs
        // while starting.
        session_.Enable(kProviderId, 5);
    }

    void TearDown() override
    {
        // A test may have unloaded the driver itself or never loaded one, so unload just what is
        // still loaded.
        if (driver_ && driver_->Loaded()) {
            driver_->Unload();
        }
        winsim::pool::ClearFaults();
        winsim::verifier::ClearLockOrder();
    }

    NTSTATUS Load()
    {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        driver_ = winsim::ldr::Driver::Load(OLMARDC_IMAGE, "olmar_dev_ctrl", &status);
        return status;
    }

    // A symbol of the driver image under test.
    virtual void* Symbol(const char* name) { return driver_ ? driver_->Symbol(name) : nullptr; }

    // The cast is unchecked, so T must be the symbol's exact type. A missing name fails the test
    // but lets it run on with a dummy shared by the lookups of that T, which keeps whatever is
    // written to it.
    template <class T> T& Var(const char* name)
    {
        T* p = static_cast<T*>(Symbol(name));
        if (p == nullptr) {
            ADD_FAILURE() << "the image has no symbol " << name;
            static T dummy{};
            return dummy;
        }
        return *p;
    }

    // Unlike Var, this returns null for a missing name once the failure is recorded, so calling
    // the result then would crash.
    template <class F> F* Fn(const char* name)
    {
        auto* p = reinterpret_cast<F*>(Symbol(name));
        if (p == nullptr) {
            ADD_FAILURE() << "the image has no routine " << name;
        }
        return p;
    }

    // The driver's messages so far, in order.
    std::vector<Message> Messages() const
    {
        std::vector<Message> out;
        for (const auto& event : session_.Events()) {
            const auto* field = event.FindField("ol_krnl_log_msg");
            out.push_back(Message{event.name, field ? field->text : "<no ol_krnl_log_msg>"});
        }
        return out;
    }
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> out;
        for (const auto& m : Messages()) {
            out.push_back(m.text);
        }
        return out;
    }

    // Declared before driver_ and therefore destroyed after it, so the session outlives the driver
    // image.
    winsim::etw::Session session_;
    std::unique_ptr<winsim::ldr::Driver> driver_;
};

}  // namespace olmardc::testing
