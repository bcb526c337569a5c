// UTF-8 and UTF-16 (winsim/text.h): the tools' one conversion.
#include "winsim/text.h"

#include "text/utf.h"

namespace winsim {

std::string Utf8(std::u16string_view text)
{
    return olmardc::text::ToUtf8(text);
}

std::u16string Utf16(std::string_view text)
{
    return olmardc::text::ToUtf16(text);
}

size_t FindInvalidUtf8(std::string_view text)
{
    return olmardc::text::FindInvalidUtf8(text);
}

}  // namespace winsim
