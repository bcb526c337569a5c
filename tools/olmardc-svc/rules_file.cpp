#include "olmardc-svc/rules_file.h"

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "text/utf.h"

namespace olmardc::svc {
namespace {

using nlohmann::json;
namespace ps = olmardc::policy_service;

// Deeper than the format ever nests: anything below is refused before it is built.
constexpr size_t kMaxDepth = 8;

// Reads the text while remembering how far the parser has read: nlohmann's events carry no
// position, but when one arrives the parser has just read the token behind it.
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator(const char* at, size_t* furthest, const char* begin)
        : at_(at), furthest_(furthest), begin_(begin)
    {
    }
    reference operator*() const
    {
        *furthest_ = size_t(at_ - begin_);
        return *at_;
    }
    TrackingIterator& operator++()
    {
        ++at_;
        return *this;
    }
    TrackingIterator operator++(int)
    {
        TrackingIterator old = *this;
        ++at_;
        return old;
    }
    bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const TrackingIterator& other) const { return at_ != other.at_; }

private:
    const char* at_;
    size_t* furthest_;
    const char* begin_;
};

struct Position {
    size_t line = 0, column = 0;
};

Position PositionOf(std::string_view text, size_t offset)
{
    Position p{1, 1};
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++p.column;  // a column is a character, not a byte of one
        }
    }
    return p;
}

// The start of the string token whose closing quote is at Close.
size_t StringStart(std::string_view text, size_t close)
{
    for (size_t i = close; i-- > 0;) {
        if (text[i] != '"') {
            continue;
        }
        size_t slashes = 0;
        while (i > slashes && text[i - 1 - slashes] == '\\') {
            ++slashes;
        }
        if (slashes % 2 == 0) {
            return i;
        }
    }
    return close;
}

// Builds the document and records where each value's key (or, in an array, the value) starts,
// by JSON pointer. Refuses duplicate keys, which a DOM would silently resolve to one of them,
// and nesting deeper than the format has.
class Builder : public nlohmann::json_sax<json> {
public:
    Builder(std::string_view text, const size_t* furthest) : text_(text), furthest_(furthest) {}

    bool null() override { return Add(nullptr, false); }
    bool boolean(bool v) override { return Add(v, false); }
    bool number_integer(number_integer_t v) override { return Add(v, true); }
    bool number_unsigned(number_unsigned_t v) override { return Add(v, true); }
    bool number_float(number_float_t v, const string_t&) override { return Add(v, true); }
    bool string(string_t& v) override { return Add(v, false); }
    bool binary(binary_t&) override { return Fail(Here(), "binary values are not JSON"); }

    bool start_object(std::size_t) override { return Open(json::object()); }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(json::array()); }
    bool end_array() override { return Close(); }

    bool key(string_t& k) override
    {
        Frame& top = stack_.back();
        size_t at = StringStart(text_, *furthest_);
        if (!top.keys.insert(k).second) {
            return Fail(at, "the key \"" + k + "\" is given twice");
        }
        top.key = k;
        top.keyAt = at;
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override
    {
        // nlohmann's text: "[json.exception.parse_error.101] parse error at line 3, column
        // 5: syntax error while parsing object - unexpected ...". Keep what follows the
        // position, which says what was wrong.
        std::string what = ex.what();
        if (size_t colon = what.find(": "); colon != std::string::npos) {
            what = what.substr(colon + 2);
        }
        return Fail(position == 0 ? 0 : position - 1, what);
    }

    json root;
    std::map<std::string, size_t> where;  // by JSON pointer: the offset of its key or value
    std::optional<size_t> errorAt;
    std::string errorReason;

private:
    struct Frame {
        json* value = nullptr;
        std::string pointer;
        size_t index = 0;  // arrays: the next element's
        std::string key;   // objects: the pending member's
        size_t keyAt = 0;
        std::set<std::string> keys;
    };

    // Offset of the token just read.
    size_t Here() const { return *furthest_; }

    bool Fail(size_t at, std::string reason)
    {
        errorAt = at;
        errorReason = std::move(reason);
        return false;
    }

    static std::string Escaped(const std::string& key)
    {
        std::string out;
        for (char c : key) {
            out += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
        }
        return out;
    }

    // Puts V where the parser is; a number's token ends one character before the one read.
    json* Place(json v, bool number, std::string* pointer)
    {
        if (stack_.empty()) {
            root = std::move(v);
            *pointer = "";
            where[*pointer] = 0;
            return &root;
        }
        Frame& top = stack_.back();
        if (top.value->is_array()) {
            *pointer = top.pointer + "/" + std::to_string(top.index++);
            size_t at = Here();
            if (v.is_string()) {
                at = StringStart(text_, at);
            } else if (number && at > 0) {
                --at;
            }
            where[*pointer] = at;
            top.value->push_back(std::move(v));
            return &top.value->back();
        }
        *pointer = top.pointer + "/" + Escaped(top.key);
        where[*pointer] = top.keyAt;
        json& slot = (*top.value)[top.key];
        slot = std::move(v);
        return &slot;
    }

    bool Add(json v, bool number)
    {
        std::string pointer;
        Place(std::move(v), number, &pointer);
        return true;
    }

    bool Open(json container)
    {
        if (stack_.size() >= kMaxDepth) {
            return Fail(Here(), "nested deeper than a rules file ever is");
        }
        std::string pointer;
        json* placed = Place(std::move(container), false, &pointer);
        Frame frame;
        frame.value = placed;
        frame.pointer = pointer;
        stack_.push_back(std::move(frame));
        return true;
    }

    bool Close()
    {
        stack_.pop_back();
        return true;
    }

    std::string_view text_;
    const size_t* furthest_;
    std::vector<Frame> stack_;
};

