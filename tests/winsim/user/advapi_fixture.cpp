#include "winsim/user/advapi_fixture.h"

#include "winsim/registry.h"
#include "winsim/user.h"
#include "winsim/win32_services.h"

namespace winsim::testing::advapi {

struct Program::Impl {
    Impl(user::TokenKind token, const char* image) : process(token, image) {}
    user::Process process;
};

Program::Program(Account account, const char* image)
    : impl_(std::make_unique<Impl>(account == Account::LocalSystem ? user::TokenKind::LocalSystem
                                   : account == Account::Administrator
                                       ? user::TokenKind::Administrator
                                       : user::TokenKind::User,
                                   image))
{
}

Program::~Program() = default;

user::Process& Program::Process()
{
    return impl_->process;
}

void FreshMachine()
{
    registry::Clear();
    win32::ResetServiceManager();
}

void CreateKey(const std::string& path)
{
    registry::CreateKey(path);
}

void SetDword(const std::string& path, const std::string& name, uint32_t value)
{
    registry::SetDword(path, name, value);
}

void SetMultiString(const std::string& path, const std::string& name,
                    const std::vector<std::string>& strings)
{
    registry::SetMultiString(path, name, strings);
}

void SetValue(const std::string& path, const std::string& name, uint32_t type,
              std::vector<uint8_t> bytes)
{
    registry::SetValue(path, name, type, std::move(bytes));
}

std::optional<Value> GetValue(const std::string& path, const std::string& name)
{
    auto value = registry::GetValue(path, name);
    if (!value) {
        return std::nullopt;
    }
    return Value{value->type, value->bytes};
}

bool KeyExists(const std::string& path)
{
    return registry::KeyExists(path);
}

}  // namespace winsim::testing::advapi
