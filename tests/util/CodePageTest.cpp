/*
 * Tests the conversions between UTF-16, UTF-8 and GBK. Each table test runs named cases under
 * SCOPED_TRACE. On a mismatch it prints the result through one of the Hex overloads, so differing
 * bytes or units can be read. Encoding to GBK must give one "?" per code point it cannot map,
 * while decoding broken GBK or UTF-8 must give U+FFFD. Round trips over every two-byte GBK code
 * and every Unicode scalar value check that the two directions agree.
 */
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/CodePage.h"

namespace pagora {
namespace {

using namespace std::string_literals;

// Writes each byte as two upper-case hex digits and a space, high nibble first, so "\x80" gives
// "80 ". The cast to unsigned char keeps bytes from 0x80 up from indexing the table with a
// negative value.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        out += digits[b >> 4];
        out += digits[b & 15];
        out += ' ';
    }
    return out;
}

// Prints each unit in decimal followed by a space, so U+FFFD shows as "65535 ".
std::string Hex(const std::u16string& units) {
    std::string out;
    for (const char16_t u : units)
        out += std::to_string(static_cast<unsigned>(u)) + ' ';
    return out;
}

TEST(CodePage, Utf16ToGbk) {
    struct Case {
        const char* name;
        std::u16string text;
        std::string expected;
    };
    // The s suffix on the last case makes a three-unit string, so the zero unit is not taken as
    // the end of a C string.
    const Case cases[] = {
        {"empty", u"", ""},
        {"ASCII", u"Hello, 123!", "Hello, 123!"},
        {"Chinese", u"中文", "\xD6\xD0\xCE\xC4"},
        {"page caption", u"第3页",
         "\xB5\xDA"
         "3\xD2\xB3"},
        {"punctuation", u"·—", "\xA1\xA4\xA1\xAA"},
        {"euro sign is 0x80", u"€", "\x80"},
        {"emoji pair gives one ?", u"a\U0001F600b", "a?b"},
        {"symbols without GBK form", u"\u26F3\u2B50", "??"},
        {"U+FFFD", u"\xFFFD", "?"},
        {"lone high surrogate", u"x\xD800y", "x?y"},
        {"lone low surrogate", u"x\xDC00y", "x?y"},
        {"pair in the wrong order", u"\xDC00\xD800", "??"},
        {"high surrogate at the end", u"ab\xD83D", "ab?"},
        {"mixed", u"第3页😀中",
         "\xB5\xDA"
         "3\xD2\xB3?\xD6\xD0"},
        {"zero unit is kept", u"a\0b"s, "a\0b"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = Utf16ToGbk(c.text);
        EXPECT_EQ(got, c.expected) << Hex(got);
    }
}

// The vector<uint16_t> overload must treat the pair 0xD83D, 0xDE00 as one code point and so give
// one "?". The trailing lone 0xDFFF gives its own "?".
TEST(CodePage, Utf16ToGbkTakesEngineUnits) {
    // The engine hands its page text over as 16-bit units.
    const std::vector<std::uint16_t> units{0x4E2D, 0xD83D, 0xDE00, 0x0041, 0xDFFF};
    EXPECT_EQ(Utf16ToGbk(units), "\xD6\xD0?A?");
}

TEST(CodePage, Utf16ToGbkEndsOnLongUnmappableText) {
    // Every unit of a long text is unmappable: one "?" per code point, and the
    // call comes back.
    const std::u16string surrogates(100000, u'\xD800');
    // 100000 lone high surrogates must each become one "?", and the call must return.
    EXPECT_EQ(Utf16ToGbk(surrogates), std::string(100000, '?'));

    std::u16string emoji;
    for (int i = 0; i < 50000; ++i)
        emoji += u"\U0001F600";
    // Each emoji is two units, yet 50000 of them must give 50000 question marks: a surrogate pair
    // counts once.
    EXPECT_EQ(Utf16ToGbk(emoji), std::string(50000, '?'));

    // Random units: at most two bytes per unit, and nothing thrown.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> unit(0, 0xFFFF);
    std::u16string noise(200000, u'\0');
    for (char16_t& u : noise)
        u = static_cast<char16_t>(unit(random));
    std::string gbk;
    ASSERT_NO_THROW(gbk = Utf16ToGbk(noise));
    // Each unit gives at most two bytes. Each code point gives at least one byte and takes at most
    // two units, which bounds the size from below at half the units.
    EXPECT_LE(gbk.size(), noise.size() * 2);
    EXPECT_GE(gbk.size(), noise.size() / 2);
}

TEST(CodePage, GbkToUtf8AndUtf16) {
    struct Case {
        const char* name;
        std::string gbk;
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"empty", "", "", u""},
        {"ASCII", "abc", "abc", u"abc"},
        {"Chinese", "\xD6\xD0\xCE\xC4", "中文", u"中文"},
        {"0x80 is the euro sign", "\x80", "€", u"€"},
        {"invalid byte", "\xFF", "\xEF\xBF\xBD", u"\xFFFD"},
        {"invalid byte between characters", "\xD6\xD0\xFF\xD6\xD0", "中\xEF\xBF\xBD中",
         u"中\xFFFD中"},
        {"lead byte cut off at the end", "a\xD6", "a\xEF\xBF\xBD", u"a\xFFFD"},
        {"zero byte is kept", "a\0b"s, "a\0b"s, u"a\0b"s},
    };
    // Both decoders run on the same input, so they must agree. An invalid byte and a lead byte cut
    // off at the end each give a single replacement character, which is the UTF-8 form of U+FFFD
    // on the UTF-8 side.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string utf8 = GbkToUtf8(c.gbk);
        EXPECT_EQ(utf8, c.utf8) << Hex(utf8);
        const std::u16string utf16 = GbkToUtf16(c.gbk);
        EXPECT_EQ(utf16, c.utf16) << Hex(utf16);
    }
}

