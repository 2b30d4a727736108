// Export jobs on several workers against the same job on one: the same files
// with the same bytes in every format, the same files left behind when a
// page fails (in rendering or in saving), the progress in page order.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "PdfBuilder.h"
#include "TestPaths.h"
#include "util/DocumentSession.h"
#include "util/ExportJob.h"
#include "util/ExportNames.h"
#include "util/PageRender.h"

namespace fs = std::filesystem;

namespace {

using pagora::TExportRequest;

// A PDF's CreationDate with its digits blanked: runs a second apart differ
// only there.
std::string WithoutDate(std::string bytes) {
    // The 14 bytes after the key are overwritten with 14 zeros in place, so the length never
    // changes. Only the first occurrence is touched. Bytes that do not start with %PDF, or that
    // lack the key, come back unchanged.
    const std::string key = "/CreationDate (D:";
    const std::size_t at = bytes.find(key);
    if (bytes.starts_with("%PDF") && at != std::string::npos)
        bytes.replace(at + key.size(), 14, 14, '0');
    return bytes;
}

// Every file of a folder by name, with its bytes (a PDF's without its date).
std::map<std::string, std::string> FolderFiles(const fs::path& folder) {
    std::map<std::string, std::string> files;
    // Only the folder's own entries are read, not subfolders. A subfolder is still recorded under
    // its name with a marker, so a folder standing where a file would be still counts and
    // compares.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file()) {
            files[entry.path().filename().string()] = "<not a file>";
            continue;
        }
        // Binary mode keeps the bytes exact, and the istreambuf_iterator pair reads the whole file
        // into one string.
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] =
            WithoutDate(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    return files;
}

