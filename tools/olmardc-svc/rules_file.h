// The service's rules file: JSON, read from a path an administrator gives. Its text is
// untrusted input: every problem is refused with the line, column and key path where it lies,
// and a file that is refused changes nothing (the rules in force stay).
//
//   {
//     "default": "allow",
//     "rules": [
//       {"name": "no sticks", "match": {"type": "mass_storage"}, "action": "block"},
//       {"match": {"vid": "0x18d1", "pid": "4ee1", "serial": "SER1"}, "action": "restrict"}
//     ]
//   }
//
// docs/service.md describes the format.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy_service/rules.h"

namespace olmardc::svc {

// Bounds that keep a hostile or mistaken file from costing the service memory or time.
inline constexpr size_t kMaxRulesFileBytes = 1 << 20;
inline constexpr size_t kMaxRules = 4096;
inline constexpr size_t kMaxNameBytes = 256;
// A USB string descriptor holds at most 126 UTF-16 units, so a longer string never matches.
inline constexpr size_t kMaxDeviceStringUnits = 126;

struct RulesFile {
    policy_service::Rules rules;
    std::vector<std::string> names;  // per rule, "" where the file gives none
};

struct RulesError {
    size_t line = 0, column = 0;  // 1-based; 0 when the problem is the file as a whole
    std::string path;             // "rules[2].match.vid"; "" for the document or its syntax
    std::string reason;
};

// "FILE:LINE:COLUMN: PATH: REASON", leaving out what the error does not have.
std::string Describe(const RulesError& error, std::string_view file);

// Parses the text of a rules file; either the rules or the first problem.
struct ParsedRules {
    std::optional<RulesFile> rules;
    RulesError error;
};
ParsedRules ParseRules(std::string_view text);

// Reads and parses File; a file that cannot be read, or is larger than kMaxRulesFileBytes,
// is an error with its reason.
ParsedRules LoadRules(const std::filesystem::path& file);

// Which rule decided, for the log, named as an error names it: "rules[2] \"no sticks\"",
// "rules[3]", or "default".
std::string DecidedBy(const RulesFile& rules, std::optional<size_t> rule);

}  // namespace olmardc::svc
