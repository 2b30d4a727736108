// Reading order of pages set in columns: the line-order helper on boxes made
// by hand, and the engine's page text on corpus pages against pdftotext.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FpdfTestSupport.h"
#include "TestPaths.h"
#include "pdfengine/ReadingOrder.h"
#include "pdfengine/TextEncoding.h"
#include "pdfengine/fpdf.h"

namespace {

using pagora::pdfengine::ColumnOrder;
using pagora::pdfengine::LineBox;
using namespace pagora::test;

// ---------------------------------------------------------------------------
// ColumnOrder on boxes

// `count` lines of a column from x0 to x1, starting at `top`, `step` apart.
std::vector<LineBox> ColumnLines(double x0, double x1, double top, int count, double step = 12) {
    std::vector<LineBox> lines;
    for (int i = 0; i < count; ++i)
        lines.push_back({x0, top + i * step, x1, top + i * step + 10});
    return lines;
}

// Lines of two lists taken in turn, as a block sorted by height gives them.
std::vector<LineBox> Interleave(const std::vector<LineBox>& a, const std::vector<LineBox>& b) {
    std::vector<LineBox> out;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (i < a.size())
            out.push_back(a[i]);
        if (i < b.size())
            out.push_back(b[i]);
    }
    return out;
}

std::vector<LineBox> Concat(std::vector<std::vector<LineBox>> parts) {
    std::vector<LineBox> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct OrderCase {
    const char* name;
    std::vector<LineBox> lines;
    // Expected order, by the lines' x0 and y0 (a readable key) — or empty
    // for "unchanged".
    std::vector<std::size_t> expected;
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

// The order reading the lines of `lines` left column first: by x0 band, then y.
std::vector<std::size_t> ByColumnThenHeight(const std::vector<LineBox>& lines) {
    std::vector<std::size_t> order(lines.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (lines[a].x0 != lines[b].x0)
            return lines[a].x0 < lines[b].x0;
        return lines[a].y0 < lines[b].y0;
    });
    return order;
}

std::vector<OrderCase> OrderCases() {
    std::vector<OrderCase> cases;
    cases.push_back({"OneColumn", ColumnLines(50, 550, 50, 12), {}});
    const auto left = ColumnLines(50, 290, 60, 8);
    const auto right = ColumnLines(310, 550, 60, 8);
    const auto twoColumns = Interleave(left, right);
    cases.push_back({"TwoInterleavedColumns", twoColumns, ByColumnThenHeight(twoColumns)});
    const auto three =
        Interleave(Interleave(ColumnLines(40, 190, 60, 6), ColumnLines(210, 380, 61, 6)),
                   ColumnLines(400, 570, 62, 6));
    cases.push_back({"ThreeColumns", three, ByColumnThenHeight(three)});
    // A title across the page, two columns, then a footnote across the page:
    // title, left column, right column, footnote.
    {
        const std::vector<LineBox> title{{100, 20, 500, 34}};
        const std::vector<LineBox> footnote{{50, 400, 550, 410}};
        OrderCase c{"TitleColumnsFootnote", Concat({footnote, twoColumns, title}), {}};
        c.expected.push_back(c.lines.size() - 1); // the title
        for (std::size_t i : ByColumnThenHeight(twoColumns))
            c.expected.push_back(i + 1);
        c.expected.push_back(0); // the footnote
        cases.push_back(c);
    }
    // A table of short cells: three columns of three rows stay row by row.
    {
        std::vector<LineBox> table;
        for (int row = 0; row < 3; ++row)
            for (double x : {50.0, 200.0, 350.0})
                table.push_back({x, 100.0 + row * 14, x + 60, 110.0 + row * 14});
        cases.push_back({"SmallTableKeepsRows", table, {}});
    }
    // A table of eight rows with a narrow column of row numbers stays row by row.
    {
        std::vector<LineBox> table;
        for (int row = 0; row < 8; ++row)
            for (auto [x0, x1] :
                 {std::pair{50.0, 60.0}, {100.0, 260.0}, {300.0, 360.0}, {400.0, 460.0}})
                table.push_back({x0, 100.0 + row * 14, x1, 110.0 + row * 14});
        cases.push_back({"TableWithNumberColumnKeepsRows", table, {}});
    }
    // Two figures side by side, each with short labels above a caption of
    // three lines: not columns of text, the order stays.
    {
        std::vector<LineBox> figures;
        for (double x : {60.0, 320.0}) {
            for (double y : {80.0, 60.0, 100.0, 70.0}) // labels, as the contents give them
                figures.push_back({x + y, y, x + y + 8, y + 8});
            for (int k = 0; k < 3; ++k)
                figures.push_back({x, 130.0 + k * 12, x + 200, 140.0 + k * 12});
        }
        cases.push_back({"FiguresSideBySide", figures, {}});
    }
    // A page number beside the last line of a column: no columns.
    cases.push_back(
        {"PageNumberBesideText", Concat({ColumnLines(50, 400, 50, 10), {{500, 50, 520, 60}}}), {}});
    // Under a title, columns whose gaps all line up at one height still read
    // column by column, not band by band.
    {
        auto l = Concat({ColumnLines(50, 290, 60, 5), ColumnLines(50, 290, 140, 5)});
        auto r = Concat({ColumnLines(310, 550, 60, 5), ColumnLines(310, 550, 140, 5)});
        const auto columns = Interleave(l, r);
        OrderCase c{"ColumnsAcrossACommonGap", Concat({{{100, 20, 500, 34}}, columns}), {0}};
        for (std::size_t i : ByColumnThenHeight(columns))
            c.expected.push_back(i + 1);
        cases.push_back(c);
    }
    // A pinwheel: a box over the two left columns at the top, the right
    // column running down beside it, the left column running down to the
    // foot, and a box under the two right columns. No gap crosses the page;
    // the parts read box, left, middle, right, lower box.
    {
        const auto box = ColumnLines(50, 380, 30, 6);
        const auto third = ColumnLines(400, 560, 30, 22);
        const auto first = ColumnLines(40, 210, 120, 32);
        const auto second = ColumnLines(222, 388, 120, 15);
        const auto lower = ColumnLines(222, 558, 320, 15);
        // As the contents give them: line by line across the page.
        std::vector<LineBox> page = Interleave(Interleave(box, third), first);
        page = Interleave(page, Concat({second, lower}));
        OrderCase c{"Pinwheel", page, {}};
        for (const auto* part : {&box, &first, &second, &third, &lower})
            for (const LineBox& line : *part)
                for (std::size_t i = 0; i < page.size(); ++i)
                    if (page[i].x0 == line.x0 && page[i].y0 == line.y0)
                        c.expected.push_back(i);
        cases.push_back(c);
    }
    return cases;
}

class ColumnOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ColumnOrderTest, ReadsColumnsInTurnAndKeepsEveryLineOnce) {
    const OrderCase& c = GetParam();
    const std::vector<std::size_t> order = ColumnOrder(c.lines);
    std::vector<std::size_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::size_t> identity(c.lines.size());
    std::iota(identity.begin(), identity.end(), std::size_t{0});
    ASSERT_EQ(sorted, identity) << "not a permutation";
    EXPECT_EQ(order, c.expected.empty() ? identity : c.expected);
}

