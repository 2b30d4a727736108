// pagora-cli on documents whose page trees lie, loop or break: every command
// ends quickly with output in proportion to the pages that really exist, and
// says when a page could not be read.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CliRunner.h"
#include "HostilePdfs.h"

namespace fs = std::filesystem;

namespace {

using pagora::test::CliResult;
using CliHostileTest = pagora::test::CliFixture;

constexpr int kOk = 0, kFailed = 1, kNothing = 3;

struct THostileExpectation {
    const char* Name; // as in HostilePdfs()
    int Pages;        // what info says, 0 when the file does not open
    int Info, Text, Export, Images;
    int Native, List;  // images --native and images --list
    const char* Error; // a piece of every failing command's message: the
                       // page-level messages are the window's, in Chinese
};

// What each file must give. The files without images make `images` end with
// "nothing to write"; so does `images --native` where the page cannot be
// drawn (it draws nothing), and `images --list` prints an empty table.
const THostileExpectation kExpected[] = {
    {"claims 2147483647 pages over 3", 3, kOk, kOk, kOk, kNothing, kNothing, kOk, ""},
    {"claims 100000 pages over 3", 3, kOk, kOk, kOk, kNothing, kNothing, kOk, ""},
    {"claims 1 page over 3", 3, kOk, kOk, kOk, kNothing, kNothing, kOk, ""},
    {"claims a negative count over 3", 3, kOk, kOk, kOk, kNothing, kNothing, kOk, ""},
    {"a kid loops back to the root beside a page", 1, kOk, kOk, kOk, kNothing, kNothing, kOk, ""},
    {"a subtree loops back to the root", 2, kOk, kOk, kOk, kNothing, kNothing, kOk, ""},
    {"the tree is only a loop", 0, kFailed, kFailed, kFailed, kFailed, kFailed, kFailed,
     "no pages found"},
    // The same page object reached along many paths: a bounded number of
    // entries is kept, and those MuPDF cannot place fail as unreadable.
    {"reused nodes claim 2^30 pages", -1, kFailed, kFailed, kFailed, kFailed, kFailed, kFailed,
     "page 17"},
    // MuPDF shows a kid that names no object as an empty letter page.
    {"a missing page between two", 3, kOk, kOk, kOk, kNothing, kNothing, kOk, ""},
    {"an empty media box", 1, kOk, kOk, kOk, kNothing, kNothing, kOk, ""},
    // The box is turned the right way round; the text lies outside it.
    {"a negative media box", 1, kOk, kNothing, kOk, kNothing, kNothing, kOk, ""},
    {"a user unit of 0.00001", 1, kOk, kOk, kFailed, kFailed, kNothing, kOk, "太小,无法显示"},
    {"a user unit of 75000", 1, kOk, kOk, kFailed, kFailed, kNothing, kOk, "太大,无法显示"},
};

std::uintmax_t FolderBytes(const fs::path& folder) {
    std::uintmax_t total = 0;
    if (fs::exists(folder))
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file())
                total += entry.file_size();
    return total;
}

TEST_F(CliHostileTest, EveryCommandIsBoundedByThePagesThatExist) {
    const std::vector<pagora::test::THostilePdf> files = pagora::test::HostilePdfs();
    ASSERT_EQ(files.size(), std::size(kExpected));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const THostileExpectation& want = kExpected[i];
        ASSERT_EQ(std::string(files[i].Name), want.Name);
        SCOPED_TRACE(want.Name);
        const fs::path pdf = dir_ / ("hostile" + std::to_string(i) + ".pdf");
        std::ofstream(pdf, std::ios::binary) << files[i].Bytes;
        const fs::path out = dir_ / ("out" + std::to_string(i));

        struct TRun {
            const char* Command;
            std::vector<std::string> Args;
            int Status;
        };
        const TRun runs[] = {
            {"info", {"info", pdf.string()}, want.Info},
            {"text", {"text", pdf.string(), "-o", (out / "all.txt").string()}, want.Text},
            {"export",
             {"export", pdf.string(), "--format", "png", "--out", (out / "png").string()},
             want.Export},
            {"images", {"images", pdf.string(), "--out", (out / "images").string()}, want.Images},
            {"images --native",
             {"images", pdf.string(), "--native", "--out", (out / "native").string()},
             want.Native},
            {"images --list", {"images", pdf.string(), "--list"}, want.List},
        };
        for (const TRun& run : runs) {
            SCOPED_TRACE(run.Command);
            const auto start = std::chrono::steady_clock::now();
            const CliResult r = Run(run.Args);
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // A guard against hangs only; the speed is measured elsewhere.
            EXPECT_LT(seconds, 5.0);
            EXPECT_EQ(r.status, run.Status) << r.err;
            EXPECT_LT(r.out.size() + r.err.size(), 16u * 1024) << "output out of proportion";
            if (run.Status == kFailed) {
                EXPECT_NE(r.err.find(want.Error), std::string::npos) << r.err;
            }
            if (run.Status != kOk) {
                EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
            }
        }
        // A few pages of 267 x 133 pixels, never gigabytes of form feeds.
        EXPECT_LT(FolderBytes(out), 4u * 1024 * 1024);

        const CliResult info = Run({"info", pdf.string()});
        if (want.Pages > 0) {
            EXPECT_NE(info.out.find("Pages: " + std::to_string(want.Pages) + "\n"),
                      std::string::npos)
                << info.out;
        } else if (want.Pages < 0) {
            // As many pages as the file has objects, give or take: tens.
            const std::size_t at = info.out.find("Pages: ");
            ASSERT_NE(at, std::string::npos) << info.out;
            EXPECT_LE(std::stoi(info.out.substr(at + 7)), 200);
            EXPECT_NE(info.err.find("pages cannot be read"), std::string::npos) << info.err;
        }
    }
}

// The text of the readable pages is kept when some cannot be read, and the
// run says which were lost.
TEST_F(CliHostileTest, AllPagesTextNamesTheUnreadablePagesAndKeepsTheRest) {
    const fs::path pdf = dir_ / "doubling.pdf";
    std::ofstream(pdf, std::ios::binary) << pagora::test::DoublingTree(30);
    const fs::path out = dir_ / "all.txt";
    const CliResult r = Run({"text", pdf.string(), "-o", out.string()});
    EXPECT_EQ(r.status, kFailed);
    EXPECT_NE(r.err.find("pages cannot be read (the first is page "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("its text is missing from \"" + out.string() + "\""), std::string::npos)
        << r.err;
    EXPECT_NE(pagora::test::FileText(out).find("Hostile page"), std::string::npos);
}

} // namespace
