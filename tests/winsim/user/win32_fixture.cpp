#include "winsim/user/win32_fixture.h"

#include "winsim/user.h"
#include "winsim/user/device_fixture.h"

namespace winsim::testing::win32 {

static_assert(kEcho == testing::kEcho && kPend == testing::kPend &&
              kOverflow == testing::kOverflow && kNeedsWrite == testing::kNeedsWrite &&
              kScripted == testing::kScripted);

std::shared_ptr<user::Process> NewProcess(Account account, const char* image)
{
    user::TokenKind token = account == Account::LocalSystem     ? user::TokenKind::LocalSystem
                            : account == Account::Administrator ? user::TokenKind::Administrator
                                                                : user::TokenKind::User;
    return std::make_shared<user::Process>(token, image);
}

struct Device::Impl {
    Impl(std::u16string name, bool admins)
        : device(std::move(name), admins ? &SDDL_DEVOBJ_SYS_ALL_ADM_ALL : nullptr)
    {
    }
    TestDevice device;
    NTSTATUS scriptedStatus = STATUS_SUCCESS;
    ULONG_PTR scriptedInformation = 0;
};

Device::Device(std::u16string name, bool admins)
    : impl_(std::make_unique<Impl>(std::move(name), admins))
{
    impl_->device.scripted = [impl = impl_.get()](PIRP irp) {
        TestDevice::Complete(irp, impl->scriptedStatus, impl->scriptedInformation);
        return impl->scriptedStatus;
    };
}

Device::~Device() = default;

std::u16string Device::Win32Name() const
{
    return impl_->device.Win32Name();
}

size_t Device::Pended() const
{
    return impl_->device.PendedCount();
}

bool Device::CompletePended(int32_t status, uintptr_t information)
{
    PIRP irp = impl_->device.TakePended();
    if (irp == nullptr) {
        return false;
    }
    TestDevice::Complete(irp, status, information);
    return true;
}

void Device::Script(int32_t status, uintptr_t information)
{
    impl_->scriptedStatus = status;
    impl_->scriptedInformation = information;
}

void Device::FailCreates(int32_t status)
{
    impl_->device.createStatus = status;
}

}  // namespace winsim::testing::win32
