// Conversion between UTF-8 (files, terminals, reports) and UTF-16 (the platform's text), the one
// conversion of the tools and of the simulated machine, through utfcpp. Header-only, so that
// the Windows build of the service takes it as the simulation does. Neither direction fails:
// what is not valid in the source becomes U+FFFD, so the result is always valid.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include <utf8.h>

namespace olmardc::text {

inline constexpr char16_t kReplacement = 0xFFFD;

// UTF-16 as UTF-8; each unpaired surrogate becomes U+FFFD.
inline std::string ToUtf8(std::u16string_view text)
{
    // utfcpp refuses unpaired surrogates; they are replaced first so that it cannot.
    auto lead = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
    auto trail = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
    std::u16string paired(text);
    for (size_t i = 0; i < paired.size(); ++i) {
        if (lead(paired[i]) && i + 1 < paired.size() && trail(paired[i + 1])) {
            ++i;
        } else if (lead(paired[i]) || trail(paired[i])) {
            paired[i] = kReplacement;
        }
    }
    std::string out;
    out.reserve(paired.size());
    utf8::utf16to8(paired.begin(), paired.end(), std::back_inserter(out));
    return out;
}

// UTF-8 as UTF-16; each invalid sequence (stray or missing continuation byte, overlong form,
// encoded surrogate, beyond U+10FFFF) becomes U+FFFD.
inline std::u16string ToUtf16(std::string_view text)
{
    std::string valid;
    valid.reserve(text.size());
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid), kReplacement);
    std::u16string out;
    out.reserve(valid.size());
    utf8::utf8to16(valid.begin(), valid.end(), std::back_inserter(out));
    return out;
}

// The offset of the first byte of Text that is not valid UTF-8, npos when all of it is.
inline size_t FindInvalidUtf8(std::string_view text)
{
    auto invalid = utf8::find_invalid(text.begin(), text.end());
    return invalid == text.end() ? std::string_view::npos : size_t(invalid - text.begin());
}

}  // namespace olmardc::text
