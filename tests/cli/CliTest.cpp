// pagora-cli as a script sees it: the real binary, its output, its files and
// its exit status.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CliRunner.h"
#include "HostilePdfs.h"
#include "TestPaths.h"
#include "pdfengine/fpdf.h"
#include "util/CodePage.h"

namespace fs = std::filesystem;
using pagora::test::kCorpusDir;
using pagora::test::kSamplesDir;

namespace {

using pagora::test::CliResult;
using pagora::test::FileText;
using CliTest = pagora::test::CliFixture;

// The three-page sample used by most tests here: a 612 x 792 page, a 595.276 x 841.89 page and a
// 300 x 500 page turned a quarter, as the info test below shows.
const fs::path kSample = kSamplesDir / "sample.pdf";

// Each listed word must appear somewhere in the --help output, and --help must exit with 0.
TEST_F(CliTest, HelpExplainsEveryCommand) {
    CliResult r = Run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* word :
         {"info", "text", "export", "--page", "--pages", "GBK", "UTF-8", "Exit status"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

// Each argument list here must exit with 2 and print the usage text on stderr. The cases are no
// arguments, an unknown command, a missing file, text without -o, a page of 0 or not a number,
// --page without a value, an unknown option, two files (also after "--"), and an empty output
// name.
TEST_F(CliTest, UsageErrorsExitWithTwoAndExplain) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", kSample.string()},
        {"info"},
        {"text", kSample.string()},
        {"text", kSample.string(), "--page", "0", "-o", "x.txt"},
        {"text", kSample.string(), "--page", "two", "-o", "x.txt"},
        {"text", kSample.string(), "--page"},
        {"info", kSample.string(), "--bogus"},
        {"info", kSample.string(), kSample.string()},
        {"text", kSample.string(), "-o", ""},
        {"export", kSample.string(), "--format", "png", "--out", ""},
        {"info", "--", kSample.string(), kSample.string()},
    };
    for (const auto& args : cases) {
        CliResult r = Run(args);
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        // The joined arguments, each followed by a space, name the failing case in the message.
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_NE(r.err.find("Usage:"), std::string::npos) << shown;
    }
}

// Pixels are the points times 96/72, rounded to the nearest. 612 x 792 gives 816 x 1056, and
// 595.276 x 841.89 gives 793.7 x 1122.5, shown as 794 x 1123. The turned page's 500 x 300 gives
// 666.7 x 400, shown as 667 x 400.
TEST_F(CliTest, InfoListsSizesInPointsAndPixels) {
    CliResult r = Run({"info", kSample.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Pages: 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Page 1: 612 x 792 pt, 816 x 1056 px at 96 dpi\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Page 2: 595.276 x 841.89 pt, 794 x 1123 px at 96 dpi\n"),
              std::string::npos)
        << r.out;
    // The third page is turned a quarter: 300 x 500 shows as 500 x 300.
    EXPECT_NE(r.out.find("Page 3: 500 x 300 pt, 667 x 400 px at 96 dpi\n"), std::string::npos)
        << r.out;
}

// A missing file and a plain-text file both count as failing to open: status 1, the open-failure
// message and the path on stderr.
TEST_F(CliTest, FailuresToOpenAreReportedNotCrashed) {
    fs::path text = dir_ / "not.pdf";
    std::ofstream(text) << "plain text, not a PDF\n";
    for (const fs::path& file : {dir_ / "missing.pdf", text}) {
        for (const std::string command : {"info", "text"}) {
            std::vector<std::string> args = {command, file.string()};
            // text needs -o, so it is given here to reach the open step rather than stop at a
            // usage error.
            if (command == "text")
                args.insert(args.end(), {"-o", (dir_ / "o.txt").string()});
            CliResult r = Run(args);
            EXPECT_EQ(r.status, 1) << command << " " << file;
            EXPECT_NE(r.err.find("打开pdf文件失败!"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(file.string()), std::string::npos) << r.err;
        }
    }
    // Neither text run got as far as creating its output.
    EXPECT_FALSE(fs::exists(dir_ / "o.txt"));
}

// The folder "sub" does not exist beforehand, so success shows that the one-page command creates
// the output's parent folder.
TEST_F(CliTest, PageTextIsGbkWithoutByteOrderMark) {
    fs::path out = dir_ / "sub" / "page1.txt";
    CliResult r = Run({"text", kSample.string(), "--page", "1", "-o", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string bytes = FileText(out);
    EXPECT_NE(bytes.find("Pagora sample page 1"), std::string::npos);
    // 中文示例 in GBK.
    EXPECT_NE(bytes.find("\xD6\xD0\xCE\xC4\xCA\xBE\xC0\xFD"), std::string::npos);
    // The file must not start with the UTF-8 byte order mark, and decoding its bytes as GBK must
    // recover the Chinese line of page 1.
    EXPECT_FALSE(bytes.starts_with("\xEF\xBB\xBF"));
    EXPECT_EQ(pagora::GbkToUtf8(bytes).find("中文示例第一页") != std::string::npos, true);
}

// Page 4 of the three-page sample is a runtime failure (status 1), not a usage error, and no file
// is left.
TEST_F(CliTest, PageTextErrors) {
    fs::path out = dir_ / "p.txt";
    CliResult r = Run({"text", kSample.string(), "--page", "4", "-o", out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("page 4 does not exist"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));

    // A folder that cannot be made (a file stands in its place).
    std::ofstream(dir_ / "file") << "x";
    // Creating dir_/file as a folder fails because a regular file already holds that name; here
    // only some message on stderr is required.
    r = Run({"text", kSample.string(), "--page", "1", "-o", (dir_ / "file" / "p.txt").string()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(r.err.empty());
}

// All pages by default: pages in order, with a form feed between consecutive pages and none after
// the last, so three pages give two.
TEST_F(CliTest, AllPagesTextIsUtf8PagesSeparatedByFormFeed) {
    fs::path out = dir_ / "all.txt";
    CliResult r = Run({"text", kSample.string(), "-o", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = FileText(out);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\f'), 2);
    auto p1 = text.find("Pagora sample page 1"), p2 = text.find("Pagora sample page 2"),
         p3 = text.find("Pagora sample page 3");
    ASSERT_NE(p3, std::string::npos);
    EXPECT_LT(p1, p2);
    EXPECT_LT(p2, p3);
    EXPECT_NE(text.find("中文示例第一页"), std::string::npos);
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
}

// The text of each page through the engine, the way the window's one-page
// command gets it: UTF-16 with CR LF line ends.
std::u16string EnginePageText(const fs::path& pdf, int index) {
    // The library is started and shut down within each call, so the function needs no setup from
    // its caller.
    FPDF_InitLibrary();
    const FPDF_DOCUMENT document = FPDF_LoadDocument(pdf.c_str(), "");
    std::u16string text;
    // The first call, with no buffer, gives the length in UTF-16 units; the second fills a buffer
    // of that size, and the count it returns trims the text.
    const int length = FPDFText_PageToText(document, index, nullptr, 0, 0);
    if (length > 0) {
        std::vector<FPDF_WCHAR> units(static_cast<std::size_t>(length));
        const int got = FPDFText_PageToText(document, index, units.data(), length, 0);
        text.assign(units.begin(), units.begin() + got);
    }
    FPDF_CloseDocument(document);
    FPDF_DestroyLibrary();
    return text;
}

// Turns CR LF line ends into LF by dropping every CR.
std::string WithoutCarriageReturns(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

TEST_F(CliTest, TextEncodingsLineEndsSplitFilesAndStandardOutput) {
    // Index 1 is the second page: the engine counts from 0 while --page counts from 1.
    const std::string page2Utf8 = pagora::Utf16ToUtf8(EnginePageText(kSample, 1));
    const std::string page2Gbk = pagora::Utf16ToGbk(EnginePageText(kSample, 1));
    // The engine's page text carries CR LF, which lets the cases tell the two line-end styles
    // apart.
    ASSERT_NE(page2Utf8.find("\r\n"), std::string::npos);
    const fs::path all = dir_ / "all.txt";
    ASSERT_EQ(Run({"text", kSample.string(), "-o", all.string()}).status, 0);
    const std::string allUtf8 = FileText(all);

    // Each case gives the options that follow "text FILE -o OUT" and the exact bytes expected.
    // Together they pin the defaults: one page keeps CR LF, a page list and all pages use LF, and
    // --eol and --encoding override either.
    const struct {
        const char* What;
        std::vector<std::string> Options; // after "text FILE"
        std::string Expected;             // the file's bytes
    } cases[] = {
        {"one page as UTF-8", {"--page", "2", "--encoding", "utf-8"}, page2Utf8},
        {"one page with LF", {"--page", "2", "--eol", "lf"}, WithoutCarriageReturns(page2Gbk)},
        {"a page list", {"--pages", "2"}, WithoutCarriageReturns(page2Utf8)},
        {"all pages with CR LF",
         {"--eol", "crlf"},
         [&] {
             // Puts a CR before each LF of the default all-pages output and leaves form feeds
             // alone, so "a\n\fb\n" becomes "a\r\n\fb\r\n".
             std::string crlf;
             for (char c : allUtf8) {
                 if (c == '\n')
                     crlf += '\r';
                 crlf += c;
             }
             return crlf;
         }()},
        {"all pages in GBK",
         {"--encoding", "GBK"},
         pagora::Utf16ToGbk(pagora::Utf8ToUtf16(allUtf8))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // One output name serves every case; each run replaces the file.
        const fs::path out = dir_ / "case.txt";
        std::vector<std::string> args = {"text", kSample.string(), "-o", out.string()};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        CliResult r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(FileText(out), c.Expected);
        // The same bytes on standard output.
        args[3] = "-";
        r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.Expected);
    }

    // A file per page, the pages' text as in the whole.
    CliResult r =
        Run({"text", kSample.string(), "-o", (dir_ / "split" / "p.txt").string(), "--split"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string joined;
    // --split turns p.txt into p_1.txt, p_2.txt and p_3.txt. Joining them with form feeds must
    // give the all-pages file, so the split files hold no separators of their own.
    for (int page = 1; page <= 3; ++page)
        joined += (page > 1 ? "\f" : "") +
                  FileText(dir_ / "split" / ("p_" + std::to_string(page) + ".txt"));
    EXPECT_EQ(joined, allUtf8);

    // Each of these must be a usage error: an unknown encoding, CR line ends, splitting to
    // standard output, and --page together with --pages.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--encoding", "latin1"},
                                                {"--eol", "cr"},
                                                {"--split", "-o", "-"},
                                                {"--page", "1", "--pages", "2"}}) {
        std::vector<std::string> args = {"text", kSample.string(), "-o", (dir_ / "x.txt").string()};
        args.insert(args.end(), bad.begin(), bad.end());
        EXPECT_EQ(Run(args).status, 2) << bad[0];
    }
    // --split is rejected for export.
    EXPECT_EQ(Run({"export", kSample.string(), "--format", "png", "--split"}).status, 2);
}

// ---- the shared corpus ----------------------------------------------------

// The command line's text of all pages is, byte for byte, the file the
// engine writes for the window's all-pages command.
TEST_F(CliTest, AllPagesTextEqualsTheEnginesOwnFile) {
    // For each corpus file the engine writes its own all-pages text first, and the program's
    // output must match it byte for byte.
    PAGORA_REQUIRE_CORPUS();
    for (const char* name :
         {"latin-paper-14p.pdf", "cjk-zh-article-1p.pdf", "latin-irs-instructions-50p.pdf",
          "cjk-zh-tables-1p.pdf", "page-rotate-0-90-180-270-4p.pdf", "form-irs-f1040nr-5p.pdf"}) {
        SCOPED_TRACE(name);
        const fs::path pdf = kCorpusDir / name;
        const fs::path engine = dir_ / "engine.txt", cli = dir_ / "cli.txt";
        // The library is started only around the engine's own call, not while the program runs.
        FPDF_InitLibrary();
        ASSERT_TRUE(FPDFText_PDFToText(pdf.c_str(), engine.c_str(), 0, ""));
        FPDF_DestroyLibrary();
        CliResult r = Run({"text", pdf.string(), "-o", cli.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(FileText(cli), FileText(engine));
    }
}

struct ManifestRow {
    std::string file;
    std::string pages;
    std::string size;
};

// Reads MANIFEST.tsv, skipping its header line. Each row is split on tabs and kept only when it
// has at least seven cells: cell 0 is the file, cell 5 the page column and cell 6 the size column.
// A missing manifest yields no rows, which the row count check below catches.
std::vector<ManifestRow> ReadManifest() {
    std::vector<ManifestRow> rows;
    std::ifstream in(kCorpusDir / "MANIFEST.tsv");
    std::string line;
    std::getline(in, line); // column names
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream split(line);
        std::string cell;
        while (std::getline(split, cell, '\t'))
            cells.push_back(cell);
        if (cells.size() >= 7)
            rows.push_back({cells[0], cells[5], cells[6]});
    }
    return rows;
}

TEST_F(CliTest, InfoAgreesWithTheCorpusManifest) {
    PAGORA_REQUIRE_CORPUS();
    // The page count is the leading digits of the page column. The size column gives "W x H pts",
    // or a "shown W x H" part where the page is shown at another size, and that part takes
    // precedence.
    const std::regex count(R"(^(\d+))");
    const std::regex size(R"(^([\d.]+) x ([\d.]+) pts)");
    const std::regex shown(R"(shown ([\d.]+) x ([\d.]+))");
    // Rows whose size column gives the MediaBox where the page is shown
    // otherwise: /UserUnit 10 multiplies the box.
    const std::map<std::string, std::pair<double, double>> displayed = {
        {"page-userunit10-poster-1p.pdf", {18000, 36000}},
        {"damaged-bad-zlib-stream-1p.pdf", {842, 595}},
        {"page-rotate-0-90-180-270-4p.pdf", {841.89, 595.276}},
    };
    auto rows = ReadManifest();
    ASSERT_GT(rows.size(), 30u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        CliResult r = Run({"info", (kCorpusDir / row.file).string()});
        // Run reports -1 when the program did not exit normally or the shell reported a signal.
        ASSERT_NE(r.status, -1) << "crashed";
        // A page column starting with 0, or saying the file opens only with the password, marks a
        // file that must fail to open. Files named password-… must also mention the password.
        bool mustFail = row.pages.starts_with("0") ||
                        row.pages.find("only with the password") != std::string::npos;
        if (mustFail) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("打开pdf文件失败!"), std::string::npos) << r.err;
            if (row.file.starts_with("password-")) {
                EXPECT_NE(r.err.find("password"), std::string::npos) << r.err;
            }
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(row.pages, m, count));
        EXPECT_NE(r.out.find("Pages: " + m[1].str() + "\n"), std::string::npos) << r.out;

        // Width and height come first from the override table, then from "shown", then from the
        // plain size. For example, "612 x 792 pts" gives 612 and 792, and page 1's point size must
        // match within 0.01.
        double w = 0, h = 0;
        if (auto it = displayed.find(row.file); it != displayed.end()) {
            std::tie(w, h) = it->second;
        } else if (std::regex_search(row.size, m, shown)) {
            w = std::stod(m[1]), h = std::stod(m[2]);
        } else {
            ASSERT_TRUE(std::regex_search(row.size, m, size)) << row.size;
            w = std::stod(m[1]), h = std::stod(m[2]);
        }
        std::smatch got;
        const std::regex page1(R"(Page 1: ([\d.]+) x ([\d.]+) pt, (\d+) x (\d+) px)");
        ASSERT_TRUE(std::regex_search(r.out, got, page1)) << r.out;
        EXPECT_NEAR(std::stod(got[1]), w, 0.01);
        EXPECT_NEAR(std::stod(got[2]), h, 0.01);
    }
}

// Units the engine gives, with every one GBK has no form for as "?": what a
// faithful GBK file must convert back to.
std::string EngineTextAsGbkWouldKeepIt(const fs::path& file, int page) {
    // A document that fails to load gives empty text. Otherwise the engine's units go to GBK and
    // back to UTF-8, and that is what the program's GBK file must equal once decoded.
    FPDF_InitLibrary();
    FPDF_DOCUMENT doc = FPDF_LoadDocument(file.c_str(), "");
    std::string text;
    if (doc != 0) {
        int n = FPDFText_PageToText(doc, page, nullptr, 0, 0);
        // std::max keeps a negative count from turning into a huge size.
        std::vector<std::uint16_t> units(static_cast<std::size_t>(std::max(n, 0)));
        if (n > 0)
            FPDFText_PageToText(doc, page, units.data(), n, 0);
        text = pagora::GbkToUtf8(pagora::Utf16ToGbk(units));
        FPDF_CloseDocument(doc);
    }
    FPDF_DestroyLibrary();
    return text;
}

// For each Chinese corpus page, the decoded GBK output must equal the engine's text after the same
// GBK round trip. It must also still hold at least minHan ideographs.
TEST_F(CliTest, ChinesePageTextRoundTripsThroughGbk) {
    PAGORA_REQUIRE_CORPUS();
    struct Case {
        const char* file;
        std::size_t minHan; // Han characters the page must at least give
    };
    const Case cases[] = {
        {"cjk-zh-article-1p.pdf", 1300},
        {"cjk-zh-tables-1p.pdf", 400},
        {"cjk-zh-emoji-1p.pdf", 80},
        {"cjk-zh-nonembedded-fonts-1p.pdf", 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        fs::path out = dir_ / "page.txt";
        CliResult r =
            Run({"text", (kCorpusDir / c.file).string(), "--page", "1", "-o", out.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string gbk = FileText(out);
        std::string utf8 = pagora::GbkToUtf8(gbk);
        EXPECT_EQ(utf8, EngineTextAsGbkWouldKeepIt(kCorpusDir / c.file, 0));
        std::u16string units = pagora::Utf8ToUtf16(utf8);
        // Counts only units from U+4E00 to U+9FFF, the main CJK Unified Ideographs block; emoji
        // surrogate units and other characters do not count.
        std::size_t han = static_cast<std::size_t>(std::count_if(
            units.begin(), units.end(), [](char16_t u) { return u >= 0x4E00 && u <= 0x9FFF; }));
        EXPECT_GE(han, c.minHan);
    }
}

// Pages with no text exit with 3 and the empty-content message, for one page and for all pages.
TEST_F(CliTest, PagesWithoutTextWriteNothing) {
    PAGORA_REQUIRE_CORPUS();
    for (const char* file :
         {"vector-only-1p.pdf", "blank-no-contents-1p.pdf", "image-ccitt-scan-1p.pdf"}) {
        // One page and all pages alike; the folder made for the file goes
        // again, and a file already there stays as it was.
        for (const bool allPages : {false, true}) {
            SCOPED_TRACE(std::string(file) + (allPages ? " all pages" : " page 1"));
            const fs::path out = dir_ / "made" / "none.txt";
            std::vector<std::string> args = {"text", (kCorpusDir / file).string(), "-o",
                                             out.string()};
            if (!allPages)
                args.insert(args.end(), {"--page", "1"});
            CliResult r = Run(args);
            EXPECT_EQ(r.status, 3) << r.err;
            EXPECT_NE(r.err.find("内容为空,无须保存!"), std::string::npos) << r.err;
            // The folder "made" did not exist before the run and must be gone again, since nothing
            // was written.
            EXPECT_FALSE(fs::exists(dir_ / "made"));

            const fs::path kept = dir_ / "kept.txt";
            std::ofstream(kept) << "older text";
            // args[3] is the -o value; an existing file must keep its old bytes when there is
            // nothing to write.
            args[3] = kept.string();
            EXPECT_EQ(Run(args).status, 3);
            EXPECT_EQ(FileText(kept), "older text");
        }
    }
}

// -h or --help anywhere, even after a command and a file, prints the usage and exits with 0.
TEST_F(CliTest, HelpAnywhereAndOptionsEndingAtTwoDashes) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"export", "-h"}, {"text", kSample.string(), "--help"}}) {
        const CliResult r = Run(args);
        EXPECT_EQ(r.status, 0) << args.back();
        EXPECT_NE(r.out.find("Usage:"), std::string::npos);
    }
    // A file whose name looks like an option, after "--".
    const fs::path dashed = dir_ / "-h.pdf";
    fs::copy_file(kSample, dashed);
    // The working directory changes so that the child started through the shell finds the relative
    // "-h.pdf". It is restored before any check runs.
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    const CliResult r = Run({"info", "--", "-h.pdf"});
    fs::current_path(before);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Pages: 3\n"), std::string::npos) << r.out;
}

// Folders that cannot be made are named with the system's reason, not as a
// page's failure; folders a run made are taken away again when it writes
// nothing.
TEST_F(CliTest, OutputFoldersSayWhyAndDoNotOutliveAFailedRun) {
    // dir_/file is a regular file, so creating dir_/file/sub fails with ENOTDIR. Every writing
    // command must print exactly this one line and exit with 1.
    std::ofstream(dir_ / "file") << "x";
    const std::string blocked = (dir_ / "file" / "sub").string();
    const std::string message = "pagora-cli: cannot create the folder \"" + blocked +
                                "\": " + std::strerror(ENOTDIR) + "\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"export", kSample.string(), "--format", "png", "--out", blocked},
          {"images", kSample.string(), "--out", blocked},
          {"text", kSample.string(), "-o", blocked + "/all.txt"},
          {"text", kSample.string(), "--page", "1", "-o", blocked + "/one.txt"}}) {
        SCOPED_TRACE(args[0] + " " + args[2]);
        const CliResult r = Run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message);
    }

    // The first page fails: nothing of a/b/c stays.
    const fs::path poster = dir_ / "poster.pdf";
    // The test expects the last hostile document's first page to be refused as too large to show,
    // so both commands fail before writing any page.
    std::ofstream(poster, std::ios::binary) << pagora::test::HostilePdfs().back().Bytes;
    for (const std::string command : {"export", "images"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, poster.string(), "--out",
                                         (dir_ / "a" / "b" / "c").string()};
        if (command == "export")
            args.insert(args.end(), {"--format", "jpg"});
        const CliResult r = Run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("太大,无法显示"), std::string::npos) << r.err;
        // Not even dir_/a may remain: every folder of a/b/c that the run created must be removed
        // again.
        EXPECT_FALSE(fs::exists(dir_ / "a"));
    }
}

} // namespace
