// Typed reading of a YAML document with precise complaints: every value is read through a
// Reader, which names the file, line and key path of anything that is not what it should be
// and carries on, so one pass reports every problem of a scenario.
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scenario.h"

namespace olmardc::sim {

// Where a node sits: its key path, line and column (1-based; 0 when not known).
struct At {
    std::string path;
    int line = 0;
    int column = 0;

    At Key(std::string_view key, int keyLine, int keyColumn = 0) const;
    At Index(size_t index, int elementLine, int elementColumn = 0) const;
};

class Reader {
public:
    Reader(std::string file, std::vector<Problem>& problems)
        : file_(std::move(file)), problems_(problems)
    {
    }

    void Fail(const At& at, std::string reason);
    // Reports every key and scalar under Node that is not valid UTF-8 (YAML passes such bytes
    // through, and everything a scenario names ends up in reports and on the machine).
    void CheckUtf8(const YAML::Node& node, const At& at);
    size_t ProblemCount() const { return problems_.size(); }

    struct Entry {
        std::string key;
        YAML::Node value;
        At at;
    };
    // The entries of a mapping, each key once; a null node has none. Allowed, when given,
    // lists the only keys the mapping may have.
    std::vector<Entry> Entries(const YAML::Node& node, const At& at,
                               std::initializer_list<std::string_view> allowed = {});
    // The elements of a sequence (a null node has none).
    std::vector<Entry> Elements(const YAML::Node& node, const At& at);
    // The entry named Key, reporting it missing when Required.
    const Entry* Find(const std::vector<Entry>& entries, std::string_view key) const;
    const Entry* Require(const std::vector<Entry>& entries, std::string_view key, const At& at);

    std::optional<uint64_t> Unsigned(const Entry& e, uint64_t max, uint64_t min = 0);
    std::optional<int64_t> Signed(const Entry& e, int64_t min, int64_t max);
    std::optional<std::string> Text(const Entry& e);
    std::optional<bool> Bool(const Entry& e);
    std::optional<std::vector<uint8_t>> Hex(const Entry& e);
    std::optional<std::chrono::nanoseconds> Duration(const Entry& e);
    std::optional<std::vector<std::string>> TextList(const Entry& e);

    // One of the named choices.
    template <class T>
    std::optional<T> Choice(const Entry& e,
                            std::initializer_list<std::pair<std::string_view, T>> choices)
    {
        std::optional<std::string> word = Scalar(e, "one of " + Names(choices));
        if (!word) {
            return std::nullopt;
        }
        for (const auto& [name, value] : choices) {
            if (*word == name) {
                return value;
            }
        }
        Fail(e.at, "expected one of " + Names(choices) + ", got '" + *word + "'");
        return std::nullopt;
    }

private:
    std::optional<std::string> Scalar(const Entry& e, const std::string& expected);
    template <class T>
    static std::string Names(std::initializer_list<std::pair<std::string_view, T>> choices)
    {
        std::string out;
        for (const auto& choice : choices) {
            out += (out.empty() ? "" : ", ") + std::string(choice.first);
        }
        return out;
    }

    std::string file_;
    std::vector<Problem>& problems_;
};

// "a mapping", "a sequence", "a scalar 'x'", "nothing": what a node is, for messages.
std::string Describe(const YAML::Node& node);

}  // namespace olmardc::sim