// Each test gets a root folder under the system temp folder. It is emptied in SetUp and removed in
// TearDown, so runs never see each other's output.
class ParallelExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The source line of the current test makes the name, so each TEST_F here gets its own
        // root. remove_all first clears whatever a run that ended early left there.
        root_ = fs::temp_directory_path() /
                ("pagora-parallel-" +
                 std::to_string(::testing::UnitTest::GetInstance()->current_test_info()->line()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // A folder of its own for one run.
    std::string Folder(const std::string& name) {
        // The name is returned with a trailing slash because the tests build file names by
        // appending, as in Folder + "doc_5.png".
        const fs::path folder = root_ / name;
        fs::create_directories(folder);
        return folder.string() + "/";
    }

    fs::path root_;
    pagora::TPdfEngine engine_;
};

// One export case: the format name, its settings, and whether all pages go into a single file.
struct FormatCase {
    const char* format;
    pagora::TFormatSettings settings;
    bool singleFile = false;
};

// Makes 12 cases: seven formats with default settings, single-file tif and pdf, then png with 16
// colours, single-file tif with g4 compression, and gray jpg at quality 60.
std::vector<FormatCase> FormatCases() {
    std::vector<FormatCase> cases;
    // The defaults give a case with one file per page and default settings. The settings are moved
    // into the case, which is then moved into the vector captured by reference.
    const auto add = [&](const char* format, bool singleFile = false,
                         pagora::TFormatSettings settings = {}) {
        FormatCase c;
        c.format = format;
        c.singleFile = singleFile;
        c.settings = std::move(settings);
        cases.push_back(std::move(c));
    };
    for (const char* format : {"bmp", "gif", "jpg", "png", "tif", "jp2", "pdf"})
        add(format);
    add("tif", true);
    add("pdf", true);
    pagora::TFormatSettings colours;
    colours.Colors = 16;
    add("png", false, colours);
    pagora::TFormatSettings g4;
    g4.TiffCompression = "g4";
    add("tif", true, g4);
    pagora::TFormatSettings gray;
    gray.Gray = true;
    gray.Quality = 60;
    add("jpg", false, gray);
    return cases;
}

TEST_F(ParallelExportTest, EveryFormatGivesTheSameBytesOnAnyNumberOfWorkers) {
    PAGORA_REQUIRE_CORPUS();
    // Pages with images turned four ways, and pages of text.
    const struct {
        const char* file;
        std::vector<int> pages;
    } documents[] = {{"image-rotated-4dirs-4p.pdf", {1, 2, 3, 4}},
                     {"latin-paper-14p.pdf", {2, 1, 5}}};
    // One session per document serves every format and worker count, so all runs read the same
    // opened state.
    for (const auto& document : documents) {
        pagora::TDocumentSession session;
        session.Open((pagora::test::kCorpusDir / document.file).string());
        for (const FormatCase& c : FormatCases()) {
            std::map<std::string, std::string> serial;
            // The one-worker run comes first and fills serial. The 2- and 3-worker runs are then
            // compared against it.
            for (const int workers : {1, 2, 3}) {
                SCOPED_TRACE(std::string(document.file) + " as " + c.format +
                             (c.singleFile ? " (one file)" : "") + " on " +
                             std::to_string(workers) + " workers");
                TExportRequest request;
                request.Format = pagora::FindExportFormat(c.format);
                request.Pages = document.pages;
                request.Dpi = 40;
                request.Settings = c.settings;
                request.SingleFile = c.singleFile;
                request.Workers = workers;
                request.Folder = Folder(std::string(c.format) + std::to_string(workers));
                request.DocumentName = "doc";
                std::vector<int> progress;
                pagora::TExportJob job(request);
                // The callback gets the count of pages saved so far. It is recorded so its order
                // can be checked below.
                job.SetProgress([&](int saved) { progress.push_back(saved); });
                const pagora::TExportResult result = job.Run(session.State());
                EXPECT_FALSE(result.Stopped);
                // A single-file case gives one file. Otherwise there is one per page, e.g. 3 for
                // the pages {2, 1, 5}.
                EXPECT_EQ(result.Files.size(), c.singleFile ? 1 : document.pages.size());
                // The progress grows to every page.
                ASSERT_FALSE(progress.empty());
                EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
                // Even a single-file export reports progress up to the number of pages, not the
                // number of files.
                EXPECT_EQ(progress.back(), static_cast<int>(document.pages.size()));
                // The comparison includes PDF output, whose creation date FolderFiles blanks
                // first.
                const auto files = FolderFiles(request.Folder);
                if (workers == 1)
                    serial = files;
                else
                    EXPECT_TRUE(files == serial) << "the files differ from one worker's";
            }
            fs::remove_all(root_);
            fs::create_directories(root_);
        }
    }
}

// Six pages of different sizes; page 3 is too large to render at 96 dpi.
std::string PdfWithAHugePage() {
    // At 96 dpi, page 3's 900000-point side would be 900000 / 72 * 96 = 1,200,000 pixels.
    return pagora::test::PagesPdf({"/MediaBox [0 0 90 60]", "/MediaBox [0 0 60 90]",
                                   "/MediaBox [0 0 900000 900000]", "/MediaBox [0 0 72 72]",
                                   "/MediaBox [0 0 50 80]", "/MediaBox [0 0 80 50]"});
}

// Six pages of different sizes that all render.
std::string PdfOfSixPages() {
    // The same sizes as PdfWithAHugePage, except that page 3 is 70 by 70.
    return pagora::test::PagesPdf({"/MediaBox [0 0 90 60]", "/MediaBox [0 0 60 90]",
                                   "/MediaBox [0 0 70 70]", "/MediaBox [0 0 72 72]",
                                   "/MediaBox [0 0 50 80]", "/MediaBox [0 0 80 50]"});
}

TEST_F(ParallelExportTest, APageThatFailsLeavesTheSameFilesAsOnOneWorker) {
    // Page 3 fails while rendering, or while saving (its file's name is taken
    // by a folder). A file of a later page that was there before stays as it
    // was; the files of the pages before are complete.
    const struct {
        const char* what;
        std::string pdf;
        bool folderInTheWay;
    } cases[] = {{"render", PdfWithAHugePage(), false}, {"save", PdfOfSixPages(), true}};
    for (const auto& c : cases) {
        const fs::path pdf = root_ / (std::string(c.what) + ".pdf");
        // The PDF bytes are written into the root so the session can open them from a file.
        std::ofstream(pdf, std::ios::binary) << c.pdf;
        pagora::TDocumentSession session;
        session.Open(pdf.string());
        std::map<std::string, std::string> serial;
        std::string serialMessage;
        // Six workers equal the six pages, so every page can be on a worker of its own.
        for (const int workers : {1, 2, 3, 6}) {
            SCOPED_TRACE(std::string("failing in ") + c.what + " on " + std::to_string(workers) +
                         " workers");
            TExportRequest request;
            request.Format = pagora::FindExportFormat("png");
            request.Pages = {1, 2, 3, 4, 5, 6};
            request.Workers = workers;
            request.Folder = Folder(std::string(c.what) + std::to_string(workers));
            request.DocumentName = "doc";
            std::ofstream(request.Folder + "doc_5.png") << "there before";
            if (c.folderInTheWay)
                fs::create_directory(request.Folder + "doc_3.png");
            pagora::TExportJob job(request);
            try {
                job.Run(session.State());
                ADD_FAILURE() << "the job did not fail";
            } catch (const pagora::EExportError& e) {
                // The error names page 3 and lists only the files of pages 1 and 2, in page order,
                // whatever the number of workers.
                EXPECT_EQ(e.Page(), 3);
                EXPECT_EQ(e.Files(), (std::vector<std::string>{request.Folder + "doc_1.png",
                                                               request.Folder + "doc_2.png"}));
                std::string message = e.what();
                // The folder's name differs from run to run.
                for (std::size_t at; (at = message.find(request.Folder)) != std::string::npos;)
                    message.replace(at, request.Folder.size(), "DIR/");
                if (workers == 1)
                    serialMessage = message;
                else
                    EXPECT_EQ(message, serialMessage);
            }
            const auto files = FolderFiles(request.Folder);
            EXPECT_EQ(files.at("doc_5.png"), "there before");
            // The render case leaves doc_1, doc_2 and the old doc_5 (3 entries). The save case
            // also has the doc_3.png folder (4). Pages 4 and 6 leave nothing.
            EXPECT_EQ(files.size(), c.folderInTheWay ? 4u : 3u);
            if (workers == 1)
                serial = files;
            else
                EXPECT_TRUE(files == serial) << "the files differ from one worker's";
        }
    }
}

TEST_F(ParallelExportTest, AStopBeforeAPageSavesThePagesBeforeIt) {
    const fs::path pdf = root_ / "six.pdf";
    std::ofstream(pdf, std::ios::binary) << PdfOfSixPages();
    pagora::TDocumentSession session;
    session.Open(pdf.string());
    for (const bool single : {false, true}) {
        for (const int workers : {1, 3}) {
            SCOPED_TRACE(std::to_string(workers) + " workers" + (single ? ", one file" : ""));
            TExportRequest request;
            request.Format = pagora::FindExportFormat("tif");
            request.Pages = {1, 2, 3, 4, 5, 6};
            request.Workers = workers;
            request.SingleFile = single;
            // The folders are "1", "3", "1single" and "3single", one per run.
            request.Folder = Folder(std::to_string(workers) + (single ? "single" : ""));
            request.DocumentName = "doc";
            pagora::TExportJob job(request);
            std::vector<int> asked;
            // With pages 1 to 6 in order, the index plus one equals the page number. Returning
            // false for page 4 stops the job there.
            job.SetBeforePage([&](std::size_t index, int page) {
                EXPECT_EQ(static_cast<int>(index) + 1, page);
                asked.push_back(page);
                return page != 4;
            });
            const pagora::TExportResult result = job.Run(session.State());
            EXPECT_TRUE(result.Stopped);
            // No page after the refused one is asked about, even with three workers.
            EXPECT_EQ(asked, (std::vector<int>{1, 2, 3, 4}));
            // A single-file export that stops writes nothing at all. With one file per page, pages
            // 1 to 3 are kept.
            if (single) {
                EXPECT_TRUE(result.Files.empty());
                EXPECT_TRUE(FolderFiles(request.Folder).empty());
            } else {
                EXPECT_EQ(result.Files.size(), 3u);
                EXPECT_EQ(FolderFiles(request.Folder).size(), 3u);
            }
        }
    }
}

TEST_F(ParallelExportTest, APageSourceIsCalledOnTheRunningThreadInPageOrder) {
    // The window's page view as the source: pages made on the thread that
    // runs the job, saved on the workers. Page 4 fails in the second round.
    const fs::path pdf = root_ / "six.pdf";
    std::ofstream(pdf, std::ios::binary) << PdfOfSixPages();
    pagora::TDocumentSession session;
    session.Open(pdf.string());
    for (const bool failing : {false, true}) {
        std::map<std::string, std::string> serial;
        for (const int workers : {1, 2, 3}) {
            SCOPED_TRACE(std::to_string(workers) + " workers" + (failing ? ", page 4 fails" : ""));
            TExportRequest request;
            request.Format = pagora::FindExportFormat("gif");
            // The pages are out of numeric order, so "page order" here means the order of the
            // request.
            request.Pages = {6, 2, 3, 4, 5, 1};
            request.Workers = workers;
            request.Folder = Folder(std::to_string(workers) + (failing ? "f" : ""));
            request.DocumentName = "doc";
            pagora::TExportJob job(request);
            // The thread is taken before Run, so the source can check that every call comes from
            // that thread.
            const std::thread::id running = std::this_thread::get_id();
            std::vector<int> asked;
            job.SetPageSource([&](int page) {
                EXPECT_EQ(std::this_thread::get_id(), running);
                asked.push_back(page);
                if (failing && page == 4)
                    throw std::runtime_error("page 4 is not there");
                pagora::TPageBitmap bitmap;
                // The source renders at 30 dpi and hands back BMP bytes. RenderPage takes a page
                // index that starts at zero, hence page - 1.
                pagora::RenderPage(session.State(), bitmap, page - 1, 30);
                return bitmap.ToBmp();
            });
            try {
                const pagora::TExportResult result = job.Run(session.State());
                // Reaching this line means Run did not throw, which is right only in the round
                // where nothing fails.
                EXPECT_FALSE(failing);
                EXPECT_EQ(result.Files.size(), 6u);
            } catch (const pagora::EExportError& e) {
                EXPECT_TRUE(failing);
                EXPECT_EQ(e.Page(), 4);
                // The message of the source's exception comes through unchanged as the export
                // error's text.
                EXPECT_EQ(std::string(e.what()), "page 4 is not there");
                // The files saved before the failure are those of pages 6, 2 and 3, in the order
                // of the request.
                EXPECT_EQ(e.Files(), (std::vector<std::string>{request.Folder + "doc_6.gif",
                                                               request.Folder + "doc_2.gif",
                                                               request.Folder + "doc_3.gif"}));
            }
            // After page 4 fails, the source is not asked for pages 5 or 1, whatever the number of
            // workers.
            const std::vector<int> expectedAsked =
                failing ? std::vector<int>{6, 2, 3, 4} : std::vector<int>{6, 2, 3, 4, 5, 1};
            EXPECT_EQ(asked, expectedAsked);
            const auto files = FolderFiles(request.Folder);
            EXPECT_EQ(files.size(), failing ? 3u : 6u);
            if (workers == 1)
                serial = files;
            else
                EXPECT_TRUE(files == serial) << "the files differ from one worker's";
        }
    }
}

TEST(ExportRequestTest, WorkersOutsideTheRangeAreRefused) {
    TExportRequest request;
    request.Format = pagora::FindExportFormat("png");
    request.Pages = {1};
    // Both -1 and one above kMaxWorkers give a problem text that mentions workers.
    for (const int workers : {-1, pagora::kMaxWorkers + 1}) {
        request.Workers = workers;
        EXPECT_NE(pagora::ExportRequestProblem(request).find("workers"), std::string::npos);
    }
    // 0, 1 and kMaxWorkers are all accepted, which shows up as an empty problem text.
    for (const int workers : {0, 1, pagora::kMaxWorkers}) {
        request.Workers = workers;
        EXPECT_EQ(pagora::ExportRequestProblem(request), "");
    }
}

} // namespace
