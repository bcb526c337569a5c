// Text helpers of the USB bus (text.h).
#include "text.h"

namespace winsim::usb {

std::u16string Hex(unsigned value, int digits)
{
    std::u16string out(size_t(digits), u'0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) {
        out[size_t(i)] = u"0123456789ABCDEF"[value & 0xF];
    }
    return out;
}

std::u16string Decimal(unsigned value)
{
    std::u16string out;
    do {
        out.insert(out.begin(), char16_t(u'0' + value % 10));
        value /= 10;
    } while (value != 0);
    return out;
}

std::u16string Utf16(const std::string& utf8)
{
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = utf8[i];
        unsigned code = c;
        size_t extra = 0;
        if (c >= 0xF0) {
            code = c & 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            code = c & 0x0F;
            extra = 2;
        } else if (c >= 0xC0) {
            code = c & 0x1F;
            extra = 1;
        }
        ++i;
        for (size_t k = 0; k < extra && i < utf8.size(); ++k, ++i) {
            code = code << 6 | (static_cast<unsigned char>(utf8[i]) & 0x3Fu);
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            out += char16_t(0xD800 + (code >> 10));
            out += char16_t(0xDC00 + (code & 0x3FF));
        } else {
            out += char16_t(code);
        }
    }
    return out;
}

std::string Narrow(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text) {
        out += c < 0x80 ? char(c) : '?';
    }
    return out;
}

}  // namespace winsim::usb