INSTANTIATE_TEST_SUITE_P(pdfengineReadingOrder, ColumnOrderTest, ::testing::ValuesIn(OrderCases()),
                         [](const ::testing::TestParamInfo<OrderCase>& param) {
                             return std::string(param.param.name);
                         });

// ---------------------------------------------------------------------------
// Corpus pages against pdftotext

// Lines of `text` (any of \r\n, \n, \f ending them), spaces collapsed and
// trimmed, empty lines dropped.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    auto flush = [&] {
        std::string clean;
        for (char c : line) {
            if (c == ' ' || c == '\t') {
                if (!clean.empty() && clean.back() != ' ')
                    clean.push_back(' ');
            } else {
                clean.push_back(c);
            }
        }
        while (!clean.empty() && clean.back() == ' ')
            clean.pop_back();
        if (!clean.empty())
            lines.push_back(clean);
        line.clear();
    };
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\f')
            flush();
        else
            line.push_back(c);
    }
    flush();
    return lines;
}

std::string EngineText(FPDF_DOCUMENT doc, int index, int flag) {
    const int length = FPDFText_PageToText(doc, index, nullptr, 0, flag);
    std::u16string units(static_cast<std::size_t>(length), u'\0');
    FPDFText_PageToText(doc, index, reinterpret_cast<FPDF_WCHAR*>(units.data()), length, flag);
    std::string utf8;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units.size())
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
        pagora::pdfengine::AppendUtf8(utf8, cp);
    }
    return utf8;
}

