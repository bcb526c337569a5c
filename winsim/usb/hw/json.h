// A small JSON reader for the host side of the USB bus (descriptor captures). Objects keep
// their members in order; numbers are doubles.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace winsim::usb::json {

struct Value;
using Object = std::vector<std::pair<std::string, Value>>;
using Array = std::vector<Value>;

struct Value {
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<Array>,
                 std::shared_ptr<Object>>
        data;

    bool IsNull() const { return data.index() == 0; }
    const std::string* String() const { return std::get_if<std::string>(&data); }
    const double* Number() const { return std::get_if<double>(&data); }
    const bool* Bool() const { return std::get_if<bool>(&data); }
    const Array* AsArray() const;
    const Object* AsObject() const;
    const Value* Member(std::string_view name) const;  // objects only; null when absent
};

// Throws std::runtime_error with the offset of the first error.
Value Parse(std::string_view text);

}  // namespace winsim::usb::json
