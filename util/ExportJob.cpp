#include "util/ExportJob.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include "imaging/ImageIO.h"
#include "imaging/MultiPageSave.h"
#include "util/PageWriter.h"

namespace pagora {

namespace {

constexpr int kMaxDpi = 9600;

bool IsFormat(const TExportRequest& request, std::string_view name) {
    return request.Format != nullptr && name == request.Format->Name;
}

std::string OutOfMemoryText(int page, long long width, long long height) {
    return "not enough memory for page " + std::to_string(page) + " (" + std::to_string(width) +
           " x " + std::to_string(height) + " pixels)";
}

// "not enough memory for page N (W x H pixels)", the size being the page's
// bitmap when there is one, otherwise the loaded page's size at `dpi`.
std::string OutOfMemoryText(const TPdfState& state, int page, const TPageBitmap& bitmap, int dpi) {
    long long width = bitmap.Width(), height = bitmap.Height();
    if (bitmap.Empty() && state.PdfPage != 0) {
        const TPixelSize size = PageSizePixels(FPDF_GetPageWidth(state.PdfPage),
                                               FPDF_GetPageHeight(state.PdfPage), dpi);
        width = size.Width;
        height = size.Height;
    }
    return OutOfMemoryText(page, width, height);
}

// A page that could not be made on a render worker, in words for the user.
class EPageMakeError : public std::runtime_error {
public:
    EPageMakeError(const std::string& message, bool namesPage)
        : std::runtime_error(message), namesPage_(namesPage) {}
    bool NamesPage() const noexcept { return namesPage_; }

private:
    bool namesPage_;
};

// A saver of its own for each save worker: pages leave their parameters in
// it as they do in the TPageWriter's.
struct TSaver {
    TImageBuffer Buffer;
    TImageIO IO{&Buffer};
};

// How a job's pages are saved. Single is the one file of all pages (with
// SingleFile): made before the first page, put in place after the last;
// nothing of it is there before, and it is dropped (its temporary file
// removed) when the job ends any other way. Prepare readies a page for the
// format settings; Save saves one page (into Single, or to its path).
// Failures to make or end the one file are the image library's own errors.
struct TSaving {
    std::unique_ptr<TMultiPageSave> Single;
    TPageWriter::TPrepare Prepare;
    TPageWriter::TSaveFunction Save;
};

TSaving MakeSaving(const TExportRequest& request, const std::string& singlePath) {
    TSaving saving;
    const std::string formatName = request.Format->Name;
    const auto pageCount = static_cast<std::int32_t>(request.Pages.size());
    if (request.SingleFile)
        saving.Single =
            formatName == "tif"
                ? TMultiPageSave::CreateTIFF(singlePath, pageCount)
                : TMultiPageSave::CreatePDF(singlePath, pageCount,
                                            request.Paper ? TPdfPageSizing::Paper
                                                          : TPdfPageSizing::ImageResolution);
    if (!request.Settings.Empty())
        saving.Prepare = [&settings = request.Settings, formatName](TImageBuffer& buffer,
                                                                    TImageParams& params) {
            ConvertForSettings(settings, formatName, buffer);
            ApplyFormatSettings(settings, formatName, params);
        };
    if (TMultiPageSave* single = saving.Single.get())
        saving.Save = [single](TImageIO& io, const std::string&) { single->AddPage(io); };
    else
        saving.Save = [method = request.Format->Save](TImageIO& io, const std::string& path) {
            (io.*method)(path);
        };
    return saving;
}

} // namespace

std::string ExportRequestProblem(const TExportRequest& request) {
    if (request.Format == nullptr)
        return "no format chosen";
    if (request.Pages.empty())
        return "no pages to save";
    if (request.Dpi < 1 || request.Dpi > kMaxDpi)
        return "the resolution must be from 1 to " + std::to_string(kMaxDpi) +
               " pixels per inch, not " + std::to_string(request.Dpi);
    if (request.SizeMode != TSizeMode::Keep && (request.BoxWidth < 1 || request.BoxHeight < 1))
        return "the width and height of the box must be at least 1 pixel";
    try {
        CheckFormatSettings(request.Settings, request.Format->Name);
        TNamePattern check(request.NamePattern);
    } catch (const EUtilError& e) {
        return e.what();
    }
    if (request.SingleFile && !IsFormat(request, "tif") && !IsFormat(request, "pdf"))
        return std::string("one file of many pages is a TIFF or a PDF file, not ") +
               request.Format->Name;
    if (!request.TargetFile.empty() && (request.Pages.size() != 1 || request.SingleFile))
        return "a file name is for one page saved on its own";
    if (request.Workers < 0 || request.Workers > kMaxWorkers)
        return "the number of workers must be from 1 to " + std::to_string(kMaxWorkers) + ", not " +
               std::to_string(request.Workers);
    if (request.Paper) {
        if (!IsFormat(request, "pdf"))
            return "a paper size is for PDF files only";
        if (request.Paper->first < 1 || request.Paper->second < 1)
            return "the paper must be at least 1 x 1 points";
    }
    return {};
}

namespace {

const TExportRequest& Checked(const TExportRequest& request) {
    if (std::string problem = ExportRequestProblem(request); !problem.empty())
        throw EUtilError(problem);
    return request;
}

} // namespace

TExportJob::TExportJob(TExportRequest request)
    : request_(Checked(request)), names_(request_.NamePattern) {}

TExportJob& TExportJob::SetPageSource(TPageSource source) {
    source_ = std::move(source);
    return *this;
}

TExportJob& TExportJob::SetBeforePage(TBeforePage before) {
    before_ = std::move(before);
    return *this;
}

TExportJob& TExportJob::SetProgress(TProgress progress) {
    progress_ = std::move(progress);
    return *this;
}

std::string TExportJob::PagePath(int page) const {
    if (!request_.TargetFile.empty())
        return request_.TargetFile;
    if (request_.SingleFile)
        return request_.Folder + request_.DocumentName + request_.Format->Extension;
    return request_.Folder +
           names_.FileName(request_.DocumentName, page, request_.Format->Extension);
}

TExportResult TExportJob::Run(TPdfState& state) {
    // No more workers than pages: each render worker reads the document
    // again, which one page does not pay back.
    const int workers = static_cast<int>(std::min<std::size_t>(
        request_.Pages.size(),
        static_cast<std::size_t>(request_.Workers == 0 ? HardwareWorkers() : request_.Workers)));
    TExportResult result;
    if (workers > 1 && RunParallel(state, workers, result))
        return result;
    return RunSerial(state);
}

bool TExportJob::RunParallel(TPdfState& state, int workers, TExportResult& result) {
    const TExportRequest& request = request_;
    // The renderers are made here, on the engine's thread, and used each on
    // its own render worker. A page source is called on the calling thread
    // as each page is admitted; one worker then hands its pages on.
    const int makers = source_ ? 1 : workers;
    std::vector<std::unique_ptr<TPageRenderer>> renderers;
    try {
        for (int k = 0; !source_ && k < workers; ++k)
            renderers.push_back(std::make_unique<TPageRenderer>(state));
    } catch (const EUtilError&) {
        return false;
    }
    std::mutex sourcedMutex;
    std::map<std::size_t, std::vector<std::uint8_t>> sourced;

    TImageParams defaults = request.Params;
    if (request.Paper) {
        defaults.PdfPaperWidth = request.Paper->first;
        defaults.PdfPaperHeight = request.Paper->second;
    }
    // One file of all pages, as in the serial run; its pages are added one
    // after the other by a single save worker.
    TSaving saving = MakeSaving(request, PagePath(0));
    std::unique_ptr<TMultiPageSave>& single = saving.Single;
    const TPageWriter::TPrepare& prepare = saving.Prepare;
    const TPageWriter::TSaveFunction& save = saving.Save;
    const int saverCount = single ? 1 : workers;
    std::vector<std::unique_ptr<TSaver>> savers;
    for (int k = 0; k < saverCount; ++k) {
        savers.push_back(std::make_unique<TSaver>());
        savers.back()->IO.Params() = defaults;
    }

    const auto make = [&](int worker, std::size_t item) {
        if (source_) {
            std::lock_guard lock(sourcedMutex);
            std::vector<std::uint8_t> bmp = std::move(sourced[item]);
            sourced.erase(item);
            return bmp;
        }
        const int page = request.Pages[item];
        TPageRenderer& renderer = *renderers[static_cast<std::size_t>(worker)];
        TPageBitmap bitmap;
        try {
            RenderPage(renderer, bitmap, page - 1, request.Dpi);
            ProcessPage(bitmap, request.Angle, request.SizeMode, request.BoxWidth,
                        request.BoxHeight);
            // The resolution goes into the files; at the screen's they are
            // the viewer's, byte for byte.
            return bitmap.ToBmp(request.Dpi == kScreenDpi ? 0 : request.Dpi);
        } catch (const std::bad_alloc&) {
            long long width = bitmap.Width(), height = bitmap.Height();
            if (bitmap.Empty()) {
                const TPixelSize size = PagePixels(renderer, page - 1, request.Dpi);
                width = size.Width;
                height = size.Height;
            }
            throw EPageMakeError(OutOfMemoryText(page, width, height), true);
        }
    };
    const auto finish = [&](int worker, std::size_t item, std::vector<std::uint8_t> bmp,
                            TPagePipeline::TTurn& turn) {
        TSaver& saver = *savers[static_cast<std::size_t>(worker)];
        const int page = request.Pages[item];
        TPageToSave toSave{page, PagePath(page), std::move(bmp)};
        // The file goes in place in page order, and not at all after a page
        // that failed.
        bool stopped = false;
        saver.IO.OnBeforeReplace = [&turn, &stopped] {
            try {
                turn.Wait();
            } catch (const EPipelineStopped&) {
                stopped = true;
                throw;
            }
        };
        try {
            SavePageBmp(saver.IO, saver.Buffer, toSave, prepare, save);
        } catch (const EPageSaveError&) {
            if (stopped)
                throw EPipelineStopped();
            throw;
        }
    };

    TPagePipeline pipeline({makers, saverCount, 2 * static_cast<std::size_t>(workers)}, make,
                           finish);
    if (before_ || source_)
        pipeline.SetAdmit([&](std::size_t item) {
            const int page = request.Pages[item];
            if (before_ && !before_(item, page))
                return false;
            if (source_) {
                std::vector<std::uint8_t> bmp;
                try {
                    bmp = source_(page);
                } catch (const std::bad_alloc&) {
                    throw EPageMakeError(OutOfMemoryText(state, page, TPageBitmap(), request.Dpi),
                                         true);
                }
                std::lock_guard lock(sourcedMutex);
                sourced[item] = std::move(bmp);
            }
            return true;
        });
    if (progress_)
        pipeline.SetDone([&](std::size_t done) { progress_(static_cast<int>(done)); });
    const TPagePipeline::TOutcome outcome = pipeline.Run(request.Pages.size());

    std::vector<std::string> files;
    if (!request.SingleFile)
        for (std::size_t k = 0; k < outcome.Done; ++k)
            files.push_back(PagePath(request.Pages[k]));
    if (outcome.Failure) {
        // `single` is dropped on the way out, as in the serial run.
        const int page = request.Pages[outcome.FailedItem];
        try {
            std::rethrow_exception(outcome.Failure);
        } catch (const EPageSaveError& e) {
            throw EExportError(e.Page(), e.what(), e.NamesPage(), std::move(files));
        } catch (const EPageMakeError& e) {
            throw EExportError(page, e.what(), e.NamesPage(), std::move(files));
        } catch (const std::exception& e) {
            throw EExportError(page, e.what(), false, std::move(files));
        }
    }
    result.Stopped = outcome.Stopped;
    if (single && !result.Stopped) {
        TImageBuffer none;
        TImageIO finishIO(&none);
        finishIO.Params() = defaults;
        single->Finish(finishIO);
    }
    if (request.SingleFile) {
        if (!result.Stopped)
            result.Files.push_back(PagePath(0));
    } else {
        result.Files = std::move(files);
    }
    return true;
}

TExportResult TExportJob::RunSerial(TPdfState& state) {
    const TExportRequest& request = request_;
    TExportResult result;
    // Pages handed to the writer, in order; those before a failing page are
    // complete files.
    std::vector<int> handed;
    const auto filesBefore = [&](int failedPage) {
        std::vector<std::string> files;
        if (request.SingleFile)
            return files;
        for (const int page : handed) {
            if (page == failedPage)
                break;
            files.push_back(PagePath(page));
        }
        return files;
    };
    const auto report = [&](int saved) {
        if (progress_)
            progress_(saved);
    };

    // The parameters every page starts from; paper for a PDF of many pages.
    TImageBuffer defaults;
    TImageIO defaultIO(&defaults);
    defaultIO.Params() = request.Params;
    if (request.Paper) {
        defaultIO.Params().PdfPaperWidth = request.Paper->first;
        defaultIO.Params().PdfPaperHeight = request.Paper->second;
    }
    TSaving saving = MakeSaving(request, PagePath(0));
    std::unique_ptr<TMultiPageSave>& single = saving.Single;
    const TPageWriter::TPrepare& prepare = saving.Prepare;
    const TPageWriter::TSaveFunction& save = saving.Save;

    try {
        TPageWriter writer(std::move(save), defaultIO.Params(), std::move(prepare));
        TPageBitmap bitmap;
        for (std::size_t k = 0; k < request.Pages.size(); ++k) {
            const int page = request.Pages[k];
            if (before_ && !before_(k, page)) {
                result.Stopped = true;
                break;
            }
            TPageToSave item{page, PagePath(page), {}};
            std::string failure;
            bool namesPage = false;
            try {
                if (source_) {
                    item.Bmp = source_(page);
                } else {
                    RenderPage(state, bitmap, page - 1, request.Dpi);
                    ProcessPage(bitmap, request.Angle, request.SizeMode, request.BoxWidth,
                                request.BoxHeight);
                    // The resolution goes into the files; at the screen's
                    // they are the viewer's, byte for byte.
                    item.Bmp = bitmap.ToBmp(request.Dpi == kScreenDpi ? 0 : request.Dpi);
                    bitmap.Clear();
                }
            } catch (const std::bad_alloc&) {
                failure = OutOfMemoryText(state, page, bitmap, request.Dpi);
                namesPage = true;
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (!failure.empty()) {
                // The pages before this one are written first; a failure
                // there is the one to report.
                bitmap.Clear();
                writer.Finish();
                throw EExportError(page, failure, namesPage, filesBefore(page));
            }
            handed.push_back(page);
            writer.Put(std::move(item));
            // The page handed over before this one is saved by now.
            report(static_cast<int>(handed.size()) - 1);
        }
        writer.Finish();
        if (single && !result.Stopped)
            single->Finish(defaultIO);
    } catch (const EPageSaveError& e) {
        // The writer has ended; the file of many pages is dropped with
        // `single`, as on every other failure.
        throw EExportError(e.Page(), e.what(), e.NamesPage(), filesBefore(e.Page()));
    }
    if (request.SingleFile) {
        if (!result.Stopped)
            result.Files.push_back(PagePath(0));
    } else {
        for (const int page : handed)
            result.Files.push_back(PagePath(page));
    }
    report(static_cast<int>(handed.size()));
    return result;
}

} // namespace pagora
