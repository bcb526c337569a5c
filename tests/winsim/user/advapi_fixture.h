// What the registry, setup and service-manager tests need of the simulated machine, behind an
// interface free of the kernel's headers (the tests include <windows.h>): processes with a
// token, and the host's view of the hive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "winsim/win32_host.h"

namespace winsim::testing::advapi {

enum class Account { LocalSystem, Administrator, User };

// A simulated process running as Account.
class Program {
public:
    Program(Account account, const char* image);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    user::Process& Process();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A fresh hive (standard keys only) and service manager.
void FreshMachine();
void CreateKey(const std::string& path);
void SetDword(const std::string& path, const std::string& name, uint32_t value);
void SetMultiString(const std::string& path, const std::string& name,
                    const std::vector<std::string>& strings);
void SetValue(const std::string& path, const std::string& name, uint32_t type,
              std::vector<uint8_t> bytes);
struct Value {
    uint32_t type = 0xFFFFFFFF;  // none for a value that is not there
    std::vector<uint8_t> bytes;
};
std::optional<Value> GetValue(const std::string& path, const std::string& name);
bool KeyExists(const std::string& path);

}  // namespace winsim::testing::advapi
