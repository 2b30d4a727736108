#include "util/PageWriter.h"

#include <exception>
#include <utility>

#include "imaging/Stream.h"

namespace pagora {

TPageWriter::TPageWriter(TSave save, const TImageParams& params)
    : save_(save), params_(params) {
    thread_ = std::thread([this] { Run(); });
}

TPageWriter::~TPageWriter() { Stop(true); }

void TPageWriter::Put(TPageToSave page) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !slot_ || !failure_.empty(); });
    if (!failure_.empty())
        RaiseFailure();
    if (closing_)
        throw std::logic_error("TPageWriter::Put after Finish");
    slot_ = std::move(page);
    changed_.notify_all();
}

void TPageWriter::Finish() {
    Stop(false);
    if (!failure_.empty())
        RaiseFailure();
}

void TPageWriter::RaiseFailure() const { throw EPageSaveError(failedPage_, failure_); }

void TPageWriter::Stop(bool dropWaitingPage) {
    {
        std::lock_guard lock(mutex_);
        if (dropWaitingPage)
            slot_.reset();
        closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void TPageWriter::Run() {
    TImageBuffer buffer;
    TImageIO io(&buffer);
    io.Params() = params_;
    for (;;) {
        TPageToSave page;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return slot_ || closing_; });
            if (!slot_)
                return;
            page = std::move(*slot_);
            slot_.reset();
        }
        changed_.notify_all();
        std::string error;
        try {
            {
                // The BMP bytes go as soon as the buffer holds the page: the
                // save then has the page in memory once, not twice.
                TMemoryStream stream(std::move(page.Bmp));
                io.LoadBitmapStream(stream);
            }
            if (io.Aborting())
                throw std::runtime_error("not enough memory for the page's image");
            (io.*save_)(page.Path);
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown error";
        }
        if (!error.empty()) {
            {
                std::lock_guard lock(mutex_);
                failedPage_ = page.Number;
                failure_ = error;
            }
            changed_.notify_all();
            return;
        }
    }
}

} // namespace pagora