std::string PdftotextPage(const std::string& file, int page) {
    const std::string command = "pdftotext -q -enc UTF-8 -f " + std::to_string(page) + " -l " +
                                std::to_string(page) + " '" + file + "' - 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string text;
    char buffer[4096];
    std::size_t n;
    while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
        text.append(buffer, n);
    return text;
}

// The share of our lines that pdftotext has too which come in pdftotext's
// order: the longest common subsequence of the two over the lines both have.
double ShareInOrder(const std::vector<std::string>& ours, const std::vector<std::string>& theirs) {
    std::map<std::string, int> count;
    for (const auto& line : theirs)
        ++count[line];
    std::vector<std::string> common;
    for (const auto& line : ours)
        if (count[line]-- > 0)
            common.push_back(line);
    if (common.empty())
        return 0;
    const std::size_t n = common.size(), m = theirs.size();
    std::vector<int> previous(m + 1, 0), current(m + 1, 0);
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j)
            current[j] = common[i - 1] == theirs[j - 1] ? previous[j - 1] + 1
                                                        : std::max(previous[j], current[j - 1]);
        std::swap(previous, current);
    }
    return static_cast<double>(previous[m]) / static_cast<double>(n);
}

struct CorpusPage {
    const char* file;
    int page;
    bool columns; // set in columns: pdftotext's order; otherwise unchanged
};

void PrintTo(const CorpusPage& c, std::ostream* os) {
    *os << c.file << " p" << c.page;
}

class CorpusReadingOrderTest : public ::testing::TestWithParam<CorpusPage> {
protected:
    static void SetUpTestSuite() { FPDF_InitLibrary(); }
    static void TearDownTestSuite() { FPDF_DestroyLibrary(); }
};

// Pages of the corpus's documents set in columns (the IRS instructions in
// three, the paper in two), and single-column pages of every kind: book
// text, a table page, Chinese text, a form. Whole books are not read: a
// few pages each keep the run short under the sanitizers.
TEST_P(CorpusReadingOrderTest, ColumnsReadInTurnOtherPagesUnchanged) {
    PAGORA_REQUIRE_CORPUS();
    const CorpusPage& c = GetParam();
    const std::string path = (kCorpusDir / c.file).string();
    FPDF_DOCUMENT doc = FPDF_LoadDocument(path.c_str(), "");
    ASSERT_NE(doc, 0u) << FPDF_GetLastErrorText();
    const std::string ordered = EngineText(doc, c.page - 1, 0);
    const std::string contentOrder = EngineText(doc, c.page - 1, FPDF_TEXT_CONTENT_ORDER);
    FPDF_CloseDocument(doc);

    std::vector<std::string> a = Lines(ordered), b = Lines(contentOrder);
    ASSERT_FALSE(a.empty());
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << "lines lost or duplicated";

    const std::vector<std::string> reference = Lines(PdftotextPage(path, c.page));
    const double share = ShareInOrder(Lines(ordered), reference);
    const double before = ShareInOrder(Lines(contentOrder), reference);
    RecordProperty("share", std::to_string(share));
    if (c.columns) {
        EXPECT_GE(share, 0.9) << "in pdftotext's order: " << share << " (content order " << before
                              << ")";
    } else {
        EXPECT_EQ(ordered, contentOrder) << "a page without columns changed its order";
    }
}

