/*
 * Saves pages on a worker thread fed through a one-page slot guarded by mutex_ and changed_. Put
 * waits for the slot to empty; Run takes the page out, frees the slot and calls SavePageBmp, which
 * loads the BMP into the thread's own buffer and saves it. The first failure is stored under the
 * lock and ends the thread. Finish and the destructor both go through Stop, which sets closing_
 * and joins; Finish then raises any stored failure.
 */
#include "util/PageWriter.h"

#include <exception>
#include <new>
#include <utility>

#include "imaging/Stream.h"

namespace pagora {

namespace {

// Width and height from a BMP file's info header (0 x 0 when it has none).
std::pair<long long, long long> BmpSize(const std::vector<std::uint8_t>& bmp) {
    // 26 bytes reach the height field at offset 22; width is at 18. Both are read as signed
    // little-endian, and a negative height, marking top-down rows, is reported by its size.
    if (bmp.size() < 26)
        return {0, 0};
    auto field = [&](std::size_t at) {
        const std::uint32_t value = std::uint32_t{bmp[at]} | std::uint32_t{bmp[at + 1]} << 8 |
                                    std::uint32_t{bmp[at + 2]} << 16 |
                                    std::uint32_t{bmp[at + 3]} << 24;
        return static_cast<long long>(static_cast<std::int32_t>(value));
    };
    const long long height = field(22);
    return {field(18), height < 0 ? -height : height};
}

} // namespace

void SavePageBmp(TImageIO& io, TImageBuffer& buffer, TPageToSave& page,
                 const TPageWriter::TPrepare& prepare, const TPageWriter::TSaveFunction& save) {
    std::string error;
    bool outOfMemory = false;
    // The size is read before page.Bmp is moved into the stream, after which it is empty, so the
    // out-of-memory message can still give it.
    const std::pair<long long, long long> size = BmpSize(page.Bmp);
    try {
        {
            // The BMP bytes go as soon as the buffer holds the page: the
            // save then has the page in memory once, not twice.
            TMemoryStream stream(std::move(page.Bmp));
            io.LoadBitmapStream(stream);
        }
        // The loader sets the abort flag when it cannot have the memory.
        outOfMemory = io.Aborting();
        if (!outOfMemory) {
            if (prepare)
                prepare(buffer, io.Params());
            save(io, page.Path);
        }
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    if (outOfMemory)
        error = "not enough memory for page " + std::to_string(page.Number) + " (" +
                std::to_string(size.first) + " x " + std::to_string(size.second) + " pixels)";
    if (!error.empty())
        throw EPageSaveError(page.Number, error, outOfMemory);
}

TPageWriter::TPageWriter(TSave save, const TImageParams& params, TPrepare prepare)
    : TPageWriter(
          TSaveFunction([save](TImageIO& io, const std::string& path) { (io.*save)(path); }),
          params, std::move(prepare)) {}

TPageWriter::TPageWriter(TSaveFunction save, const TImageParams& params, TPrepare prepare)
    : save_(std::move(save)), params_(params), prepare_(std::move(prepare)) {
    // The thread starts in the constructor body, once every member it reads, mutex_ and changed_
    // included, is built.
    thread_ = std::thread([this] { Run(); });
}

TPageWriter::~TPageWriter() {
    Stop(true);
}

void TPageWriter::Put(TPageToSave page) {
    std::unique_lock lock(mutex_);
    // Waits until the slot is free or the writer's thread has failed.
    changed_.wait(lock, [this] { return !slot_ || !failure_.empty(); });
    if (!failure_.empty())
        RaiseFailure();
    // Checked after the failure, so a page that failed is reported rather than the misuse.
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

void TPageWriter::RaiseFailure() const {
    throw EPageSaveError(failedPage_, failure_, failureNamesPage_);
}

void TPageWriter::Stop(bool dropWaitingPage) {
    {
        std::lock_guard lock(mutex_);
        // The destructor drops a page still waiting; Finish keeps it, so Run saves it before it
        // sees closing_ with an empty slot.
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
            // Only an empty slot ends the loop, so a page handed over before closing_ is set is
            // still saved.
            if (!slot_)
                return;
            page = std::move(*slot_);
            slot_.reset();
        }
        // The slot is freed before the save starts, so Put can hand over the next page while this
        // one is written.
        changed_.notify_all();
        std::string error;
        bool outOfMemory = false;
        try {
            SavePageBmp(io, buffer, page, prepare_, save_);
        } catch (const EPageSaveError& e) {
            error = e.what();
            // NamesPage is only set for the out-of-memory message, which already names the page.
            outOfMemory = e.NamesPage();
        }
        if (!error.empty()) {
            {
                std::lock_guard lock(mutex_);
                failedPage_ = page.Number;
                failure_ = error;
                failureNamesPage_ = outOfMemory;
            }
            changed_.notify_all();
            // Returning ends the thread; waiting Put calls wake on the notify and see failure_.
            return;
        }
    }
}

} // namespace pagora
