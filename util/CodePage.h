// Conversions between UTF-16, UTF-8 and the 8-bit code page of the program's
// texts, GBK.
//
// GBK is glibc's iconv "GBK" converter (glibc lists "CP936" as an alias of the
// same table). It maps the euro sign to the single byte 0x80 as Windows code
// page 936 does.
//
// None of these functions throws on bad or unmappable text, and each one reads
// its input once from start to end:
// - to GBK: every code point without a GBK form becomes one "?": a lone
//   surrogate, U+FFFD, an emoji written as a surrogate pair (one "?" for the
//   pair);
// - from GBK: every byte that does not start a valid GBK character, and a lead
//   byte cut off at the end of the text, becomes U+FFFD;
// - between UTF-8 and UTF-16: a lone surrogate or an invalid UTF-8 sequence
//   becomes U+FFFD.
// A zero unit or byte is an ordinary character and is converted like any other.
// The GBK functions raise EUtilError only when the system has no GBK
// converter at all (glibc's gconv modules missing).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pagora {

// UTF-16 text (for example the page text from FPDFText_PageToText) as GBK bytes.
std::string Utf16ToGbk(std::u16string_view text);
std::string Utf16ToGbk(std::span<const std::uint16_t> text);

// GBK bytes as UTF-8 and as UTF-16.
std::string GbkToUtf8(std::string_view gbk);
std::u16string GbkToUtf16(std::string_view gbk);

std::string Utf16ToUtf8(std::u16string_view text);
std::string Utf16ToUtf8(std::span<const std::uint16_t> text);
std::u16string Utf8ToUtf16(std::string_view text);

} // namespace pagora
