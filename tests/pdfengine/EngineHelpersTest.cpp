// The engine's own helpers: text encoding and the handle table.
#include <string>

#include <gtest/gtest.h>

#include "pdfengine/HandleTable.h"
#include "pdfengine/TextEncoding.h"

namespace {

using namespace pagora::pdfengine;

// One parameter row: the code point is a long so negative and out-of-range values can be passed,
// with the UTF-16 and UTF-8 expected for it.
struct EncodingCase {
    const char* name;
    long input;
    std::u16string utf16;
    std::string utf8;
};

// Lets gtest print the case name rather than the struct's bytes in failure output.
void PrintTo(const EncodingCase& c, std::ostream* os) {
    *os << c.name;
}

class TextEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(TextEncodingTest, EncodesOneCodePoint) {
    const EncodingCase& c = GetParam();
    std::u16string utf16;
    AppendUtf16(utf16, ValidCodePoint(c.input));
    EXPECT_EQ(utf16, c.utf16);
    std::string utf8;
    AppendUtf8(utf8, ValidCodePoint(c.input));
    EXPECT_EQ(utf8, c.utf8);
}

// The valid cases sit on the UTF-8 length boundaries (0x7F/0x80, 0x7FF, 0xFFFF/0x10000, 0x10FFFF);
// values past 0x10FFFF, negative values and lone surrogates are all expected to come out as U+FFFD
// in both encodings.
INSTANTIATE_TEST_SUITE_P(
    pdfengineCodePoints, TextEncodingTest,
    ::testing::Values(EncodingCase{"Ascii", 'A', u"A", "A"},
                      EncodingCase{"LastOneByte", 0x7F, u"\u007F", "\x7F"},
                      EncodingCase{"FirstTwoBytes", 0x80, u"\u0080", "\xC2\x80"},
                      EncodingCase{"LastTwoBytes", 0x7FF, u"\u07FF", "\xDF\xBF"},
                      EncodingCase{"Han", 0x4E2D, u"\u4E2D", "\xE4\xB8\xAD"},
                      EncodingCase{"LastBmp", 0xFFFF, u"\uFFFF", "\xEF\xBF\xBF"},
                      EncodingCase{"FirstSupplementary", 0x10000, u"\U00010000",
                                   "\xF0\x90\x80\x80"},
                      EncodingCase{"Emoji", 0x1F600, u"\U0001F600", "\xF0\x9F\x98\x80"},
                      EncodingCase{"LastUnicode", 0x10FFFF, u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
                      EncodingCase{"BeyondUnicode", 0x110000, u"\uFFFD", "\xEF\xBF\xBD"},
                      EncodingCase{"Negative", -1, u"\uFFFD", "\xEF\xBF\xBD"},
                      EncodingCase{"LoneHighSurrogate", 0xD800, u"\uFFFD", "\xEF\xBF\xBD"},
                      EncodingCase{"LoneLowSurrogate", 0xDFFF, u"\uFFFD", "\xEF\xBF\xBD"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(pdfengineUtf16Prefix, NeverSplitsASurrogatePair) {
    const std::u16string text = u"a\U0001F600b"; // a, high, low, b
    struct Case {
        std::size_t limit, expected;
    };
    // The text is four UTF-16 units; a limit of 2 would end between the high and low surrogate, so
    // the expected prefix drops back to 1, and limits past 4 stay at 4.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 1}, Case{3, 3}, Case{4, 4}, Case{99, 4}}) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(Utf16PrefixLength(text, c.limit), c.expected);
    }
}

// Both tables draw from one HandleCounter, so a document handle and a page handle can never be
// equal.
TEST(pdfengineHandleTable, HandlesAreUniqueAcrossKindsAndNeverZero) {
    HandleCounter counter;
    HandleTable<int> documents(counter);
    HandleTable<std::string> pages(counter);
    const auto doc = documents.Add(1);
    const auto page = pages.Add("p");
    EXPECT_NE(doc, 0u);
    EXPECT_NE(page, 0u);
    EXPECT_NE(doc, page);
    // A handle of one kind is not found in the other table.
    EXPECT_EQ(documents.Find(page), nullptr);
    EXPECT_EQ(pages.Find(doc), nullptr);
    EXPECT_EQ(documents.Find(0), nullptr);
}

TEST(pdfengineHandleTable, ClosedHandleIsNotReusedByTheNextAdd) {
    HandleCounter counter;
    HandleTable<int> table(counter);
    const auto first = table.Add(1);
    ASSERT_TRUE(table.Erase(first));
    // A second Erase of the same handle reports false rather than succeeding again.
    EXPECT_FALSE(table.Erase(first));
    EXPECT_EQ(table.Find(first), nullptr);
    const auto second = table.Add(2);
    EXPECT_NE(second, first);
    ASSERT_NE(table.Find(second), nullptr);
    EXPECT_EQ(*table.Find(second), 2);
}

TEST(pdfengineHandleTable, WrapSkipsZeroAndHandlesInUse) {
    HandleCounter counter;
    HandleTable<int> table(counter);
    const auto kept = table.Add(7); // handle 1 stays open
    ASSERT_EQ(kept, 1u);
    // Resetting to UINT32_MAX makes the next Add take that value, so the Add after it has to wrap.
    counter.Reset(UINT32_MAX);
    EXPECT_EQ(table.Add(8), UINT32_MAX);
    // The counter wraps: 0 is never given and 1 is still open, so 2 is next.
    EXPECT_EQ(table.Add(9), 2u);
    EXPECT_EQ(*table.Find(kept), 7);
    // Three entries: the kept handle 1, UINT32_MAX and 2.
    EXPECT_EQ(table.Size(), 3u);
}

} // namespace
