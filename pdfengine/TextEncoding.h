// Turns the code points the engine extracts into UTF-16 and UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace pagora::pdfengine {

constexpr char32_t kReplacementChar = 0xFFFD;

// A code point as it may be written: values outside Unicode and lone
// surrogate values become U+FFFD; everything else is returned unchanged.
char32_t ValidCodePoint(long value);

// Appends `cp` (first made valid as above); above U+FFFF as a surrogate pair.
void AppendUtf16(std::u16string& out, char32_t cp);
// Appends `cp` (first made valid as above) as 1 to 4 bytes.
void AppendUtf8(std::string& out, char32_t cp);

// How many units of `text` to keep so that at most `limit` are kept and a
// surrogate pair is never split.
std::size_t Utf16PrefixLength(std::u16string_view text, std::size_t limit);

} // namespace pagora::pdfengine