// "rules[2].match.vid" for "/rules/2/match/vid".
std::string Shown(const std::string& pointer)
{
    std::string out;
    size_t at = 0;
    while (at < pointer.size()) {
        size_t next = pointer.find('/', at + 1);
        std::string part = pointer.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        bool index = !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
        if (index) {
            out += "[" + part + "]";
        } else {
            for (size_t i = 0; (i = part.find('~', i)) != std::string::npos; ++i) {
                part.replace(i, 2, part.compare(i, 2, "~1") == 0 ? "/" : "~");
            }
            out += (out.empty() ? "" : ".") + part;
        }
        at = next == std::string::npos ? pointer.size() : next;
    }
    return out;
}

// Checks the document against the format and builds the rules; throws Refusal at the first
// problem.
struct Refusal {
    std::string pointer;
    std::string reason;
};

class Reader {
public:
    RulesFile Read(const json& document)
    {
        RulesFile out;
        const json& top = Object(document, "", {"default", "rules"});
        if (!top.contains("default")) {
            throw Refusal{"", "\"default\" is missing: the action for a device no rule matches"};
        }
        out.rules.defaultAction = Action(top["default"], "/default");
        if (top.contains("rules")) {
            const json& rules = top["rules"];
            if (!rules.is_array()) {
                throw Refusal{"/rules", "must be a list of rules"};
            }
            if (rules.size() > kMaxRules) {
                throw Refusal{"/rules", "more than " + std::to_string(kMaxRules) + " rules"};
            }
            for (size_t i = 0; i < rules.size(); ++i) {
                std::string name;
                out.rules.rules.push_back(Rule(rules[i], "/rules/" + std::to_string(i), &name));
                out.names.push_back(std::move(name));
            }
        }
        return out;
    }

private:
    static const json& Object(const json& v, const std::string& pointer,
                              std::initializer_list<const char*> allowed)
    {
        if (!v.is_object()) {
            throw Refusal{pointer, "must be an object"};
        }
        for (const auto& [key, value] : v.items()) {
            bool known = false;
            std::string list;
            for (const char* a : allowed) {
                known = known || key == a;
                list += std::string(list.empty() ? "" : ", ") + a;
            }
            if (!known) {
                std::string reason = "unknown key (known here: ";
                reason += list;
                reason += ")";
                std::string where = pointer;
                where += "/";
                where += key;
                throw Refusal{std::move(where), std::move(reason)};
            }
        }
        return v;
    }

    static uint32_t Action(const json& v, const std::string& pointer)
    {
        static const std::map<std::string, uint32_t> kActions = {{"allow", USB_ACTION_ALLOW},
                                                                 {"block", USB_ACTION_BLOCK},
                                                                 {"restrict", USB_ACTION_RESTRICT}};
        if (v.is_string()) {
            if (auto it = kActions.find(v.get<std::string>()); it != kActions.end()) {
                return it->second;
            }
        }
        throw Refusal{pointer, "must be \"allow\", \"block\" or \"restrict\""};
    }

    static uint16_t Id(const json& v, const std::string& pointer)
    {
        if (v.is_number_unsigned() && v.get<uint64_t>() <= 0xFFFF) {
            return uint16_t(v.get<uint64_t>());
        }
        if (v.is_string()) {
            std::string s = v.get<std::string>();
            std::string digits = s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0 ? s.substr(2) : s;
            if (!digits.empty() && digits.size() <= 4 &&
                digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
                return uint16_t(std::stoul(digits, nullptr, 16));
            }
        }
        throw Refusal{pointer, "must be a 16-bit ID: a number (1921) or hexadecimal text "
                               "(\"0x0781\", \"0781\")"};
    }

    // UTF-16 units of a UTF-8 string the parser has already checked.
    static size_t Units(const std::string& s) { return olmardc::text::ToUtf16(s).size(); }

    static std::string DeviceString(const json& v, const std::string& pointer)
    {
        if (!v.is_string()) {
            throw Refusal{pointer, "must be text, compared exactly with the device's string"};
        }
        std::string s = v.get<std::string>();
        if (Units(s) > kMaxDeviceStringUnits) {
            throw Refusal{pointer, "longer than a USB string can be (126 UTF-16 units), so it "
                                   "would never match"};
        }
        return s;
    }

