#include "yaml_reader.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <cstdio>
#include <stdexcept>

#include "report.h"

#include "winsim/text.h"
#include "winsim/usb.h"

namespace olmardc::sim {
namespace {

int LineOf(const YAML::Node& node, int fallback)
{
    YAML::Mark mark = node.Mark();
    return node.IsNull() || mark.is_null() ? fallback : mark.line + 1;
}

// A node's column, when its line is its own (a null node has no place of its own).
int ColumnOf(const YAML::Node& node)
{
    YAML::Mark mark = node.Mark();
    return node.IsNull() || mark.is_null() ? 0 : mark.column + 1;
}

bool PlainKey(std::string_view key)
{
    return !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-';
    });
}

// An optionally signed decimal or 0x-hexadecimal integer; the magnitude and the sign.
std::optional<std::pair<uint64_t, bool>> ParseInteger(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = unsigned(c - '0');
        } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
            digit = unsigned(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        } else {
            return std::nullopt;
        }
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / base) {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return std::make_pair(value, negative);
}

// 255 and 65535 read better as 0xFF and 0xFFFF; other bounds in decimal.
std::string Bound(uint64_t value)
{
    if (value >= 0xFF && (value & (value + 1)) == 0) {
        char text[24];
        std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
        return text;
    }
    return std::to_string(value);
}

}  // namespace

std::string ToString(const Problem& problem)
{
    std::string out = problem.file;
    if (problem.line > 0) {
        out += ":" + std::to_string(problem.line);
    }
    out += ": ";
    if (!problem.path.empty()) {
        out += problem.path + ": ";
    }
    // The path and the reason quote the scenario, which may hold anything.
    return Shown(out + problem.reason);
}

At At::Key(std::string_view key, int keyLine, int keyColumn) const
{
    std::string child = PlainKey(key) ? (path.empty() ? "" : path + ".") + std::string(key)
                                      : path + "['" + std::string(key) + "']";
    return keyLine > 0 ? At{child, keyLine, keyColumn} : At{child, line, column};
}

At At::Index(size_t index, int elementLine, int elementColumn) const
{
    std::string child = path + "[" + std::to_string(index) + "]";
    return elementLine > 0 ? At{child, elementLine, elementColumn} : At{child, line, column};
}

std::string Describe(const YAML::Node& node)
{
    switch (node.Type()) {
    case YAML::NodeType::Map:
        return "a mapping";
    case YAML::NodeType::Sequence:
        return "a list";
    case YAML::NodeType::Scalar:
        return "'" + node.Scalar() + "'";
    default:
        return "nothing";
    }
}

void Reader::Fail(const At& at, std::string reason)
{
    problems_.push_back(Problem{file_, at.line, at.path, std::move(reason), at.column});
}

void Reader::CheckUtf8(const YAML::Node& node, const At& at)
{
    auto check = [this](const std::string& text, const At& where) {
        if (size_t bad = winsim::FindInvalidUtf8(text); bad != std::string::npos) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(text[bad]));
            Fail(where, "not valid UTF-8: byte " + std::string(byte) + " at offset " +
                            std::to_string(bad) + " of the text");
        }
    };
    if (node.IsScalar()) {
        check(node.Scalar(), at);
    } else if (node.IsMap()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            At child = at;
            if (it->first.IsScalar()) {
                child = at.Key(Shown(it->first.Scalar()), LineOf(it->first, at.line),
                               ColumnOf(it->first));
                check(it->first.Scalar(), child);
            }
            CheckUtf8(it->second,
                      At{child.path, LineOf(it->second, child.line),
                         ColumnOf(it->second) > 0 ? ColumnOf(it->second) : child.column});
        }
    } else if (node.IsSequence()) {
        for (size_t i = 0; i < node.size(); ++i) {
            CheckUtf8(node[i], at.Index(i, LineOf(node[i], at.line), ColumnOf(node[i])));
        }
    }
}

std::vector<Reader::Entry> Reader::Entries(const YAML::Node& node, const At& at,
                                           std::initializer_list<std::string_view> allowed)
{
    std::vector<Entry> entries;
    if (node.IsNull()) {
        return entries;
    }
    if (!node.IsMap()) {
        Fail(at, "expected a mapping, got " + Describe(node));
        return entries;
    }
    for (auto it = node.begin(); it != node.end(); ++it) {
        int keyLine = LineOf(it->first, at.line);
        int keyColumn = ColumnOf(it->first);
        if (!it->first.IsScalar()) {
            Fail(at.Key("?", keyLine, keyColumn),
                 "a key must be a plain name, got " + Describe(it->first));
            continue;
        }
        std::string key = it->first.Scalar();
        At child = at.Key(key, keyLine, keyColumn);
        if (allowed.size() != 0 &&
            std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            std::string reason = "unknown key '" + key + "' (expected one of: ";
            for (std::string_view name : allowed) {
                reason.append(name == *allowed.begin() ? "" : ", ").append(name);
            }
            Fail(child, reason + ")");
            continue;
        }
        if (Find(entries, key) != nullptr) {
            Fail(child, "key given twice");
            continue;
        }
        entries.push_back(Entry{key, it->second, child});
    }
    return entries;
}

