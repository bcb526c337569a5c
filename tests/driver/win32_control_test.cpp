// The driver's control device as a Win32 service sees it (win32_control_calls.h).
#include "driver/machine_fixture.h"
#include "driver/win32_control_calls.h"

namespace olmardc::testing {
namespace {

class Win32ControlTest : public MachineDriverTest {};

TEST_F(Win32ControlTest, OnlyLocalSystemAndAdministratorsOpenTheControlDevice)
{
    auto before = std::make_unique<winsim::user::Process>(TokenKind::LocalSystem, "early.exe");
    EXPECT_EQ(win32calls::OpenControlDevice(*before), 2u)
        << "ERROR_FILE_NOT_FOUND before any hub started";
    before.reset();
    auto controller = AddController();
    ASSERT_NE(Control(), nullptr);
    struct Case {
        TokenKind token;
        uint32_t error;
    };
    for (Case c : {Case{TokenKind::LocalSystem, 0}, Case{TokenKind::Administrator, 0},
                   Case{TokenKind::User, 5 /* ERROR_ACCESS_DENIED */}}) {
        winsim::user::Process process(c.token, "open.exe");
        EXPECT_EQ(win32calls::OpenControlDevice(process), c.error)
            << winsim::se::TokenKindName(c.token);
    }
    winsim::pnp::RemoveRootDevice(controller);
}

TEST_F(Win32ControlTest, ServiceRequestsGiveTheDocumentedWin32Errors)
{
    auto controller = AddController();
    ASSERT_NE(Control(), nullptr);
    winsim::user::Process service(TokenKind::LocalSystem, "olmarsvc.exe");
    winsim::user::Process other(TokenKind::LocalSystem, "other.exe");
    win32calls::ServiceRequestsThroughWin32(service, other);
    winsim::pnp::RemoveRootDevice(controller);
}

}  // namespace
}  // namespace olmardc::testing