INSTANTIATE_TEST_SUITE_P(pdfengineCorpus, CorpusReadingOrderTest,
                         ::testing::Values(CorpusPage{"latin-irs-instructions-50p.pdf", 6, true},
                                           CorpusPage{"latin-irs-instructions-50p.pdf", 12, true},
                                           CorpusPage{"latin-irs-instructions-50p.pdf", 25, true},
                                           CorpusPage{"latin-paper-14p.pdf", 1, true},
                                           CorpusPage{"latin-paper-14p.pdf", 4, true},
                                           CorpusPage{"latin-paper-annotated-14p.pdf", 9, true},
                                           CorpusPage{"latin-irs-instructions-50p.pdf", 35, false},
                                           CorpusPage{"latin-paper-14p.pdf", 12, false},
                                           CorpusPage{"latin-book-352p.pdf", 40, false},
                                           CorpusPage{"latin-book-de-117p.pdf", 30, false},
                                           CorpusPage{"cjk-zh-article-1p.pdf", 1, false},
                                           CorpusPage{"cjk-zh-tables-1p.pdf", 1, false},
                                           CorpusPage{"form-irs-f1040nr-5p.pdf", 1, false}),
                         [](const ::testing::TestParamInfo<CorpusPage>& param) {
                             std::string name = param.param.file;
                             name = name.substr(0, name.find('.'));
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name + "_p" + std::to_string(param.param.page);
                         });

// Whole documents set in columns, every page: the share of lines in
// pdftotext's order, over all pages' lines. Tables are left out of the
// measure on purpose: pdftotext reads a table's cells column by column (the
// "At least" amounts of the tax table, then the "But less than" amounts),
// which takes a row's cells apart; we keep a table's rows as they come, and
// the table pages are among the pages checked unchanged above.
struct CorpusDocument {
    const char* file;
    std::vector<int> tablePages;
};

void PrintTo(const CorpusDocument& c, std::ostream* os) {
    *os << c.file;
}

class CorpusDocumentOrderTest : public ::testing::TestWithParam<CorpusDocument> {
protected:
    static void SetUpTestSuite() { FPDF_InitLibrary(); }
    static void TearDownTestSuite() { FPDF_DestroyLibrary(); }
};

TEST_P(CorpusDocumentOrderTest, NineTenthsOfTheLinesInPdftotextOrder) {
    PAGORA_REQUIRE_CORPUS();
    const CorpusDocument& c = GetParam();
    const std::string path = (kCorpusDir / c.file).string();
    FPDF_DOCUMENT doc = FPDF_LoadDocument(path.c_str(), "");
    ASSERT_NE(doc, 0u) << FPDF_GetLastErrorText();
    const int pageCount = FPDF_GetPageCount(doc);
    double inOrder = 0, before = 0;
    std::size_t lineCount = 0;
    for (int page = 1; page <= pageCount; ++page) {
        if (std::find(c.tablePages.begin(), c.tablePages.end(), page) != c.tablePages.end())
            continue;
        const std::vector<std::string> ours = Lines(EngineText(doc, page - 1, 0));
        const std::vector<std::string> content =
            Lines(EngineText(doc, page - 1, FPDF_TEXT_CONTENT_ORDER));
        const std::vector<std::string> reference = Lines(PdftotextPage(path, page));
        const auto weight = static_cast<double>(ours.size());
        inOrder += ShareInOrder(ours, reference) * weight;
        before += ShareInOrder(content, reference) * weight;
        lineCount += ours.size();
    }
    FPDF_CloseDocument(doc);
    ASSERT_GT(lineCount, 0u);
    const double share = inOrder / static_cast<double>(lineCount);
    RecordProperty("share", std::to_string(share));
    EXPECT_GE(share, 0.9) << "in pdftotext's order: " << share << " (content order "
                          << before / static_cast<double>(lineCount) << ")";
}

INSTANTIATE_TEST_SUITE_P(pdfengineCorpus, CorpusDocumentOrderTest,
                         ::testing::Values(CorpusDocument{"latin-irs-instructions-50p.pdf",
                                                          {34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
                                                           44, 45}},
                                           CorpusDocument{"latin-paper-14p.pdf", {12}},
                                           CorpusDocument{"latin-paper-annotated-14p.pdf", {12}}),
                         [](const ::testing::TestParamInfo<CorpusDocument>& param) {
                             std::string name = param.param.file;
                             name = name.substr(0, name.find('.'));
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

} // namespace
