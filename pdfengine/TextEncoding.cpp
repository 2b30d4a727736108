/*
 * Turns code points into UTF-16 and UTF-8. Each append first passes the value through
 * ValidCodePoint, so no surrogate or out-of-range value is ever encoded. Utf16PrefixLength picks
 * where a UTF-16 text may be cut without splitting a pair.
 */
#include "pdfengine/TextEncoding.h"

namespace pagora::pdfengine {

char32_t ValidCodePoint(long value) {
    if (value < 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return kReplacementChar;
    return static_cast<char32_t>(value);
}

void AppendUtf16(std::u16string& out, char32_t cp) {
    cp = ValidCodePoint(static_cast<long>(cp));
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
        return;
    }
    // v is at most 0xFFFFF: its top ten bits go to the high unit and its low ten to the low unit,
    // so U+1F600 gives v = 0xF600, then 0xD83D and 0xDE00.
    const char32_t v = cp - 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
}

void AppendUtf8(std::string& out, char32_t cp) {
    cp = ValidCodePoint(static_cast<long>(cp));
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // Two bytes carry eleven bits, five in the lead byte and six in the trail byte: U+00E9
        // becomes 0xC3 0xA9.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Only the unit just before the cut is checked. A limit of 3 whose third unit is a high surrogate
// keeps 2, and a limit at or past the end keeps everything.
std::size_t Utf16PrefixLength(std::u16string_view text, std::size_t limit) {
    if (limit >= text.size())
        return text.size();
    // Cutting right after a high surrogate would leave half a pair.
    if (limit > 0 && text[limit - 1] >= 0xD800 && text[limit - 1] <= 0xDBFF)
        return limit - 1;
    return limit;
}

} // namespace pagora::pdfengine