    static uint32_t Type(const json& v, const std::string& pointer)
    {
        static const std::map<std::string, uint32_t> kTypes = {
            {"mass_storage", DeviceTypeMassStorage},
            {"wpd", DeviceTypeWpdStorage},
            {"hub", DeviceTypeHub},
            {"other", DeviceTypeOther}};
        if (v.is_string()) {
            if (auto it = kTypes.find(v.get<std::string>()); it != kTypes.end()) {
                return it->second;
            }
        }
        throw Refusal{pointer, "must be \"mass_storage\", \"wpd\", \"hub\" or \"other\""};
    }

    static ps::Rule Rule(const json& v, const std::string& pointer, std::string* name)
    {
        const json& rule = Object(v, pointer, {"name", "match", "action"});
        if (rule.contains("name")) {
            const json& n = rule["name"];
            if (!n.is_string() || n.get<std::string>().size() > kMaxNameBytes) {
                throw Refusal{pointer + "/name", "must be text of at most " +
                                                     std::to_string(kMaxNameBytes) + " bytes"};
            }
            *name = n.get<std::string>();
        }
        if (!rule.contains("match")) {
            throw Refusal{pointer, "\"match\" is missing (an empty one, {}, matches every device)"};
        }
        if (!rule.contains("action")) {
            throw Refusal{pointer, "\"action\" is missing"};
        }
        ps::Rule out;
        const std::string m = pointer + "/match";
        const json& match =
            Object(rule["match"], m, {"vid", "pid", "serial", "manufacturer", "product", "type"});
        if (match.contains("vid")) {
            out.match.vid = Id(match["vid"], m + "/vid");
        }
        if (match.contains("pid")) {
            out.match.pid = Id(match["pid"], m + "/pid");
        }
        if (match.contains("serial")) {
            out.match.serial = DeviceString(match["serial"], m + "/serial");
        }
        if (match.contains("manufacturer")) {
            out.match.manufacturer = DeviceString(match["manufacturer"], m + "/manufacturer");
        }
        if (match.contains("product")) {
            out.match.product = DeviceString(match["product"], m + "/product");
        }
        if (match.contains("type")) {
            out.match.type = Type(match["type"], m + "/type");
        }
        out.action = Action(rule["action"], pointer + "/action");
        return out;
    }
};

RulesError ErrorAt(std::string_view text, size_t offset, std::string path, std::string reason)
{
    Position p = PositionOf(text, offset);
    return RulesError{p.line, p.column, std::move(path), std::move(reason)};
}

}  // namespace

std::string Describe(const RulesError& error, std::string_view file)
{
    std::string out(file);
    if (error.line != 0) {
        out += ":" + std::to_string(error.line) + ":" + std::to_string(error.column);
    }
    out += ": ";
    if (!error.path.empty()) {
        out += error.path + ": ";
    }
    return out + error.reason;
}

ParsedRules ParseRules(std::string_view text)
{
    if (text.size() > kMaxRulesFileBytes) {
        return {
            std::nullopt,
            RulesError{0, 0, "", "larger than " + std::to_string(kMaxRulesFileBytes) + " bytes"}};
    }
    size_t furthest = 0;
    Builder builder(text, &furthest);
    TrackingIterator first(text.data(), &furthest, text.data());
    TrackingIterator last(text.data() + text.size(), &furthest, text.data());
    bool parsed = json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                  /*strict=*/true);
    if (!parsed || builder.errorAt) {
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
            return {std::nullopt, RulesError{0, 0, "", "the file is empty"}};
        }
        return {std::nullopt,
                ErrorAt(text, builder.errorAt.value_or(furthest), "", builder.errorReason)};
    }
    try {
        return {Reader().Read(builder.root), {}};
    } catch (const Refusal& refusal) {
        auto it = builder.where.find(refusal.pointer);
        size_t at = it == builder.where.end() ? 0 : it->second;
        return {std::nullopt, ErrorAt(text, at, Shown(refusal.pointer), refusal.reason)};
    }
}

ParsedRules LoadRules(const std::filesystem::path& file)
{
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::status(file, error);
    if (!std::filesystem::exists(status)) {
        return {std::nullopt, RulesError{0, 0, "", "cannot read it: no such file"}};
    }
    if (!std::filesystem::is_regular_file(status)) {
        return {std::nullopt, RulesError{0, 0, "", "cannot read it: not a regular file"}};
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return {std::nullopt, RulesError{0, 0, "", "cannot open it for reading"}};
    }
    std::string text;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, size_t(in.gcount()));
        if (text.size() > kMaxRulesFileBytes) {
            break;  // ParseRules refuses it by its size; no need to read the rest
        }
    }
    if (in.bad()) {
        return {std::nullopt, RulesError{0, 0, "", "reading it failed"}};
    }
    return ParseRules(text);
}

std::string DecidedBy(const RulesFile& rules, std::optional<size_t> rule)
{
    if (!rule) {
        return "default";
    }
    std::string out = "rules[" + std::to_string(*rule) + "]";
    if (*rule < rules.names.size() && !rules.names[*rule].empty()) {
        out += " \"" + rules.names[*rule] + "\"";
    }
    return out;
}

}  // namespace olmardc::svc
