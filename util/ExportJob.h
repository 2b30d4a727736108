// Saving pages as image files: the one loop behind the window's all-pages
// commands and pagora-cli's export.
//
// A job takes the pages, the resolution, the page view's processing, the
// format with its settings and a destination (a folder and a name pattern,
// or one file of many pages). Each page is rendered, processed and handed as
// a BMP in memory to be saved. With one worker a TPageWriter saves it on its
// own thread while the next page renders; with more, a TPagePipeline renders
// pages on several threads (each with its own renderer of the document) and
// saves them on several more, the files put in place in page order. Every
// file is the same bytes whatever the number of workers. The save workers
// all read the process-wide quantizer settings and default LZW encoders
// (ColorQuantizer.h, ImageParams.h): they are set before a job runs, never
// while one does. With default settings (96 dpi, no format settings,
// "{name}_{page}", the caller's save parameters) every file is the same
// bytes as saving the pages one by one from the viewer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "imaging/ImageParams.h"
#include "util/ExportNames.h"
#include "util/FormatSettings.h"
#include "util/PagePipeline.h"
#include "util/PageProcessing.h"
#include "util/PageRender.h"

namespace pagora {

// The resolution of a screen, the page view's and the default export's.
inline constexpr int kScreenDpi = 96;

struct TExportRequest {
    const TExportFormat* Format = nullptr; // one of ExportFormats()
    std::vector<int> Pages;                // from 1, in the order written
    int Dpi = kScreenDpi;
    // The page view's processing: the angle, then the size mode with its box.
    int Angle = 0;
    TSizeMode SizeMode = TSizeMode::Keep;
    int BoxWidth = 0;
    int BoxHeight = 0;
    TFormatSettings Settings;
    // Where the files go: Folder ends with "/"; the files are named by
    // NamePattern from DocumentName (the PDF's name without extension) and
    // the page number, or, with SingleFile (TIFF and PDF only), the one file
    // is DocumentName plus the extension.
    std::string Folder;
    std::string DocumentName;
    std::string NamePattern = "{name}_{page}";
    bool SingleFile = false;
    // A file the user named for a job of one page: the page is saved there
    // instead of under the pattern's name in Folder.
    std::string TargetFile;
    // For a PDF of many pages: every page on this paper (points), the page
    // stretched onto it; without it each page has its image's size at Dpi.
    std::optional<std::pair<int, int>> Paper;
    // The save parameters each page starts from (the viewer's, or defaults).
    TImageParams Params;
    // Threads that render pages, and as many that save them: 0 for one of
    // each per hardware thread (HardwareWorkers), 1 for one page rendered on
    // the calling thread while the page before it is saved, up to
    // kMaxWorkers. A job takes no more workers than it has pages; a job
    // with its own page source makes its pages on the calling thread and
    // saves them on this many threads.
    int Workers = 0;
};

// What is wrong with `request` before anything is written, in words for the
// user (English; the caller may put them in its own terms), or "" when
// nothing is: no format or no pages, a resolution outside 1..9600, format
// settings that do not fit the format (CheckFormatSettings), one file of
// many pages for a format other than TIFF or PDF, paper for a format other
// than PDF, a number of workers outside 0..kMaxWorkers, a name pattern that TNamePattern refuses, a
// crop or scale box below 1 pixel, a target file for more than one page or with one file of many
// pages.
std::string ExportRequestProblem(const TExportRequest& request);

// A job failed at a page. what() is the failure's own text; NamesPage() says
// whether it names the page already ("not enough memory for page N ..."),
// Page() is the page, Files() the files complete before the failure (none for
// one file of many pages, which is then not written at all).
class EExportError : public std::runtime_error {
public:
    EExportError(int page, const std::string& message, bool namesPage,
                 std::vector<std::string> files)
        : std::runtime_error(message), page_(page), namesPage_(namesPage),
          files_(std::move(files)) {}
    int Page() const noexcept { return page_; }
    bool NamesPage() const noexcept { return namesPage_; }
    const std::vector<std::string>& Files() const noexcept { return files_; }

private:
    int page_;
    bool namesPage_;
    std::vector<std::string> files_;
};

struct TExportResult {
    std::vector<std::string> Files; // every file written, in page order
    bool Stopped = false;           // the caller stopped the job early
};

class TExportJob {
public:
    // Gives page `page`'s picture as a BMP file in memory. The default
    // renders the page from the document at the request's resolution and
    // processes it; the window passes its page view instead, which is
    // called on the thread that runs the job, in page order.
    using TPageSource = std::function<std::vector<std::uint8_t>(int page)>;

    // Called before page `page`, the `index`th of the request (from 0), is
    // made; false stops the job there (the pages handed over are saved
    // first, one file of many pages is dropped).
    using TBeforePage = std::function<bool(std::size_t index, int page)>;

    // Told how many pages are saved, as far as known, whenever that grows.
    using TProgress = std::function<void(int saved)>;

    // Raises EUtilError with ExportRequestProblem's text for a request that
    // cannot be carried out.
    explicit TExportJob(TExportRequest request);

    TExportJob& SetPageSource(TPageSource source);
    TExportJob& SetBeforePage(TBeforePage before);
    TExportJob& SetProgress(TProgress progress);

    // The file page `page` is saved to (for one file of many pages, that file).
    std::string PagePath(int page) const;

    // Runs the job on `state`'s document (used on the calling thread only).
    // Raises EExportError for the first page that cannot be made or saved,
    // the files of the pages before it being complete.
    TExportResult Run(TPdfState& state);

private:
    TExportResult RunSerial(TPdfState& state);
    // Run with `workers` threads of each kind; false, nothing done, when the
    // engine gives no renderers (the serial run then does the job).
    bool RunParallel(TPdfState& state, int workers, TExportResult& result);

    TExportRequest request_;
    TNamePattern names_;
    TPageSource source_;
    TBeforePage before_;
    TProgress progress_;
};

} // namespace pagora
