// The words of an export: format names, page lists, name patterns.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/ExportNames.h"
#include "util/UtilError.h"

namespace pagora {
namespace {

// Lookup ignores case and accepts the long forms jpeg and tiff. Unknown, empty and partial names
// such as "jpe" must return nullptr rather than a near match.
TEST(ExportNamesTest, FormatsAreFoundByNameInAnyCaseWithTheirLongNames) {
    const struct {
        const char* Asked;
        const char* Found; // nullptr: none
    } cases[] = {
        {"png", "png"},  {"PNG", "png"},    {"jpeg", "jpg"}, {"JPG", "jpg"},
        {"Tiff", "tif"}, {"jp2", "jp2"},    {"pdf", "pdf"},  {"gif", "gif"},
        {"bmp", "bmp"},  {"webp", nullptr}, {"", nullptr},   {"jpe", nullptr},
    };
    for (const auto& c : cases) {
        const TExportFormat* format = FindExportFormat(c.Asked);
        if (c.Found == nullptr) {
            EXPECT_EQ(format, nullptr) << c.Asked;
        } else {
            ASSERT_NE(format, nullptr) << c.Asked;
            EXPECT_STREQ(format->Name, c.Found);
            // Each format's extension is its short name with a leading dot.
            EXPECT_EQ(std::string(".") + c.Found, format->Extension);
        }
    }
    // The window's menu order.
    std::string order;
    for (const TExportFormat& format : ExportFormats())
        order += std::string(format.Name) + " ";
    EXPECT_EQ(order, "bmp jpg png tif gif jp2 pdf ");
}

// An open start "-3" runs from page 1, and an open end "4-" runs to Count. Spaces around numbers
// and dashes are allowed. Repeated pages keep their first position. The keywords ignore case, and
// "even" on a one-page document gives an empty list, not an error.
TEST(ExportNamesTest, PageListsAsUsersTypeThem) {
    const struct {
        const char* Text;
        int Count;
        std::vector<int> Pages;
    } cases[] = {
        {"3", 5, {3}},
        {"1,3,5-7,10-", 12, {1, 3, 5, 6, 7, 10, 11, 12}},
        {"-3", 9, {1, 2, 3}},
        {"4-", 5, {4, 5}},
        {" 2 - 3 , 1 ", 3, {2, 3, 1}},
        {"2,2,1-3", 3, {2, 1, 3}}, // each page once, in the order first named
        {"odd", 5, {1, 3, 5}},
        {"EVEN", 5, {2, 4}},
        {"even", 1, {}},
        {"all", 3, {1, 2, 3}},
        {"1-1", 1, {1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParsePageList(c.Text, c.Count), c.Pages) << c.Text;
}

// Each message is matched as a substring of what(). Empty text and a trailing comma are reported
// with an empty quoted fragment. Page 0, "1-2-3" and a number too large for int are "not
// understood" rather than out of range.
TEST(ExportNamesTest, PageListsThatCannotBeMetSayWhy) {
    const struct {
        const char* Text;
        int Count;
        const char* Message;
    } cases[] = {
        {"", 3, "is not understood at \"\""},
        {"1,", 3, "is not understood at \"\""},
        {"0", 3, "is not understood at \"0\""},
        {"a-3", 3, "is not understood at \"a-3\""},
        {"-", 3, "is not understood at \"-\""},
        {"1-2-3", 3, "is not understood"},
        {"5-3", 9, "the page range 5-3 runs backwards"},
        {"4", 3, "page 4 does not exist; the document has 3 pages"},
        {"2-9", 3, "page 9 does not exist"},
        {"7-", 3, "page 7 does not exist"},
        {"1-99999999999", 3, "is not understood"},
    };
    for (const auto& c : cases) {
        try {
            ParsePageList(c.Text, c.Count);
            // ADD_FAILURE records the error and moves on, so one case that fails to throw does not
            // hide the rest.
            ADD_FAILURE() << "no error for \"" << c.Text << "\"";
        } catch (const EUtilError& e) {
            EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos)
                << c.Text << ": " << e.what();
        }
    }
}

// {page:0N} pads with zeros to at least N digits, and longer numbers such as 1234 are kept whole.
// {name} may repeat, and the extension is appended as passed.
TEST(ExportNamesTest, NamePatternsFillInTheNameAndThePaddedPage) {
    const struct {
        const char* Pattern;
        int Page;
        const char* Name;
    } cases[] = {
        {"{name}_{page}", 7, "report_7.png"},
        {"{name}-{page:03}", 7, "report-007.png"},
        {"{name}-{page:03}", 1234, "report-1234.png"},
        {"{page}", 12, "12.png"},
        {"{page:02}_{name}_{name}", 3, "03_report_report.png"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TNamePattern(c.Pattern).FileName("report", c.Page, ".png"), c.Name) << c.Pattern;
    // A default-constructed pattern uses "{name}_{page}".
    EXPECT_EQ(TNamePattern().Pattern(), "{name}_{page}");
}

// The constructor itself throws, so a bad pattern never reaches FileName. A "/" could place files
// outside the folder, and a pattern without {page} gives every page the same name. Widths written
// without a leading zero, or with more than one digit, count as unknown fields.
TEST(ExportNamesTest, PatternsThatCannotNameEachPageInTheFolderAreRefused) {
    const struct {
        const char* Pattern;
        const char* Message;
    } cases[] = {
        {"", "is empty"},
        {"../{name}_{page}", "holds a \"/\""},
        {"sub/{page}", "holds a \"/\""},
        {"{name}", "has no {page}"},
        {"{name}_{pages}", "unknown field {pages}"},
        {"{page:3}", "unknown field {page:3}"},
        {"{page:010}", "unknown field {page:010}"},
        {"{name}_{page", "without its }"},
    };
    for (const auto& c : cases) {
        try {
            TNamePattern pattern(c.Pattern);
            ADD_FAILURE() << "no error for \"" << c.Pattern << "\"";
        } catch (const EUtilError& e) {
            EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos)
                << c.Pattern << ": " << e.what();
        }
    }
}

} // namespace
} // namespace pagora
