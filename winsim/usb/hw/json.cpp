// A small recursive-descent JSON reader (RFC 8259), enough for descriptor captures.
#include "hw/json.h"

#include <cstdlib>
#include <stdexcept>

namespace winsim::usb::json {
namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    Value Document()
    {
        Value value = Parse();
        Skip();
        if (pos_ != text_.size()) {
            Fail("trailing characters");
        }
        return value;
    }

private:
    [[noreturn]] void Fail(const std::string& what)
    {
        throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(pos_));
    }

    void Skip()
    {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r' || text_[pos_] == '\t')) {
            ++pos_;
        }
    }

    bool Take(char c)
    {
        Skip();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    void Expect(char c)
    {
        if (!Take(c)) {
            Fail(std::string("expected '") + c + "'");
        }
    }

    bool Literal(std::string_view word)
    {
        if (text_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
            return true;
        }
        return false;
    }

    static void AppendUtf8(std::string& out, unsigned code)
    {
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | code >> 6);
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | code >> 12);
            out += char(0x80 | (code >> 6 & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | code >> 18);
            out += char(0x80 | (code >> 12 & 0x3F));
            out += char(0x80 | (code >> 6 & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }

    unsigned Hex4()
    {
        if (pos_ + 4 > text_.size()) {
            Fail("short \\u escape");
        }
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[pos_++];
            code <<= 4;
            if (c >= '0' && c <= '9') {
                code |= unsigned(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                code |= unsigned(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                code |= unsigned(c - 'A' + 10);
            } else {
                Fail("bad \\u escape");
            }
        }
        return code;
    }

    std::string StringBody()
    {
        std::string out;
        for (;;) {
            if (pos_ >= text_.size()) {
                Fail("unterminated string");
            }
            char c = text_[pos_++];
            if (c == '"') {
                return out;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) {
                Fail("unterminated escape");
            }
            switch (char e = text_[pos_++]) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned code = Hex4();
                if (code >= 0xD800 && code < 0xDC00 && Literal("\\u")) {
                    unsigned low = Hex4();
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                AppendUtf8(out, code);
                break;
            }
            default:
                Fail("bad escape");
            }
        }
    }

    Value Parse()
    {
        Skip();
        if (pos_ >= text_.size()) {
            Fail("unexpected end");
        }
        char c = text_[pos_];
        if (c == '{') {
            ++pos_;
            auto object = std::make_shared<Object>();
            if (!Take('}')) {
                do {
                    Skip();
                    if (!Take('"')) {
                        Fail("expected a member name");
                    }
                    std::string name = StringBody();
                    Expect(':');
                    object->emplace_back(std::move(name), Parse());
                } while (Take(','));
                Expect('}');
            }
            return Value{object};
        }
        if (c == '[') {
            ++pos_;
            auto array = std::make_shared<Array>();
            if (!Take(']')) {
                do {
                    array->push_back(Parse());
                } while (Take(','));
                Expect(']');
            }
            return Value{array};
        }
        if (c == '"') {
            ++pos_;
            return Value{StringBody()};
        }
        if (Literal("true")) {
            return Value{true};
        }
        if (Literal("false")) {
            return Value{false};
        }
        if (Literal("null")) {
            return Value{nullptr};
        }
        std::string number;
        while (pos_ < text_.size() &&
               std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos) {
            number += text_[pos_++];
        }
        if (number.empty()) {
            Fail("unexpected character");
        }
        char* end = nullptr;
        double value = std::strtod(number.c_str(), &end);
        if (end != number.c_str() + number.size()) {
            Fail("bad number");
        }
        return Value{value};
    }

    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

const Array* Value::AsArray() const
{
    auto* p = std::get_if<std::shared_ptr<Array>>(&data);
    return p ? p->get() : nullptr;
}

const Object* Value::AsObject() const
{
    auto* p = std::get_if<std::shared_ptr<Object>>(&data);
    return p ? p->get() : nullptr;
}

const Value* Value::Member(std::string_view name) const
{
    if (const Object* object = AsObject()) {
        for (const auto& [key, value] : *object) {
            if (key == name) {
                return &value;
            }
        }
    }
    return nullptr;
}

Value Parse(std::string_view text)
{
    return Reader(text).Document();
}

}  // namespace winsim::usb::json