TEST(CodePage, GbkRoundTripsThroughUtf16) {
    // Every two-byte GBK character that decodes comes back as the same bytes.
    int checked = 0;
    // Covers leads 0x81 to 0xFE and trails 0x40 to 0xFE without 0x7F, 126 x 190 = 23940 candidate
    // codes.
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail == 0x7F)
                continue;
            const std::string gbk{static_cast<char>(lead), static_cast<char>(trail)};
            const std::u16string text = GbkToUtf16(gbk);
            // Skips codes that decode to U+FFFD or to anything other than one unit, so only
            // assigned codes must round-trip.
            if (text.size() != 1 || text[0] == u'\xFFFD')
                continue; // an unassigned code
            ++checked;
            // ASSERT_EQ stops at the first mismatch instead of reporting thousands.
            ASSERT_EQ(Utf16ToGbk(text), gbk) << "GBK " << Hex(gbk);
        }
    }
    EXPECT_GT(checked, 21000); // GBK assigns 21886 two-byte codes
}

TEST(CodePage, Utf16ToUtf8) {
    struct Case {
        const char* name;
        std::u16string text;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", u"", ""},
        {"one-byte limit", u"\x7F", "\x7F"},
        {"two-byte range", u"\x80\x7FF", "\xC2\x80\xDF\xBF"},
        {"three-byte range", u"\x800\xFFFF", "\xE0\xA0\x80\xEF\xBF\xBF"},
        {"Chinese", u"中", "\xE4\xB8\xAD"},
        {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"highest code point", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {"lone high surrogate", u"a\xD800", "a\xEF\xBF\xBD"},
        {"lone low surrogate", u"\xDC00z", "\xEF\xBF\xBDz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = Utf16ToUtf8(c.text);
        EXPECT_EQ(got, c.expected) << Hex(got);
    }
}

// Overlong forms, encoded surrogates, values above U+10FFFF and bad lead bytes give one U+FFFD per
// byte. A sequence cut off by a non-continuation byte or by the end gives a single U+FFFD for the
// whole prefix.
TEST(CodePage, Utf8ToUtf16RejectsInvalidSequences) {
    struct Case {
        const char* name;
        std::string text;
        std::u16string expected;
    };
    const Case cases[] = {
        {"valid mix", "a中\xF0\x9F\x98\x80", u"a中\U0001F600"},
        {"overlong slash", "\xC0\xAF", u"\xFFFD\xFFFD"},
        {"overlong three-byte", "\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
        {"stray continuation byte", "a\x80z", u"a\xFFFDz"},
        {"cut-off sequence inside text", "a\xE4\xB8z", u"a\xFFFDz"},
        {"cut-off sequence at the end", "a\xF0\x9F\x98", u"a\xFFFD"},
        {"invalid lead bytes", "\xF8\xFF", u"\xFFFD\xFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string got = Utf8ToUtf16(c.text);
        EXPECT_EQ(got, c.expected) << Hex(got);
    }
}

TEST(CodePage, Utf8AndUtf16RoundTripEveryCodePoint) {
    std::u16string all;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogate code points are not characters, so they have no UTF-8 form that could
        // round-trip.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        if (cp < 0x10000) {
            all.push_back(static_cast<char16_t>(cp));
        } else {
            // Splits cp - 0x10000 into its top and bottom 10 bits. For U+1F600 that is 0xF600,
            // giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
            all.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            all.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    // The string holds 63488 + 2 x 1048576 = 2160640 units. Comparing with == inside EXPECT_TRUE
    // means a failure reports only false instead of printing both strings.
    EXPECT_TRUE(Utf8ToUtf16(Utf16ToUtf8(all)) == all);
}

} // namespace
} // namespace pagora