std::vector<Reader::Entry> Reader::Elements(const YAML::Node& node, const At& at)
{
    std::vector<Entry> elements;
    if (node.IsNull()) {
        return elements;
    }
    if (!node.IsSequence()) {
        Fail(at, "expected a list, got " + Describe(node));
        return elements;
    }
    for (size_t i = 0; i < node.size(); ++i) {
        elements.push_back(
            Entry{"", node[i], at.Index(i, LineOf(node[i], at.line), ColumnOf(node[i]))});
    }
    return elements;
}

const Reader::Entry* Reader::Find(const std::vector<Entry>& entries, std::string_view key) const
{
    for (const Entry& e : entries) {
        if (e.key == key) {
            return &e;
        }
    }
    return nullptr;
}

const Reader::Entry* Reader::Require(const std::vector<Entry>& entries, std::string_view key,
                                     const At& at)
{
    const Entry* e = Find(entries, key);
    if (e == nullptr) {
        Fail(at, "missing key '" + std::string(key) + "'");
    }
    return e;
}

std::optional<std::string> Reader::Scalar(const Entry& e, const std::string& expected)
{
    if (!e.value.IsScalar()) {
        Fail(e.at, "expected " + expected + ", got " + Describe(e.value));
        return std::nullopt;
    }
    return e.value.Scalar();
}

std::optional<uint64_t> Reader::Unsigned(const Entry& e, uint64_t max, uint64_t min)
{
    std::string expected = max == min + 2
                               ? "an integer " + std::to_string(min) + ", " +
                                     std::to_string(min + 1) + " or " + std::to_string(max)
                               : "an integer from " + std::to_string(min) + " to " + Bound(max);
    std::optional<std::string> text = Scalar(e, expected);
    if (!text) {
        return std::nullopt;
    }
    auto n = ParseInteger(*text);
    if (!n || (n->second && n->first != 0) || n->first > max || n->first < min) {
        Fail(e.at, "expected " + expected + ", got '" + *text + "'");
        return std::nullopt;
    }
    return n->first;
}

std::optional<int64_t> Reader::Signed(const Entry& e, int64_t min, int64_t max)
{
    std::string expected = "an integer from " + std::to_string(min) + " to " + std::to_string(max);
    std::optional<std::string> text = Scalar(e, expected);
    if (!text) {
        return std::nullopt;
    }
    auto n = ParseInteger(*text);
    bool fits = n.has_value();
    int64_t value = 0;
    if (fits && n->second) {
        fits = n->first <= uint64_t(std::numeric_limits<int64_t>::max()) + 1;
        value = fits ? int64_t(0 - n->first) : 0;
    } else if (fits) {
        fits = n->first <= uint64_t(std::numeric_limits<int64_t>::max());
        value = fits ? int64_t(n->first) : 0;
    }
    if (!fits || value < min || value > max) {
        Fail(e.at, "expected " + expected + ", got '" + *text + "'");
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> Reader::Text(const Entry& e)
{
    return Scalar(e, "a string");
}

std::optional<bool> Reader::Bool(const Entry& e)
{
    return Choice<bool>(e, {{"true", true}, {"false", false}});
}

std::optional<std::vector<uint8_t>> Reader::Hex(const Entry& e)
{
    std::optional<std::string> text = Scalar(e, "hex bytes such as 'de ad be ef'");
    if (!text) {
        return std::nullopt;
    }
    try {
        return winsim::usb::ParseHex(*text);
    } catch (const std::invalid_argument& error) {
        Fail(e.at, std::string("malformed hex: ") + error.what());
        return std::nullopt;
    }
}

std::optional<std::chrono::nanoseconds> Reader::Duration(const Entry& e)
{
    const std::string expected = "a duration such as 10s, 500ms, 2min";
    std::optional<std::string> text = Scalar(e, expected);
    if (!text) {
        return std::nullopt;
    }
    size_t digits = 0;
    while (digits < text->size() && std::isdigit(static_cast<unsigned char>((*text)[digits]))) {
        ++digits;
    }
    static const std::pair<std::string_view, int64_t> kUnits[] = {
        {"ns", 1},
        {"us", 1000},
        {"ms", 1000 * 1000},
        {"s", 1000 * 1000 * 1000},
        {"min", 60LL * 1000 * 1000 * 1000},
        {"h", 3600LL * 1000 * 1000 * 1000},
    };
    std::string_view unit = std::string_view(*text).substr(digits);
    for (const auto& [name, scale] : kUnits) {
        if (digits > 0 && digits <= 12 && unit == name) {
            int64_t count = std::stoll(text->substr(0, digits));
            if (count <= std::numeric_limits<int64_t>::max() / scale) {
                return std::chrono::nanoseconds(count * scale);
            }
        }
    }
    Fail(e.at, "expected " + expected + ", got '" + *text + "'");
    return std::nullopt;
}

std::optional<std::vector<std::string>> Reader::TextList(const Entry& e)
{
    if (!e.value.IsSequence()) {
        Fail(e.at, "expected a list of strings, got " + Describe(e.value));
        return std::nullopt;
    }
    std::vector<std::string> out;
    bool ok = true;
    for (const Entry& element : Elements(e.value, e.at)) {
        if (auto text = Text(element)) {
            out.push_back(*text);
        } else {
            ok = false;
        }
    }
    return ok ? std::optional(out) : std::nullopt;
}

}  // namespace olmardc::sim
